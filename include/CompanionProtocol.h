// The protocol between the 32-bit plug-in and its 64-bit companion program
// (ZqCompanion64.exe), spoken over one duplex byte pipe.
//
// Every message is a 12-byte header followed by `length` payload bytes:
//   u32 magic "ZQCP", u16 version, u16 type, u32 length      (little-endian)
// The companion speaks first (Ready); after that the plug-in sends one request
// and reads its one reply, strictly in turn:
//   Ready        companion -> plug-in  u32 pointer bits (64)
//   ListModules  plug-in -> companion  u32 process id
//   ModuleList   companion -> plug-in  u32 status, u32 count, count x
//                                      { u64 base, u64 extent, u32 loader size,
//                                        u32 file units, UTF-16 file,
//                                        u32 loader path units, UTF-16 loader path }
//   ReadImage    plug-in -> companion  u32 process id, u64 base, u32 size (the extent)
//   Image        companion -> plug-in  u32 status, then the image bytes (all of them, or none)
//   Quit         plug-in -> companion  (empty): the companion exits
// From version 3:
//   ListRegions  plug-in -> companion  u32 process id
//   RegionList   companion -> plug-in  u32 status; when Ok: u32 walk end,
//                                      u32 queries, 4 x { u32 regions, u64 bytes }
//                                      by kind (listed image, hidden image,
//                                      executable memory, other), u32 extents
//                                      over the cap, u64 bytes over the cap,
//                                      u32 cap hit (0 or 1), u32 count, count x
//                                      { u32 kind, u64 allocation base, u64 base,
//                                        u64 size, u32 protection,
//                                        u32 file units, UTF-16 file }
//   ReadRegion   plug-in -> companion  u32 process id, u64 base, u32 size (the extent)
//   RegionRead   companion -> plug-in  u32 status, u32 piece count; when Ok:
//                                      count x { u32 offset, u32 size }, then
//                                      the extent's bytes, the pages outside
//                                      every piece zero
// Each module is reported twice: as the kernel maps it (the file its image
// section was made from, as a drive path, and the extent of the mapping;
// empty and 0 when the kernel names none) and as the process's own loader
// list has it (path and size, which the process can rewrite). The plug-in
// reads and acts on the kernel's; the loader's only shows tampering.
// A ReadImage names a module of the process listed last, with its extent;
// the companion reads nothing else.
//
// The region list is the companion's walk through the process's memory (see
// win/MemoryRegions.h): only the hidden images (with the file the kernel
// names) and the executable extents that belong to no image, within
// kMaxRegionBytes per process, with the counts of every kind for the
// coverage. A ReadRegion names an extent of the region list given last, for
// that process, and the companion reads nothing else. Memory the process
// released after the walk comes back as the pieces that could be read, or
// as Unreadable when none could.
//
// Versions: the companion says Ready in its own version and answers each
// request in the version the request was made in. A plug-in speaks to a
// companion of an older version in that version, and asks it nothing that
// version lacks (a version 2 companion lists no regions).
//
// Either side treats a message that fails any check below as the end of the
// conversation: the plug-in stops the companion, the companion exits.
//
// Portable C++ without <windows.h>: both the 32-bit plug-in and the 64-bit
// companion include it and link its codec, zq_companion_protocol
// (protocol/CompanionProtocol.cpp). Decoding never reads past the bytes it
// is given and checks every count and length against the limits here before
// using it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zqcompanion {

static_assert(sizeof(wchar_t) == 2, "module paths travel as UTF-16 code units");

inline constexpr std::uint32_t kMagic = 0x5043515A;  // bytes "ZQCP"
inline constexpr std::uint16_t kVersion = 3;
// The oldest version either side still speaks, and the first with regions.
inline constexpr std::uint16_t kOldestVersion = 2;
inline constexpr std::uint16_t kRegionsVersion = 3;
inline constexpr std::size_t kHeaderSize = 12;

// Limits that bound what a reader allocates for one message.
inline constexpr std::uint32_t kMaxImageBytes = 512u << 20;  // one module image
inline constexpr std::uint32_t kMaxModules = 16384;          // modules of one process
inline constexpr std::uint32_t kMaxPathUnits = 32767;        // longest Windows path
inline constexpr std::uint32_t kMaxModuleListBytes = 16u << 20;
// What one process's hidden images and executable memory may cost: the
// companion lists no more than this, as the plug-in's own walk keeps.
inline constexpr std::uint64_t kMaxRegionBytes = std::uint64_t{256} << 20;
inline constexpr std::uint32_t kMaxExtents = 65536;  // one page each fills kMaxRegionBytes
inline constexpr std::uint32_t kMaxRegionListBytes = 16u << 20;
// The readable runs of one extent: at worst every other page.
inline constexpr std::uint32_t kMaxPieces = kMaxImageBytes / 4096 / 2 + 1;
inline constexpr std::size_t kRegionKinds = 4;  // listed image, hidden image, executable memory, other

