#include "scan/ModuleListing.h"

#include "win/ProcessEnded.h"

#include <new>

namespace {

constexpr DWORD kProcessQueryAndRead = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;
// The module array grows by this many bytes until the listing fits.
constexpr DWORD kModuleArrayStep = 8192;
// Sizes from here on are refused: no process has 65,535 modules.
constexpr DWORD kModuleArrayLimit = 262140;
constexpr DWORD kInitialPathChars = 2048;
constexpr DWORD kMaxPathChars = 32768;

// A 32-bit program under WOW64 cannot list the modules of a 64-bit process
// (one that does not run under WOW64 itself).
bool IsOtherBitness(HANDLE process) noexcept {
  BOOL selfWow64 = FALSE;
  BOOL targetWow64 = FALSE;
  return ::IsWow64Process(::GetCurrentProcess(), &selfWow64) && selfWow64 && ::IsWow64Process(process, &targetWow64) &&
         !targetWow64;
}

// A 32-bit process as the 64-bit plug-in sees it. The 32-bit plug-in reads
// processes of its own bitness only (64-bit ones through its companion).
ProcessView ViewOf(HANDLE process) noexcept {
  if constexpr (sizeof(void*) == 8) {
    BOOL wow64 = FALSE;
    if (::IsWow64Process(process, &wow64) && wow64) return ProcessView::Wow64;
  }
  return ProcessView::Own;
}

ProcessSkip WhyModulesCannotBeListed(HANDLE process) noexcept {
  if (HasEnded(process)) return ProcessSkip::EndedDuringScan;
  if (IsOtherBitness(process)) return ProcessSkip::OtherBitness;
  return ProcessSkip::CouldNotListModules;
}

}  // namespace

bool ModuleListing::ProcessEnded() const noexcept { return process_ && HasEnded(process_.get()); }

void ModuleListing::Release() noexcept {
  modules_.clear();
  modules_.shrink_to_fit();
  process_.reset();
}

bool ModuleListing::ListInto(DWORD size, DWORD& bytesReported) noexcept {
  // From a 64-bit caller only the Ex form with LIST_MODULES_ALL lists the
  // 32-bit modules of a WoW64 process; without it such a process is not
  // listed at all rather than listed in part.
  if constexpr (sizeof(void*) == 8) {
    if (processStatus_.EnumProcessModulesEx != nullptr) {
      return processStatus_.EnumProcessModulesEx(process_.get(), modules_.data(), size, &bytesReported,
                                                 LIST_MODULES_ALL);
    }
    if (view_ == ProcessView::Wow64) return false;
  }
  return processStatus_.EnumProcessModules(process_.get(), modules_.data(), size, &bytesReported);
}

bool ModuleListing::Open(DWORD processId) noexcept {
  cursor_ = -1;
  count_ = 0;
  Release();
  failure_ = ProcessSkip::CouldNotListModules;
  view_ = ProcessView::Own;
  if (processStatus_.EnumProcessModules == nullptr) return false;
  if (processId == 0) processId = ::GetCurrentProcessId();

  process_.reset(::OpenProcess(kProcessQueryAndRead, FALSE, processId));
  if (!process_) {
    // An id that names no process any more: it ended after the listing.
    failure_ = ::GetLastError() == ERROR_INVALID_PARAMETER ? ProcessSkip::EndedDuringScan : ProcessSkip::CouldNotOpen;
    return false;
  }
  view_ = ViewOf(process_.get());

  for (DWORD size = kModuleArrayStep;; size += kModuleArrayStep) {
    modules_.clear();
    failure_ = ProcessSkip::CouldNotListModules;
    if (size >= kModuleArrayLimit) return false;
    try {
      modules_.assign(size / sizeof(HMODULE), nullptr);
    } catch (...) {
      failure_ = ProcessSkip::OutOfMemory;
      return false;
    }
    DWORD bytesReported = 0;
    if (!ListInto(size, bytesReported)) {
      failure_ = WhyModulesCannotBeListed(process_.get());
      return false;
    }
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

std::optional<ModuleImageInfo> ModuleListing::ModuleInfo() const noexcept {
  ModuleImageInfo info;
  const auto getModuleInformation = processStatus_.GetModuleInformation;
  if (!AtModule() || getModuleInformation == nullptr) return std::nullopt;
  if (!getModuleInformation(process_.get(), modules_[static_cast<size_t>(cursor_)],
                            reinterpret_cast<MODULEINFO*>(&info), sizeof(info))) {
    return std::nullopt;
  }
  return info;
}

std::optional<KernelIdentity> ModuleListing::Identity(const DeviceMap& devices) const {
  if (!AtModule()) return std::nullopt;
  return QueryKernelIdentity(process_.get(), modules_[static_cast<size_t>(cursor_)], devices);
}
