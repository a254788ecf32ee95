#include "ProcessReader.h"

#include <psapi.h>
#include <tlhelp32.h>

#include <new>
#include <string>

using zqcompanion::RemoteModule;
using zqcompanion::Status;

namespace {

constexpr DWORD kProcessQueryAndRead = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;
constexpr DWORD kInitialPathChars = 1024;

bool HasEnded(HANDLE process) noexcept {
  DWORD exitCode = 0;
  return ::GetExitCodeProcess(process, &exitCode) && exitCode != STILL_ACTIVE;
}

// Lists the module handles, growing the array until the listing fits (a
// listing that fills the array exactly may have been cut).
bool ListModuleHandles(HANDLE process, std::vector<HMODULE>& handles) {
  for (std::size_t count = 256; count <= zqcompanion::kMaxModules * 2; count *= 2) {
    handles.assign(count, nullptr);
    DWORD bytesNeeded = 0;
    const DWORD bytes = static_cast<DWORD>(count * sizeof(HMODULE));
    if (!::EnumProcessModulesEx(process, handles.data(), bytes, &bytesNeeded, LIST_MODULES_ALL)) return false;
    if (bytesNeeded < bytes) {
      handles.resize(bytesNeeded / sizeof(HMODULE));
      return true;
    }
  }
  return false;
}

// The whole path, however long; empty when it cannot be read.
std::wstring ModulePath(HANDLE process, HMODULE module) {
  for (DWORD capacity = kInitialPathChars; capacity <= zqcompanion::kMaxPathUnits + 1; capacity *= 2) {
    std::wstring buffer(capacity, L'\0');
    const DWORD length = ::GetModuleFileNameExW(process, module, buffer.data(), capacity);
    if (length == 0) return {};
    if (length < capacity - 1) {
      buffer.resize(length);
      return buffer;
    }
  }
  return {};
}

using ModuleEntries = std::vector<RemoteModule>;

// The modules through one tool-help snapshot: base, size and path of every
// module in one pass over the process's loader list. Windows' process-status
// functions walk that list again for every module they are asked about,
// which under Wine made listing four times slower. A path that fills the
// snapshot's fixed field may have been cut, and a cut path can name another
// file: it is read again whole.
bool ListBySnapshot(HANDLE process, DWORD processId, ModuleEntries& modules) {
  UniqueFile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, processId));
  if (!snapshot) return false;
  MODULEENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Module32FirstW(snapshot.get(), &entry); more; more = ::Module32NextW(snapshot.get(), &entry)) {
    std::wstring path(entry.szExePath);
    if (path.size() >= MAX_PATH - 1) path = ModulePath(process, entry.hModule);
    if (path.empty() || entry.modBaseSize > zqcompanion::kMaxImageBytes) continue;
    modules.push_back({reinterpret_cast<std::uintptr_t>(entry.modBaseAddr), entry.modBaseSize, std::move(path)});
    if (modules.size() > zqcompanion::kMaxModules) return true;
  }
  return !modules.empty();
}

// The same through the process-status functions, when no snapshot can be had.
bool ListByModuleHandles(HANDLE process, ModuleEntries& modules) {
  std::vector<HMODULE> handles;
  if (!ListModuleHandles(process, handles)) return false;
  for (HMODULE handle : handles) {
    MODULEINFO info{};
    std::wstring path = ModulePath(process, handle);
    // A module without a path or an image size cannot be reported; the
    // plug-in skips such modules in its own listings too.
    if (path.empty() || !::GetModuleInformation(process, handle, &info, sizeof(info))) continue;
    if (info.SizeOfImage > zqcompanion::kMaxImageBytes) continue;
    modules.push_back({reinterpret_cast<std::uintptr_t>(info.lpBaseOfDll), info.SizeOfImage, std::move(path)});
    if (modules.size() > zqcompanion::kMaxModules) return true;
  }
  return true;
}

}  // namespace

Status ProcessReader::List(DWORD processId, std::vector<RemoteModule>& modules) {
  modules.clear();
  listed_.clear();
  processId_ = processId;
  process_.reset(::OpenProcess(kProcessQueryAndRead, FALSE, processId));
  if (!process_) return Status::ProcessNotOpened;
  if (!ListBySnapshot(process_.get(), processId, modules)) {
    modules.clear();
    if (!ListByModuleHandles(process_.get(), modules)) {
      modules.clear();
      return HasEnded(process_.get()) ? Status::ProcessGone : Status::ProcessNotOpened;
    }
  }
  if (modules.size() > zqcompanion::kMaxModules) {
    modules.clear();
    return Status::TooLarge;
  }
  listed_ = modules;
  return Status::Ok;
}

bool ProcessReader::IsListed(const zqcompanion::ReadImageRequest& request) const noexcept {
  if (!process_ || request.processId != processId_) return false;
  for (const auto& module : listed_) {
    if (module.base == request.base && module.size == request.size) return true;
  }
  return false;
}

Status ProcessReader::Read(const zqcompanion::ReadImageRequest& request, std::vector<std::uint8_t>& image) {
  image.clear();
  if (!IsListed(request)) return Status::NotListed;
  try {
    image.resize(request.size);
  } catch (const std::bad_alloc&) {
    return Status::TooLarge;
  }
  SIZE_T bytesRead = 0;
  const auto base = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(request.base));
  if (!::ReadProcessMemory(process_.get(), base, image.data(), image.size(), &bytesRead) || bytesRead != image.size()) {
    image.clear();
    return HasEnded(process_.get()) ? Status::ProcessGone : Status::Unreadable;
  }
  return Status::Ok;
}