enum class MessageType : std::uint16_t {
  Ready = 1,
  ListModules = 2,
  ModuleList = 3,
  ReadImage = 4,
  Image = 5,
  Quit = 6,
  ListRegions = 7,
  RegionList = 8,
  ReadRegion = 9,
  RegionRead = 10,
};

enum class Status : std::uint32_t {
  Ok = 0,
  ProcessNotOpened = 1,  // no such process, or no right to read it
  ProcessGone = 2,       // the process ended while it was being read
  Unreadable = 3,        // the image's memory cannot be read
  NotListed = 4,         // the request names no module (or extent) of the last listing
  TooLarge = 5,          // more than the protocol carries
};

enum class DecodeError {
  None,
  Truncated,       // fewer bytes than the message needs
  BadMagic,        // not this protocol, or the stream lost its framing
  BadVersion,      // a version this side does not speak
  UnknownType,     // a type this version does not define
  BadLength,       // a length that this type of message cannot have
  BadStatus,       // a status this version does not define, or data with a failure status
  TooManyModules,  // a count above kMaxModules
  BadPath,         // a path longer than kMaxPathUnits, or a module with neither path
  BadImageSize,    // an image size above kMaxImageBytes, or a range that wraps around
  BadExtent,       // an extent of no listed kind, out of order, or past kMaxRegionBytes in all
  TooManyExtents,  // a count above kMaxExtents
  BadPieces,       // pieces out of order, empty, past the extent, or more than kMaxPieces
  TrailingBytes,   // bytes left over after the last field
};

struct Header {
  std::uint16_t version = kVersion;
  MessageType type = MessageType::Ready;
  std::uint32_t length = 0;
};

struct RemoteModule {
  std::uint64_t base = 0;
  std::uint64_t extent = 0;  // of the kernel's mapping; 0 when unknown
  std::wstring file;         // the kernel's mapped file; empty when unknown
  std::uint32_t loaderSize = 0;
  std::wstring loaderPath;  // as the process's loader list has it
};

struct ReadRequest {
  std::uint32_t processId = 0;
  std::uint64_t base = 0;
  std::uint32_t size = 0;
};

// How the companion's walk through a process's memory ended (one that
// ended with the process is answered ProcessGone instead).
enum class WalkEnd : std::uint32_t {
  Completed = 0,
  QueryFailed = 1,     // the kernel answered no query about the process
  TooManyRegions = 2,  // cut off at the walk's region limit
};

// The two kinds of extent a region list holds; the value is the kind's
// place in the counts.
enum class ExtentKind : std::uint32_t {
  HiddenImage = 1,       // an image mapping the loader does not list
  ExecutableMemory = 2,  // executable memory that belongs to no image
};

struct RemoteExtent {
  ExtentKind kind = ExtentKind::ExecutableMemory;
  std::uint64_t allocationBase = 0;
  std::uint64_t base = 0;
  std::uint64_t size = 0;
  std::uint32_t protection = 0;  // the page protection a finding reports
  std::wstring file;             // a hidden image's, as the kernel names it; else empty
};

struct RegionListing {
  WalkEnd end = WalkEnd::Completed;
  std::uint32_t queries = 0;  // of the process's memory, the walk's cost
  std::array<std::uint32_t, kRegionKinds> regions{};
  std::array<std::uint64_t, kRegionKinds> bytes{};
  std::uint32_t extentsOverCap = 0;
  std::uint64_t bytesOverCap = 0;
  bool capHit = false;
  std::vector<RemoteExtent> extents;  // in address order
};

