// ModuleListing: the modules of one process, listed through the
// process-status library, with a cursor that walks them.
#pragma once

#include "dllmodule/PerfMonitorModule.h"
#include "scan/Coverage.h"
#include "win/KernelIdentity.h"
#include "win/UniqueHandle.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

class ModuleListing {
 public:
  // `processStatus` must outlive the listing; its entry points are read at
  // each call, so a library loaded later is used.
  explicit ModuleListing(const CPerfMonitorModule& processStatus) noexcept : processStatus_(processStatus) {}
  ModuleListing(const ModuleListing&) = delete;
  ModuleListing& operator=(const ModuleListing&) = delete;

  // Opens process `processId` (0: the host's own process) and lists its
  // modules, dropping the previous listing. Leaves the cursor before the
  // first module. False when the process cannot be listed; Failure() then
  // says why.
  bool Open(DWORD processId) noexcept;
  ProcessSkip Failure() const noexcept { return failure_; }
  // Moves the cursor to the next module; false once it is past the last.
  bool Next() noexcept;
  // Path of the module at the cursor; empty when the cursor is out of range
  // or the name cannot be read.
  std::wstring ModulePath() const;
  // Base and size of the module at the cursor as the loader lists them;
  // empty when the query fails.
  std::optional<ModuleImageInfo> ModuleInfo() const noexcept;
  // File and extent of the image at the cursor's base as the kernel maps
  // it; empty when that base is no image mapping or names no file. May throw
  // std::bad_alloc.
  std::optional<KernelIdentity> Identity(const DeviceMap& devices) const;
  // The view the modules are listed through: Wow64 for a 32-bit process
  // listed by the 64-bit plug-in (its module paths then name the files as a
  // 32-bit process does: see common/Wow64Paths.h), Own otherwise.
  ProcessView View() const noexcept { return view_; }
  // True once the listed process has ended: nothing more can be read from it.
  bool ProcessEnded() const noexcept;
  // Drops the listing: the module array and the process handle.
  void Release() noexcept;

  HANDLE Process() const noexcept { return process_.get(); }
  // Every listed module's handle (its base), as the library returned them:
  // one call for the whole list, where ModuleInfo asks the library, which
  // walks the process's loader list, once per module.
  std::span<const HMODULE> Modules() const noexcept {
    return {modules_.data(), static_cast<std::size_t>(count_ < 0 ? 0 : count_)};
  }
  std::int32_t Count() const noexcept { return count_; }
  // -1 before the first module.
  std::int32_t Cursor() const noexcept { return cursor_; }

 private:
  bool AtModule() const noexcept { return cursor_ >= 0 && cursor_ < count_; }
  // One call of the process-status library's listing into modules_.
  bool ListInto(DWORD size, DWORD& bytesReported) noexcept;

  const CPerfMonitorModule& processStatus_;
  std::vector<HMODULE> modules_;
  UniqueHandle process_;
  std::int32_t count_ = 0;
  std::int32_t cursor_ = -1;
  ProcessSkip failure_ = ProcessSkip::CouldNotOpen;
  ProcessView view_ = ProcessView::Own;
};
