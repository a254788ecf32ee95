// Installing a downloaded package into the plug-in's installation: the
// package's files are listed as pending replacements in
// "<installation>\install\WinInit.ini", section "rename", and the plug-in's
// export EndingUpdate is called to carry them out. The installation is the
// folder above the plug-in's folder, as EndingUpdate sees it.
#pragma once

#include <string>

// Lists every file below `packageFolder` for copying to the same relative
// path below the installation of `pluginPath`, creates the folders they go
// to, and calls EndingUpdate of the plug-in. An empty result means success;
// otherwise it says what failed.
std::wstring InstallPackage(const std::wstring& packageFolder, const std::wstring& pluginPath);
