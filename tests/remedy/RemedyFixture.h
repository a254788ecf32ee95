// Shared pieces of the remediation tests: contexts prepared as the scan pass
// leaves them, quarantine files read back, files held open or made unwritable.
#pragma once

#include "TestSupport.h"

#include "common/UniqueHandle.h"
#include "module/ScanContext.h"

#include <cstdint>
#include <string>
#include <vector>

namespace remedytest {

// Bytes that never contain a marker pattern, different for each `seed`.
std::vector<std::uint8_t> SampleBytes(std::size_t count, unsigned seed);

// The quarantine file's bytes with the scramble undone.
std::vector<std::uint8_t> Unscrambled(const std::wstring& quarantinePath);

// File names in `folder` (no subfolders), sorted.
std::vector<std::wstring> FilesIn(const std::wstring& folder);

// Opens `path` for reading without delete sharing: remediation can still copy
// the file but not delete it.
UniqueFile HoldWithoutDeleteSharing(const std::wstring& path);

// A folder made by the CTest fixture remedy_failing_io before each run (empty
// when the test runs outside CTest), holding two links: "held.dll.mvr" to
// /dev/full, where every write fails with "disk full", and "unreadable.dll"
// to /proc/self/mem, which opens but whose first read fails.
std::wstring FailingIoFolder();

// A folder made by the CTest fixture remedy_immutable_file (empty outside
// CTest) holding "locked.dll", made immutable (chattr +i) when this machine
// allows it; otherwise "skip-reason.txt" says why not. The fixture's cleanup
// always clears the flag again.
std::wstring ImmutableFileFolder();

// The context as the scan pass leaves it for the module `modulePath` of the
// process `processId`, with quarantine copies going to `quarantineFolder`.
void PrepareContext(ScanContext& context, const std::wstring& quarantineFolder, const std::wstring& modulePath,
                    std::uint32_t processId);

DetectionRecord MakeRecord(const std::wstring& filePath);

}  // namespace remedytest
