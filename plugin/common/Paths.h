// Path helpers shared by the subsystems: where the host executable and this
// module live, and how the scan pass compares module paths.
#pragma once

#include "win/ModuleFileName.h"
// LongPathForm, WithoutLongPathPrefix and EqualPathsAsciiNoCase: every
// program of the suite needs them.
#include "win/PathRules.h"

#include <windows.h>

#include <string>
#include <string_view>

// The host executable's path cut after its last backslash, so that it ends in
// a backslash; empty when the path has no backslash.
std::wstring ExeFolder();

// The path of `module` (null: the process's executable) with its file-name
// part replaced by `relative`.
std::wstring ModuleFolderPath(HMODULE module, std::wstring_view relative);

// `path` up to (not including) its last backslash; empty when there is none.
std::wstring CutAtLastBackslash(std::wstring_view path);