// A readable run of a RegionRead, from the start of the extent.
struct Piece {
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

// Fixed-size payloads.
inline constexpr std::uint32_t kReadyLength = 4;
inline constexpr std::uint32_t kListModulesLength = 4;
inline constexpr std::uint32_t kReadImageLength = 16;
inline constexpr std::uint32_t kImageStatusLength = 4;
inline constexpr std::uint32_t kRegionReadHeadLength = 8;  // status and piece count

// True when a companion of `version` answers ListRegions and ReadRegion.
inline bool HasRegions(std::uint16_t version) noexcept { return version >= kRegionsVersion; }

// The largest payload a message of `type` may carry.
std::uint32_t MaxPayload(MessageType type) noexcept;

// ---- Encoding (may throw std::bad_alloc; the plug-in calls it inside try) ----

// The messages of version 2 are written in the `version` given: the one the
// peer speaks.
void AppendHeader(std::vector<std::uint8_t>& out, MessageType type, std::uint32_t length,
                  std::uint16_t version = kVersion);
std::vector<std::uint8_t> EncodeReady(std::uint32_t pointerBits);
std::vector<std::uint8_t> EncodeListModules(std::uint32_t processId, std::uint16_t version = kVersion);
std::vector<std::uint8_t> EncodeReadImage(const ReadRequest& request, std::uint16_t version = kVersion);
std::vector<std::uint8_t> EncodeQuit(std::uint16_t version = kVersion);
// A module list that breaks a limit is not encoded: the result is empty, and
// the companion answers TooLarge instead.
std::vector<std::uint8_t> EncodeModuleList(Status status, const std::vector<RemoteModule>& modules,
                                           std::uint16_t version = kVersion);
// Header and status of an Image reply; the `imageBytes` bytes follow it.
std::vector<std::uint8_t> EncodeImageHead(Status status, std::uint32_t imageBytes, std::uint16_t version = kVersion);
std::vector<std::uint8_t> EncodeListRegions(std::uint32_t processId);
std::vector<std::uint8_t> EncodeReadRegion(const ReadRequest& request);
// A region list that breaks a limit is not encoded: the result is empty, and
// the companion answers TooLarge instead. A failure status carries nothing.
std::vector<std::uint8_t> EncodeRegionList(Status status, const RegionListing& listing);
// Header, status and pieces of a RegionRead reply; the `extentBytes` bytes
// follow it. A failure carries no pieces and no bytes.
std::vector<std::uint8_t> EncodeRegionReadHead(Status status, std::span<const Piece> pieces, std::uint32_t extentBytes);

// ---- Decoding (noexcept except where a text is allocated) ----

// Checks magic, version and type, and the length against what the type allows.
DecodeError DecodeHeader(std::span<const std::uint8_t> bytes, Header& header) noexcept;
DecodeError DecodeReady(std::span<const std::uint8_t> payload, std::uint32_t& pointerBits) noexcept;
DecodeError DecodeListModules(std::span<const std::uint8_t> payload, std::uint32_t& processId) noexcept;
DecodeError DecodeReadImage(std::span<const std::uint8_t> payload, ReadRequest& request) noexcept;
DecodeError DecodeListRegions(std::span<const std::uint8_t> payload, std::uint32_t& processId) noexcept;
DecodeError DecodeReadRegion(std::span<const std::uint8_t> payload, ReadRequest& request) noexcept;
// Fills `modules` only when the whole list is valid. May throw std::bad_alloc.
DecodeError DecodeModuleList(std::span<const std::uint8_t> payload, Status& status, std::vector<RemoteModule>& modules);
// The status at the start of an Image payload. `imageBytes` is what follows
// it; a success must carry exactly the `requested` size, a failure nothing.
DecodeError DecodeImageStatus(std::span<const std::uint8_t> statusBytes, std::uint32_t imageBytes,
                              std::uint32_t requested, Status& status) noexcept;
// Fills `listing` only when the whole list is valid. May throw std::bad_alloc.
DecodeError DecodeRegionList(std::span<const std::uint8_t> payload, Status& status, RegionListing& listing);
// The status and piece count at the start of a RegionRead payload of
// `payloadLength` bytes: a success must go on with `pieceCount` pieces and
// exactly the `requested` bytes, a failure with nothing.
DecodeError DecodeRegionReadHead(std::span<const std::uint8_t> head, std::uint32_t payloadLength,
                                 std::uint32_t requested, Status& status, std::uint32_t& pieceCount) noexcept;
// The pieces after the head: in order, not empty, apart, inside the
// `requested` bytes. Fills `pieces` only when all are valid. May throw
// std::bad_alloc.
DecodeError DecodePieces(std::span<const std::uint8_t> bytes, std::uint32_t requested, std::vector<Piece>& pieces);

}  // namespace zqcompanion
