/*
 * Supplies the hidden-code scan with a process's memory in two ways. OwnRegions walks the memory
 * itself through the open ModuleListing and hands the walk the listed module bases.
 * CompanionRegions asks the companion for a region listing and converts its end, counts, extent
 * kinds and file paths into this plug-in's MemoryMap. It reads extents through the companion and
 * rebuilds the readable pieces and the count of unreadable bytes.
 */
#include "scan/RegionSources.h"

#include "common/Wow64Paths.h"

#include <new>

namespace {

// Each module handle is its base address, widened to 64 bits. An empty or failed listing gives an
// empty vector, because Modules() clamps a negative count to zero.
std::vector<std::uint64_t> ListedBases(const ModuleListing& listing) {
  std::vector<std::uint64_t> bases;
  bases.reserve(listing.Modules().size());
  for (const HMODULE module : listing.Modules()) bases.push_back(reinterpret_cast<std::uintptr_t>(module));
  return bases;
}

// Only the two failure ends carry over. Any other value maps to Completed.
WalkEnd FromRemote(zqcompanion::WalkEnd end) noexcept {
  switch (end) {
    case zqcompanion::WalkEnd::QueryFailed:
      return WalkEnd::QueryFailed;
    case zqcompanion::WalkEnd::TooManyRegions:
      return WalkEnd::TooManyRegions;
    default:
      return WalkEnd::Completed;
  }
}

// The loop copies the counts kind by kind, so map.counts must hold at least
// zqcompanion::kRegionKinds entries in each array.
void CopyCounts(const zqcompanion::RegionListing& listing, MemoryMap& map) noexcept {
  map.end = FromRemote(listing.end);
  map.queries = listing.queries;
  for (std::size_t kind = 0; kind < zqcompanion::kRegionKinds; ++kind) {
    map.counts.regions[kind] = listing.regions[kind];
    map.counts.bytes[kind] = listing.bytes[kind];
  }
  map.counts.extentsOverCap = listing.extentsOverCap;
  map.counts.bytesOverCap = listing.bytesOverCap;
  map.counts.capHit = listing.capHit;
}

}  // namespace

bool OwnRegions::List(MemoryMap& map, RegionWalkSkip&) {
  // The walk's result replaces the whole map. This side never fills `skip` and always returns
  // true; how the walk ended is left in map.end.
  map = WalkMemoryRegions(listing_.Process(), ListedBases(listing_), devices_, kDefaultRegionCapBytes, knownImages_);
  return true;
}

ExtentReadResult OwnRegions::Read(const MemoryExtent& extent, ExtentRead& read) noexcept {
  return ReadExtent(listing_.Process(), extent, read);
}

bool CompanionRegions::List(MemoryMap& map, RegionWalkSkip& skip) {
  zqcompanion::RegionListing listing;
  switch (client_.ListRegions(processId_, listing)) {
    case CompanionReply::Ok:
      break;
    // A process that ended is not a listing failure: it returns true with an empty map whose end
    // says so.
    case CompanionReply::ProcessGone:
      map = {};
      map.end = WalkEnd::ProcessEnded;
      return true;
    case CompanionReply::NoMemory:
      skip = RegionWalkSkip::NoMemory;
      return false;
    default:
      // An older companion, or one that could not walk this process.
      skip = RegionWalkSkip::ThroughCompanion;
      return false;
  }
  // The map is cleared before filling, so nothing from an earlier use stays in it.
  map = {};
  CopyCounts(listing, map);
  map.extents.reserve(listing.extents.size());
  for (zqcompanion::RemoteExtent& remote : listing.extents) {
    MemoryExtent extent;
    // Every kind other than HiddenImage is taken as ExecutableMemory.
    extent.kind =
        remote.kind == zqcompanion::ExtentKind::HiddenImage ? RegionKind::HiddenImage : RegionKind::ExecutableMemory;
    extent.allocationBase = remote.allocationBase;
    extent.base = remote.base;
    extent.size = remote.size;
    extent.protection = remote.protection;
    // A 64-bit "<system>\x.dll" is reached through Sysnative from here, as
    // the companion's modules are: the file steps act on that file.
    if (!remote.file.empty()) extent.mappedPath = PathFrom32BitView(remote.file, folders_.system, folders_.windows);
    map.extents.push_back(std::move(extent));
  }
  return true;
}

ExtentReadResult CompanionRegions::Read(const MemoryExtent& extent, ExtentRead& read) noexcept {
  // `read` is cleared first and again on each failure, so a failed read never leaves bytes or
  // pieces behind.
  read = {};
  // Extents above the companion's limit are refused before any buffer is allocated.
  if (extent.size > zqcompanion::kMaxImageBytes) return ExtentReadResult::TooLarge;
  std::vector<zqcompanion::Piece> pieces;
  try {
    read.bytes.assign(static_cast<std::size_t>(extent.size), 0);
  } catch (...) {
    read = {};
    return ExtentReadResult::NoMemory;
  }
  // Only the allocation base, base, size and protection are filled; the kind and the file stay
  // default.
  const zqcompanion::RemoteExtent remote{{}, extent.allocationBase, extent.base, extent.size, extent.protection, {}};
  const CompanionReply reply = client_.ReadRegion(processId_, remote, read.bytes, pieces);
  if (reply != CompanionReply::Ok) {
    read = {};
    if (reply == CompanionReply::ProcessGone) return ExtentReadResult::ProcessGone;
    return reply == CompanionReply::NoMemory ? ExtentReadResult::NoMemory : ExtentReadResult::Unreadable;
  }
  try {
    read.pieces.reserve(pieces.size());
  } catch (...) {
    read = {};
    return ExtentReadResult::NoMemory;
  }
  std::uint64_t readable = 0;
  for (const zqcompanion::Piece& piece : pieces) {
    read.pieces.push_back({piece.offset, piece.size});
    readable += piece.size;
  }
  // The unreadable bytes are the extent size minus the pieces' sizes. For example, a 0x3000-byte
  // extent with two 0x1000-byte pieces leaves 0x1000 unreadable.
  read.unreadableBytes = extent.size - readable;
  return ExtentReadResult::Read;
}
