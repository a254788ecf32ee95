// How the plug-in reaches the files of a process of the other bitness on
// 64-bit Windows (WoW64), where a 32-bit and a 64-bit program see two
// different system folders under one name:
//   - a 32-bit program opening "<windows>\System32\x.dll" gets the SysWOW64
//     file; the alias "<windows>\Sysnative" names the real system folder;
//   - a 32-bit process names the files it loaded from SysWOW64 as they were
//     asked for, "<windows>\System32\x.dll"; a 64-bit program opening that
//     path gets the 64-bit namesake, so it must open "<windows>\SysWOW64".
// The scan pass uses these rules to name the file a module was loaded from,
// remediation to tell a protected image in either system folder.
#pragma once

#include <string>
#include <string_view>

// "<windows>\Sysnative": the 64-bit system folder as a 32-bit process names it.
std::wstring NativeSystemFolder(std::wstring_view windowsFolder);

// "<windows>\SysWOW64": the 32-bit system folder as a 64-bit process names it.
std::wstring Wow64SystemFolder(std::wstring_view windowsFolder);

// The system folder of the other bitness as this plug-in reaches it:
// Sysnative from the 32-bit plug-in, SysWOW64 from the 64-bit one.
std::wstring OtherBitnessSystemFolder(std::wstring_view windowsFolder);

// `path` with a leading `systemFolder` (followed by a backslash) replaced by
// `replacement`; other paths, and every path when `replacement` is empty,
// come back as they are. Folders compare with ASCII letters folded. May throw
// std::bad_alloc.
std::wstring RedirectSystemPath(std::wstring_view path, std::wstring_view systemFolder, std::wstring_view replacement);

// The path under which this 32-bit process reaches the file that a 64-bit
// process loaded from `nativePath` (a system folder path goes through
// Sysnative). Empty folders leave the path as it is. May throw std::bad_alloc.
std::wstring PathFrom32BitView(std::wstring_view nativePath, std::wstring_view systemFolder,
                               std::wstring_view windowsFolder);

// The path under which a 64-bit process reaches the file that a 32-bit
// process names `wow64Path` (a system folder path goes to SysWOW64). Empty
// folders leave the path as it is. May throw std::bad_alloc.
std::wstring PathFromWow64View(std::wstring_view wow64Path, std::wstring_view systemFolder,
                               std::wstring_view windowsFolder);
