/*
 * Reads a module's file name into a buffer that starts at MAX_PATH characters and doubles while
 * the name fills it.
 */
#include "win/ModuleFileName.h"

#include <vector>

namespace {
constexpr DWORD kLongestPath = 32768;
}

std::wstring ModuleFileName(HMODULE module) {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    // A length equal to the buffer size may be a cut name, so only a shorter one is returned.
    if (length < buffer.size()) return std::wstring(buffer.data(), length);
    if (buffer.size() >= kLongestPath) return {};
    buffer.resize(buffer.size() * 2);
  }
}
