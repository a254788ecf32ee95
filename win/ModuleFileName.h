// The full file name of a loaded module, however long.
#pragma once

#include <windows.h>

#include <string>

// Full file name of `module` (null: the process's executable); empty when it
// cannot be read. A name that fills the buffer may have been cut, so it is
// read again with more room, up to the longest path Windows has.
std::wstring ModuleFileName(HMODULE module);
