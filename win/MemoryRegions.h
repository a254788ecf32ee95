// What a process's address space holds beside the modules its loader lists.
//
// Code can live in a process without any loader entry: injected into private
// memory, mapped by hand from a file, or loaded and then unlinked from the
// loader's lists. The walk asks the kernel (VirtualQueryEx) for every region
// and sorts the committed ones by what they are, so that the scan can read
// the code the loader does not show and leave data alone: heaps, stacks and
// mapped data are never scanned, which also keeps the signature bytes held by
// scanners (this one's included) out of the scan.
//
// What is scanned is an extent: a run of contiguous, committed, readable
// regions of one allocation. Adjacent regions of one allocation differ only
// in their protection, so a signature across a page boundary between them is
// whole in the extent. An allocation of private or mapped memory that holds
// an executable page is scanned over its whole readable run, its
// non-executable pages included: an image mapped by hand keeps its strings
// and constants in read-only or writable sections beside its code, and
// those are what signatures often name. Regions that cannot be read
// (no-access and guard pages, reserved ranges) end a run, since no signature
// can run through bytes that are not there.
//
// Addresses are 64-bit in every build: the 32-bit plug-in reads 64-bit
// processes through its companion, whose addresses do not fit a pointer.
#pragma once

#include "win/KernelIdentity.h"

#include <windows.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

enum class RegionKind : std::size_t {
  ListedImage,       // an image mapping at a base the loader lists
  HiddenImage,       // an image mapping the loader does not list
  ExecutableMemory,  // private or mapped memory holding executable pages, part of no image
  Other,             // data, heaps, stacks: not scanned
  Count,
};

// One scannable extent of a process.
struct MemoryExtent {
  RegionKind kind = RegionKind::Other;
  std::uint64_t allocationBase = 0;
  std::uint64_t base = 0;  // first byte of the extent in its process
  std::uint64_t size = 0;  // whole pages
  // The protection of the extent's first executable region (for an image
  // without one, of its first region): what a finding in it reports. 0 for
  // a listed image the walk stepped over by its known extent, unasked.
  DWORD protection = 0;
  // A hidden image's file, as the kernel names it (a drive path); empty
  // for other kinds, and when the kernel names no file.
  std::wstring mappedPath;
};

struct RegionCounts {
  // Committed regions and their bytes, by the kind of the allocation (and,
  // for private memory, the run) they belong to. A listed image counts as
  // one region: the walk steps over its mapping in one stride.
  std::array<std::uint32_t, static_cast<std::size_t>(RegionKind::Count)> regions{};
  std::array<std::uint64_t, static_cast<std::size_t>(RegionKind::Count)> bytes{};
  // Hidden-image and executable extents left out because they would have
  // taken the process past its cap.
  std::uint32_t extentsOverCap = 0;
  std::uint64_t bytesOverCap = 0;
  bool capHit = false;
};

enum class WalkEnd {
  Completed,      // the walk reached the end of the address space
  QueryFailed,    // the kernel answered no query about the process
  ProcessEnded,   // the process ended during the walk
  TooManyRegions  // the walk was cut off after kMaxWalkRegions regions
};

struct MemoryMap {
  // Extents of every kind but Other, in address order. Hidden-image and
  // executable extents only while their sum stays within the cap; listed
  // images, which the module scan reads anyway, count against no cap.
  std::vector<MemoryExtent> extents;
  RegionCounts counts;
  WalkEnd end = WalkEnd::Completed;
  // Queries of the process's memory the walk made: under Wine each is a
  // round trip through that process, which makes them the walk's cost.
  std::uint32_t queries = 0;
};

// What one process's hidden images and executable memory may cost a pass
// by default.
constexpr std::uint64_t kDefaultRegionCapBytes = std::uint64_t{256} << 20;
// No process has this many regions; a walk that finds more stops there.
constexpr std::uint32_t kMaxWalkRegions = 1u << 20;

// A listed image's mapping as the kernel gave it moments before the walk
// (the module scan asks for every listed module's identity anyway).
struct KnownImageExtent {
  std::uint64_t base = 0;
  std::uint64_t size = 0;  // the whole mapping, in pages
  // Bytes of free address space from the end of the mapping on, as the
  // kernel answered the same measurement (KernelIdentity::freeAfter); 0
  // when that space was not free or is not known.
  std::uint64_t freeAfter = 0;
};

// Walks the address space of `process` (opened with PROCESS_QUERY_INFORMATION
// and PROCESS_VM_READ). `listedBases` are the bases of the modules its loader
// lists, in any order; `devices` names the files of hidden images. Hidden
// images and executable extents are kept in address order as long as their
// bytes stay within `capBytes`; one that would exceed it is left out (a part
// of an extent would be half an image) and counted, and later ones that still
// fit are kept. `knownExtents` (any order) are listed images whose whole
// mapping the caller had from the kernel just before (the kernel's word that
// an image starts at the base, and its extent): the walk steps over them
// without asking about them at all, which under Wine saves a round trip
// through the process per image, two for an image whose header would have
// to be confirmed. Only extents from the kernel belong there, never a size a
// process reports. An extent's `freeAfter` is stepped over as free space
// unasked, too: memory allocated in that gap after the caller measured the
// image, and before the walk, is not seen by this walk (the next one sees
// it); nothing committed is ever classified from an earlier answer.
// May throw std::bad_alloc.
MemoryMap WalkMemoryRegions(HANDLE process, std::span<const std::uint64_t> listedBases, const DeviceMap& devices,
                            std::uint64_t capBytes = kDefaultRegionCapBytes,
                            std::span<const KnownImageExtent> knownExtents = {});

// An extent's bytes as read. The pages that could not be read (memory the
// process freed or protected after the walk) are zeros in `bytes` and lie
// outside every piece: scan each piece on its own, so that no signature is
// matched across bytes that were never there.
struct ExtentRead {
  struct Piece {
    std::size_t offset = 0;
    std::size_t size = 0;
  };
  std::vector<std::uint8_t> bytes;  // extent.size bytes; offset 0 is extent.base
  std::vector<Piece> pieces;        // the readable runs, in order
  std::uint64_t unreadableBytes = 0;
};

enum class ExtentReadResult {
  Read,         // at least one piece was read
  Unreadable,   // no byte of the extent could be read
  NoMemory,     // no room for the copy
  TooLarge,     // larger than this build can hold in one buffer
  ProcessGone,  // the process has ended
};

// Reads `extent` of `process` into `read`: one read of the whole extent, and
// only when that fails or comes back short, page by page. `read` is left
// empty unless the result is Read.
ExtentReadResult ReadExtent(HANDLE process, const MemoryExtent& extent, ExtentRead& read) noexcept;

// True for the page protections that allow execution.
bool IsExecutableProtection(DWORD protection) noexcept;
