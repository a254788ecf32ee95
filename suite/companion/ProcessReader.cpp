#include "ProcessReader.h"

#include <psapi.h>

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

}  // namespace

Status ProcessReader::List(DWORD processId, std::vector<RemoteModule>& modules) {
  modules.clear();
  listed_.clear();
  processId_ = processId;
  process_.reset(::OpenProcess(kProcessQueryAndRead, FALSE, processId));
  if (!process_) return Status::ProcessNotOpened;
  std::vector<HMODULE> handles;
  if (!ListModuleHandles(process_.get(), handles)) {
    return HasEnded(process_.get()) ? Status::ProcessGone : Status::ProcessNotOpened;
  }
  if (handles.size() > zqcompanion::kMaxModules) return Status::TooLarge;
  for (HMODULE handle : handles) {
    MODULEINFO info{};
    std::wstring path = ModulePath(process_.get(), handle);
    // A module without a path or an image size cannot be reported; the
    // plug-in skips such modules in its own listings too.
    if (path.empty() || !::GetModuleInformation(process_.get(), handle, &info, sizeof(info))) continue;
    if (info.SizeOfImage > zqcompanion::kMaxImageBytes) continue;
    modules.push_back({reinterpret_cast<std::uintptr_t>(info.lpBaseOfDll), info.SizeOfImage, std::move(path)});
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
