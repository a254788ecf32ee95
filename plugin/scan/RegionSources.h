// The memory of one process beyond the modules its loader lists, as the
// hidden-code scan reads it, from whichever side walks it: this plug-in
// itself (OwnRegions) or, for a 64-bit process under WoW64, the 64-bit
// companion (CompanionRegions). The scan's checks, findings and coverage are
// written once, over this interface.
#pragma once

#include "companion/CompanionClient.h"
#include "scan/Coverage.h"
#include "scan/ModuleListing.h"
#include "scan/ModuleSources.h"
#include "win/MemoryRegions.h"

#include <cstdint>
#include <vector>

class RegionSource {
 public:
  // The process's hidden images and executable extents, with the walk's
  // counts (a walk that met the end of the process says so in `map.end`).
  // False, with `skip` saying why, when its memory could not be listed at
  // all. May throw std::bad_alloc.
  virtual bool List(MemoryMap& map, RegionWalkSkip& skip) = 0;
  // Reads one extent that List gave.
  virtual ExtentReadResult Read(const MemoryExtent& extent, ExtentRead& read) noexcept = 0;

 protected:
  ~RegionSource() = default;
};

// A process this plug-in reads itself, through `listing` (open on it, its
// modules listed). `knownImages` are the listed images' mappings as the
// module scan had them from the kernel, filled while it ran.
class OwnRegions final : public RegionSource {
 public:
  OwnRegions(const ModuleListing& listing, const DeviceMap& devices,
             const std::vector<KnownImageExtent>& knownImages) noexcept
      : listing_(listing), devices_(devices), knownImages_(knownImages) {}

  bool List(MemoryMap& map, RegionWalkSkip& skip) override;
  ExtentReadResult Read(const MemoryExtent& extent, ExtentRead& read) noexcept override;

 private:
  const ModuleListing& listing_;
  const DeviceMap& devices_;
  const std::vector<KnownImageExtent>& knownImages_;
};

// A 64-bit process that this 32-bit plug-in cannot walk: the companion walks
// it and reads the extents it listed. Hidden images' files come in this
// plug-in's view (see CompanionModules).
class CompanionRegions final : public RegionSource {
 public:
  CompanionRegions(CompanionClient& client, std::uint32_t processId, SystemFolders folders) noexcept
      : client_(client), processId_(processId), folders_(folders) {}

  bool List(MemoryMap& map, RegionWalkSkip& skip) override;
  ExtentReadResult Read(const MemoryExtent& extent, ExtentRead& read) noexcept override;

 private:
  CompanionClient& client_;
  std::uint32_t processId_;
  SystemFolders folders_;
};
