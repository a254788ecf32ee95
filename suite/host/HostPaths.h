// Where the host finds the suite's files: everything is relative to the
// folder of ZqScan.exe, the same folder the plug-in takes as its base.
#pragma once

#include <string>
#include <string_view>

// ZqScan.exe's folder, ending in a backslash; empty when it cannot be read.
std::wstring HostFolder();

bool FileExists(const std::wstring& path) noexcept;
bool FolderExists(const std::wstring& path) noexcept;

// The text after the last backslash or slash.
std::wstring_view FileNamePart(std::wstring_view path) noexcept;

// The text of a failed call's error code, without the trailing line break.
std::wstring SystemErrorText(unsigned long error);
