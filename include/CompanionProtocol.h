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
// Each module is reported twice: as the kernel maps it (the file its image
// section was made from, as a drive path, and the extent of the mapping;
// empty and 0 when the kernel names none) and as the process's own loader
// list has it (path and size, which the process can rewrite). The plug-in
// reads and acts on the kernel's; the loader's only shows tampering.
// A ReadImage names a module of the process listed last, with its extent;
// the companion reads nothing else. Either side treats a message that fails any check below as the
// end of the conversation: the plug-in stops the companion, the companion exits.
//
// Portable C++ without <windows.h>: both the 32-bit plug-in and the 64-bit
// companion include it and link its codec, zq_companion_protocol
// (protocol/CompanionProtocol.cpp). Decoding never reads past the bytes it is given and
// checks every count and length against the limits here before using it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zqcompanion {

static_assert(sizeof(wchar_t) == 2, "module paths travel as UTF-16 code units");

inline constexpr std::uint32_t kMagic = 0x5043515A;  // bytes "ZQCP"
inline constexpr std::uint16_t kVersion = 2;
inline constexpr std::size_t kHeaderSize = 12;

// Limits that bound what a reader allocates for one message.
inline constexpr std::uint32_t kMaxImageBytes = 512u << 20;  // one module image
inline constexpr std::uint32_t kMaxModules = 16384;          // modules of one process
inline constexpr std::uint32_t kMaxPathUnits = 32767;        // longest Windows path
inline constexpr std::uint32_t kMaxModuleListBytes = 16u << 20;

enum class MessageType : std::uint16_t {
  Ready = 1,
  ListModules = 2,
  ModuleList = 3,
  ReadImage = 4,
  Image = 5,
  Quit = 6,
};

enum class Status : std::uint32_t {
  Ok = 0,
  ProcessNotOpened = 1,  // no such process, or no right to read it
  ProcessGone = 2,       // the process ended while it was being read
  Unreadable = 3,        // the image's memory cannot be read
  NotListed = 4,         // the request names no module of the last listing
  TooLarge = 5,          // more than the protocol carries
};

enum class DecodeError {
  None,
  Truncated,       // fewer bytes than the message needs
  BadMagic,        // not this protocol, or the stream lost its framing
  BadVersion,      // another version of the protocol
  UnknownType,     // a type this version does not define
  BadLength,       // a length that this type of message cannot have
  BadStatus,       // a status this version does not define, or data with a failure status
  TooManyModules,  // a count above kMaxModules
  BadPath,         // a path longer than kMaxPathUnits, or a module with neither path
  BadImageSize,    // an image size above kMaxImageBytes, or a range that wraps around
  TrailingBytes,   // bytes left over after the last field
};

struct Header {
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

struct ReadImageRequest {
  std::uint32_t processId = 0;
  std::uint64_t base = 0;
  std::uint32_t size = 0;
};

// Fixed-size payloads.
inline constexpr std::uint32_t kReadyLength = 4;
inline constexpr std::uint32_t kListModulesLength = 4;
inline constexpr std::uint32_t kReadImageLength = 16;
inline constexpr std::uint32_t kImageStatusLength = 4;

// The largest payload a message of `type` may carry.
std::uint32_t MaxPayload(MessageType type) noexcept;

// ---- Encoding (may throw std::bad_alloc; the plug-in calls it inside try) ----

void AppendHeader(std::vector<std::uint8_t>& out, MessageType type, std::uint32_t length);
std::vector<std::uint8_t> EncodeReady(std::uint32_t pointerBits);
std::vector<std::uint8_t> EncodeListModules(std::uint32_t processId);
std::vector<std::uint8_t> EncodeReadImage(const ReadImageRequest& request);
std::vector<std::uint8_t> EncodeQuit();
// A module list that breaks a limit is not encoded: the result is empty, and
// the companion answers TooLarge instead.
std::vector<std::uint8_t> EncodeModuleList(Status status, const std::vector<RemoteModule>& modules);
// Header and status of an Image reply; the `imageBytes` bytes follow it.
std::vector<std::uint8_t> EncodeImageHead(Status status, std::uint32_t imageBytes);

// ---- Decoding (noexcept except where a text is allocated) ----

// Checks magic, version and type, and the length against what the type allows.
DecodeError DecodeHeader(std::span<const std::uint8_t> bytes, Header& header) noexcept;
DecodeError DecodeReady(std::span<const std::uint8_t> payload, std::uint32_t& pointerBits) noexcept;
DecodeError DecodeListModules(std::span<const std::uint8_t> payload, std::uint32_t& processId) noexcept;
DecodeError DecodeReadImage(std::span<const std::uint8_t> payload, ReadImageRequest& request) noexcept;
// Fills `modules` only when the whole list is valid. May throw std::bad_alloc.
DecodeError DecodeModuleList(std::span<const std::uint8_t> payload, Status& status, std::vector<RemoteModule>& modules);
// The status at the start of an Image payload. `imageBytes` is what follows
// it; a success must carry exactly the `requested` size, a failure nothing.
DecodeError DecodeImageStatus(std::span<const std::uint8_t> statusBytes, std::uint32_t imageBytes,
                              std::uint32_t requested, Status& status) noexcept;

}  // namespace zqcompanion
