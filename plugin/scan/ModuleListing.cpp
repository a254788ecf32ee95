#include "scan/ModuleListing.h"

#include <new>

namespace {

constexpr DWORD kProcessQueryAndRead = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;
// The module array grows by this many bytes until the listing fits.
constexpr DWORD kModuleArrayStep = 8192;
// Sizes from here on are refused: no process has 65,535 modules.
constexpr DWORD kModuleArrayLimit = 262140;
constexpr DWORD kInitialPathChars = 2048;
constexpr DWORD kMaxPathChars = 32768;

}  // namespace

void ModuleListing::Release() noexcept {
  modules_.clear();
  modules_.shrink_to_fit();
  process_.reset();
}

bool ModuleListing::Open(DWORD processId) noexcept {
  cursor_ = -1;
  count_ = 0;
  Release();
  const auto enumProcessModules = processStatus_.EnumProcessModules;
  if (enumProcessModules == nullptr) return false;
  if (processId == 0) processId = ::GetCurrentProcessId();

  process_.reset(::OpenProcess(kProcessQueryAndRead, FALSE, processId));
  if (!process_) return false;

  for (DWORD size = kModuleArrayStep;; size += kModuleArrayStep) {
    modules_.clear();
    if (size >= kModuleArrayLimit) return false;
    try {
      modules_.assign(size / sizeof(HMODULE), nullptr);
    } catch (...) {
      return false;
    }
    DWORD bytesReported = 0;
    enumProcessModules(process_.get(), modules_.data(), size, &bytesReported);
    // A report that fills the array exactly may have been cut: list again larger.
    if (bytesReported < size) {
      count_ = static_cast<std::int32_t>(bytesReported / sizeof(HMODULE));
      return true;
    }
  }
}

bool ModuleListing::Next() noexcept {
  if (cursor_ < count_) ++cursor_;
  return cursor_ < count_;
}

std::wstring ModuleListing::ModulePath() const {
  const auto getModuleFileNameEx = processStatus_.GetModuleFileNameExW;
  if (!AtModule() || getModuleFileNameEx == nullptr) return {};
  const HMODULE module = modules_[static_cast<size_t>(cursor_)];
  // A path that fills the buffer may have been cut, and a cut path can name
  // another file: read it again with more room.
  for (DWORD capacity = kInitialPathChars; capacity <= kMaxPathChars; capacity *= 2) {
    std::wstring buffer(capacity, L'\0');
    const DWORD length = getModuleFileNameEx(process_.get(), module, buffer.data(), capacity);
    if (length == 0) return {};
    if (length < capacity - 1) {
      buffer.resize(length);
      return buffer;
    }
  }
  return {};
}

ModuleImageInfo ModuleListing::ModuleInfo() const noexcept {
  ModuleImageInfo info;
  const auto getModuleInformation = processStatus_.GetModuleInformation;
  if (!AtModule() || getModuleInformation == nullptr) return info;
  if (!getModuleInformation(process_.get(), modules_[static_cast<size_t>(cursor_)],
                            reinterpret_cast<MODULEINFO*>(&info), sizeof(info))) {
    info = ModuleImageInfo{};
  }
  return info;
}
