// What the companion does for the plug-in: lists the modules of one process
// and reads the images of the modules it listed, nothing else.
#pragma once

#include <windows.h>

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

 private:
  bool IsListed(const zqcompanion::ReadRequest& request) const noexcept;

  UniqueHandle process_;
  DWORD processId_ = 0;
  std::vector<zqcompanion::RemoteModule> listed_;
};
