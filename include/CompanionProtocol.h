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
// companion include it. Decoding never reads past the bytes it is given and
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

// Fixed-size payloads, and the largest payload a type may carry.
inline constexpr std::uint32_t kReadyLength = 4;
inline constexpr std::uint32_t kListModulesLength = 4;
inline constexpr std::uint32_t kReadImageLength = 16;
inline constexpr std::uint32_t kImageStatusLength = 4;

inline std::uint32_t MaxPayload(MessageType type) noexcept {
  switch (type) {
    case MessageType::Ready:
      return kReadyLength;
    case MessageType::ListModules:
      return kListModulesLength;
    case MessageType::ModuleList:
      return kMaxModuleListBytes;
    case MessageType::ReadImage:
      return kReadImageLength;
    case MessageType::Image:
      return kImageStatusLength + kMaxImageBytes;
    case MessageType::Quit:
      return 0;
  }
  return 0;
}

namespace detail {

inline void Put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}
inline void Put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}
inline void Put64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  Put32(out, static_cast<std::uint32_t>(value));
  Put32(out, static_cast<std::uint32_t>(value >> 32));
}
// A count of UTF-16 code units, then the units.
inline void PutText(std::vector<std::uint8_t>& out, const std::wstring& text) {
  Put32(out, static_cast<std::uint32_t>(text.size()));
  for (wchar_t unit : text) Put16(out, static_cast<std::uint16_t>(unit));
}

// Reads little-endian fields from a span; every read checks what is left.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}
  std::size_t Left() const noexcept { return bytes_.size() - offset_; }
  bool Get16(std::uint16_t& value) noexcept {
    if (Left() < 2) return false;
    value = static_cast<std::uint16_t>(bytes_[offset_] | bytes_[offset_ + 1] << 8);
    offset_ += 2;
    return true;
  }
  bool Get32(std::uint32_t& value) noexcept {
    if (Left() < 4) return false;
    value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | bytes_[offset_ + static_cast<std::size_t>(i)];
    offset_ += 4;
    return true;
  }
  bool Get64(std::uint64_t& value) noexcept {
    std::uint32_t low = 0, high = 0;
    if (Left() < 8 || !Get32(low) || !Get32(high)) return false;
    value = static_cast<std::uint64_t>(high) << 32 | low;
    return true;
  }
  // `units` UTF-16 code units into `text`; may throw std::bad_alloc.
  bool GetText(std::uint32_t units, std::wstring& text) {
    if (Left() / 2 < units) return false;
    text.resize(units);
    for (std::uint32_t i = 0; i < units; ++i) {
      std::uint16_t unit = 0;
      Get16(unit);
      text[i] = static_cast<wchar_t>(unit);
    }
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;
};

inline bool KnownStatus(std::uint32_t status) noexcept {
  return status <= static_cast<std::uint32_t>(Status::TooLarge);
}

}  // namespace detail

// ---- Encoding (may throw std::bad_alloc; the plug-in calls it inside try) ----

inline void AppendHeader(std::vector<std::uint8_t>& out, MessageType type, std::uint32_t length) {
  detail::Put32(out, kMagic);
  detail::Put16(out, kVersion);
  detail::Put16(out, static_cast<std::uint16_t>(type));
  detail::Put32(out, length);
}

inline std::vector<std::uint8_t> EncodeReady(std::uint32_t pointerBits) {
  std::vector<std::uint8_t> out;
  AppendHeader(out, MessageType::Ready, kReadyLength);
  detail::Put32(out, pointerBits);
  return out;
}

inline std::vector<std::uint8_t> EncodeListModules(std::uint32_t processId) {
  std::vector<std::uint8_t> out;
  AppendHeader(out, MessageType::ListModules, kListModulesLength);
  detail::Put32(out, processId);
  return out;
}

