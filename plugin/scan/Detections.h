// The two lists a scan pass keeps: detections (one record per infected file)
// and modules found clean. Paths compare with only ASCII letters folded.
#pragma once

#include "scan/ScanContext.h"

#include <string_view>

DetectionRecord* FindDetection(const DetectionList& detections, std::wstring_view path) noexcept;
bool IsKnownClean(const ScanContext& context, std::wstring_view path) noexcept;
// When the list cannot grow the module is simply not remembered: it may then
// be scanned again later in the pass, which costs time but loses nothing.
void RememberClean(ScanContext& context, const std::wstring& path) noexcept;
void ClearScanLists(ScanContext& context) noexcept;
