// What the companion does for the plug-in: lists the modules of one process
// and reads the images of the modules it listed; walks the process's memory
// as the plug-in walks the processes it reads itself (win/MemoryRegions.h)
// and reads the extents that walk listed; nothing else.
#pragma once

#include <windows.h>

#include "win/MemoryRegions.h"
#include "win/UniqueHandle.h"

#include <CompanionProtocol.h>

#include <cstdint>
#include <vector>

class ProcessReader {
 public:
  // Opens `processId` (dropping the previous listing) and lists its modules,
  // each with the kernel's file and extent and the loader's path and size.
  zqcompanion::Status List(DWORD processId, std::vector<zqcompanion::RemoteModule>& modules);
  // Reads a module of the last listing over its kernel extent; `image` holds
  // all of it on success.
  zqcompanion::Status Read(const zqcompanion::ReadRequest& request, std::vector<std::uint8_t>& image);
  // Walks the memory of `processId` beside the modules its loader lists (as
  // listed last for it, or listed now) and gives the hidden images and the
  // executable extents within the per-process cap, with the counts.
  zqcompanion::Status ListRegions(DWORD processId, zqcompanion::RegionListing& listing);
  // Reads an extent of the last region list, in pieces where the process
  // has released part of it since.
  zqcompanion::Status ReadRegion(const zqcompanion::ReadRequest& request, ExtentRead& read) noexcept;

 private:
  bool IsListed(const zqcompanion::ReadRequest& request) const noexcept;
  const MemoryExtent* ListedExtent(const zqcompanion::ReadRequest& request) const noexcept;

  UniqueHandle process_;
  DWORD processId_ = 0;
  std::vector<zqcompanion::RemoteModule> listed_;
  // The extents of the last region list, of processId_.
  std::vector<MemoryExtent> regions_;
};
