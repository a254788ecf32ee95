// Installing a downloaded package into the plug-in's installation: the
// package's files are staged in "<installation>\install\pending" (the
// plug-in carries out only entries inside its installation), listed as
// pending replacements in
// "<installation>\install\WinInit.ini", section "rename", and the plug-in's
// export EndingUpdate is called to carry them out. The installation is the
// folder above the plug-in's folder, as EndingUpdate sees it.
#pragma once

#include <string>

// Stages every file below `packageFolder` and lists it for copying to the
// same relative path below the installation of `pluginPath`, creates the
// folders they go to, calls EndingUpdate of the plug-in and compares every
// destination with its staged copy. The staged copies of the files in place
// are removed; those of the others stay, as do their entries in the list, for
// a retry. An empty result means that every file is in place; otherwise it
// says what failed. A package holding a link is refused.
std::wstring InstallPackage(const std::wstring& packageFolder, const std::wstring& pluginPath);
