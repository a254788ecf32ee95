// The two module sources of the scan pass (see scan/ModuleSource.h).
#pragma once

#include "companion/CompanionClient.h"
#include "scan/ModuleListing.h"
#include "scan/ModuleSource.h"

#include <cstdint>
#include <string>
#include <vector>

// The folders by which paths are moved between the 32-bit and the 64-bit
// view of a process's files (see common/Wow64Paths.h).
struct SystemFolders {
  const std::wstring& system;
  const std::wstring& windows;
};

// A process this plug-in lists and reads itself, through `listing` (already
// open on it).
class ListedModules final : public ModuleSource {
 public:
  ListedModules(ModuleListing& listing, const DeviceMap& devices, SystemFolders folders) noexcept
      : listing_(listing), devices_(devices), folders_(folders) {}

  bool Next() noexcept override { return listing_.Next(); }
  std::optional<KernelIdentity> Identity() override { return listing_.Identity(devices_); }
  LoaderEntry Loader() override;
  ImageReadResult Read(const KernelIdentity& image, std::span<std::uint8_t> into) noexcept override;
  std::uint64_t MaxImageBytes() const noexcept override;
  bool ProcessEnded() const noexcept override { return listing_.ProcessEnded(); }

 private:
  ModuleListing& listing_;
  const DeviceMap& devices_;
  SystemFolders folders_;
};

// A 64-bit process that this 32-bit plug-in cannot list: its modules as the
// companion listed them, with the kernel's file and extent it reported, read
// through the companion. `process` is this plug-in's own handle of it.
class CompanionModules final : public ModuleSource {
 public:
  CompanionModules(CompanionClient& client, std::uint32_t processId, HANDLE process,
                   std::vector<zqcompanion::RemoteModule> modules, SystemFolders folders) noexcept
      : client_(client), processId_(processId), process_(process), modules_(std::move(modules)), folders_(folders) {}

  bool Next() noexcept override { return ++cursor_ < modules_.size(); }
  std::optional<KernelIdentity> Identity() override;
  LoaderEntry Loader() override;
  ImageReadResult Read(const KernelIdentity& image, std::span<std::uint8_t> into) noexcept override;
  std::uint64_t MaxImageBytes() const noexcept override;
  bool ProcessEnded() const noexcept override;

 private:
  const zqcompanion::RemoteModule& Current() const noexcept { return modules_[cursor_]; }

  CompanionClient& client_;
  std::uint32_t processId_;
  HANDLE process_;
  std::vector<zqcompanion::RemoteModule> modules_;
  SystemFolders folders_;
  std::size_t cursor_ = static_cast<std::size_t>(-1);
};