inline std::vector<std::uint8_t> EncodeReadImage(const ReadImageRequest& request) {
  std::vector<std::uint8_t> out;
  AppendHeader(out, MessageType::ReadImage, kReadImageLength);
  detail::Put32(out, request.processId);
  detail::Put64(out, request.base);
  detail::Put32(out, request.size);
  return out;
}

inline std::vector<std::uint8_t> EncodeQuit() {
  std::vector<std::uint8_t> out;
  AppendHeader(out, MessageType::Quit, 0);
  return out;
}

// A module list that breaks a limit is not encoded: the result is empty, and
// the companion answers TooLarge instead.
inline std::vector<std::uint8_t> EncodeModuleList(Status status, const std::vector<RemoteModule>& modules) {
  std::vector<std::uint8_t> payload;
  const std::vector<RemoteModule> none;
  const auto& listed = status == Status::Ok ? modules : none;
  if (listed.size() > kMaxModules) return {};
  detail::Put32(payload, static_cast<std::uint32_t>(status));
  detail::Put32(payload, static_cast<std::uint32_t>(listed.size()));
  for (const auto& module : listed) {
    if (module.file.size() > kMaxPathUnits || module.loaderPath.size() > kMaxPathUnits) return {};
    if ((module.file.empty() && module.loaderPath.empty()) || module.base + module.extent < module.base) return {};
    detail::Put64(payload, module.base);
    detail::Put64(payload, module.extent);
    detail::Put32(payload, module.loaderSize);
    detail::PutText(payload, module.file);
    detail::PutText(payload, module.loaderPath);
    if (payload.size() > kMaxModuleListBytes) return {};
  }
  std::vector<std::uint8_t> out;
  AppendHeader(out, MessageType::ModuleList, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Header and status of an Image reply; the `imageBytes` bytes follow it.
inline std::vector<std::uint8_t> EncodeImageHead(Status status, std::uint32_t imageBytes) {
  std::vector<std::uint8_t> out;
  AppendHeader(out, MessageType::Image, kImageStatusLength + imageBytes);
  detail::Put32(out, static_cast<std::uint32_t>(status));
  return out;
}

// ---- Decoding (noexcept except where a text is allocated) ----

// Checks magic, version and type, and the length against what the type allows.
inline DecodeError DecodeHeader(std::span<const std::uint8_t> bytes, Header& header) noexcept {
  detail::Reader reader(bytes);
  std::uint32_t magic = 0, length = 0;
  std::uint16_t version = 0, type = 0;
  if (!reader.Get32(magic) || !reader.Get16(version) || !reader.Get16(type) || !reader.Get32(length)) {
    return DecodeError::Truncated;
  }
  if (magic != kMagic) return DecodeError::BadMagic;
  if (version != kVersion) return DecodeError::BadVersion;
  if (type < static_cast<std::uint16_t>(MessageType::Ready) || type > static_cast<std::uint16_t>(MessageType::Quit)) {
    return DecodeError::UnknownType;
  }
  const auto messageType = static_cast<MessageType>(type);
  const bool fixedSize = messageType == MessageType::Ready || messageType == MessageType::ListModules ||
                         messageType == MessageType::ReadImage || messageType == MessageType::Quit;
  const std::uint32_t limit = MaxPayload(messageType);
  if (length > limit || (fixedSize && length != limit)) return DecodeError::BadLength;
  if (messageType == MessageType::Image && length < kImageStatusLength) return DecodeError::BadLength;
  if (messageType == MessageType::ModuleList && length < 8) return DecodeError::BadLength;
  header.type = messageType;
  header.length = length;
  return DecodeError::None;
}

inline DecodeError DecodeReady(std::span<const std::uint8_t> payload, std::uint32_t& pointerBits) noexcept {
  detail::Reader reader(payload);
  if (!reader.Get32(pointerBits)) return DecodeError::Truncated;
  return reader.Left() == 0 ? DecodeError::None : DecodeError::TrailingBytes;
}

inline DecodeError DecodeListModules(std::span<const std::uint8_t> payload, std::uint32_t& processId) noexcept {
  detail::Reader reader(payload);
  if (!reader.Get32(processId)) return DecodeError::Truncated;
  return reader.Left() == 0 ? DecodeError::None : DecodeError::TrailingBytes;
}

inline DecodeError DecodeReadImage(std::span<const std::uint8_t> payload, ReadImageRequest& request) noexcept {
  detail::Reader reader(payload);
  ReadImageRequest decoded;
  if (!reader.Get32(decoded.processId) || !reader.Get64(decoded.base) || !reader.Get32(decoded.size)) {
    return DecodeError::Truncated;
  }
  if (reader.Left() != 0) return DecodeError::TrailingBytes;
  if (decoded.size > kMaxImageBytes || decoded.base + decoded.size < decoded.base) return DecodeError::BadImageSize;
  request = decoded;
  return DecodeError::None;
}

// Fills `modules` only when the whole list is valid. May throw std::bad_alloc.
inline DecodeError DecodeModuleList(std::span<const std::uint8_t> payload, Status& status,
                                    std::vector<RemoteModule>& modules) {
  detail::Reader reader(payload);
  std::uint32_t rawStatus = 0, count = 0;
  if (!reader.Get32(rawStatus) || !reader.Get32(count)) return DecodeError::Truncated;
  if (!detail::KnownStatus(rawStatus)) return DecodeError::BadStatus;
  if (rawStatus != static_cast<std::uint32_t>(Status::Ok) && count != 0) return DecodeError::BadStatus;
  if (count > kMaxModules) return DecodeError::TooManyModules;
  // Each entry takes at least kMinEntryBytes: a count the payload cannot hold
  // is refused before anything is reserved for it.
  constexpr std::size_t kMinEntryBytes = 8 + 8 + 4 + 4 + 4;
  if (reader.Left() / kMinEntryBytes < count) return DecodeError::Truncated;
  std::vector<RemoteModule> decoded;
  decoded.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    RemoteModule module;
    std::uint32_t fileUnits = 0, loaderUnits = 0;
    if (!reader.Get64(module.base) || !reader.Get64(module.extent) || !reader.Get32(module.loaderSize) ||
        !reader.Get32(fileUnits)) {
      return DecodeError::Truncated;
    }
    if (module.base + module.extent < module.base) return DecodeError::BadImageSize;
    if (fileUnits > kMaxPathUnits) return DecodeError::BadPath;
    if (!reader.GetText(fileUnits, module.file) || !reader.Get32(loaderUnits)) return DecodeError::Truncated;
    if (loaderUnits > kMaxPathUnits || (fileUnits == 0 && loaderUnits == 0)) return DecodeError::BadPath;
    if (!reader.GetText(loaderUnits, module.loaderPath)) return DecodeError::Truncated;
    decoded.push_back(std::move(module));
  }
  if (reader.Left() != 0) return DecodeError::TrailingBytes;
  status = static_cast<Status>(rawStatus);
  modules = std::move(decoded);
  return DecodeError::None;
}

// The status at the start of an Image payload. `imageBytes` is what follows
// it; a success must carry exactly the `requested` size, a failure nothing.
inline DecodeError DecodeImageStatus(std::span<const std::uint8_t> statusBytes, std::uint32_t imageBytes,
                                     std::uint32_t requested, Status& status) noexcept {
  detail::Reader reader(statusBytes);
  std::uint32_t rawStatus = 0;
  if (!reader.Get32(rawStatus)) return DecodeError::Truncated;
  if (reader.Left() != 0) return DecodeError::TrailingBytes;
  if (!detail::KnownStatus(rawStatus)) return DecodeError::BadStatus;
  const bool ok = rawStatus == static_cast<std::uint32_t>(Status::Ok);
  if (ok ? imageBytes != requested : imageBytes != 0) return DecodeError::BadLength;
  status = static_cast<Status>(rawStatus);
  return DecodeError::None;
}

}  // namespace zqcompanion
