/*
 * Builds and checks the messages of the companion protocol. Each message is a 12-byte header
 * (32-bit magic, 16-bit version, 16-bit type, 32-bit payload length) followed by its payload. A
 * receiver first passes the header to DecodeHeader, which bounds the length by MaxPayload and
 * MinPayload for the type. It then hands exactly that many payload bytes to the decoder for the
 * type. The ReadImage, ModuleList and image-status decoders change their outputs only when they
 * return DecodeError::None.
 */
#include "Wire.h"

namespace zqcompanion {

using namespace wire;

// For Image and RegionRead the limit is the fixed head plus the largest image, and RegionRead also
// allows 8 bytes for each of up to kMaxPieces pieces. Region requests share the lengths of the
// module and image requests.
std::uint32_t MaxPayload(MessageType type) noexcept {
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
    case MessageType::ListRegions:
      return kListModulesLength;
    case MessageType::RegionList:
      return kMaxRegionListBytes;
    case MessageType::ReadRegion:
      return kReadImageLength;
    case MessageType::RegionRead:
      return kRegionReadHeadLength + 8 * kMaxPieces + kMaxImageBytes;
  }
  // A value that no case names gets 0, so it could carry only an empty payload.
  return 0;
}

// The header is 4 + 2 + 2 + 4 = 12 bytes. EncodeReady passes no version, so the declared default
// applies.
void AppendHeader(std::vector<std::uint8_t>& out, MessageType type, std::uint32_t length, std::uint16_t version) {
  Put32(out, kMagic);
  Put16(out, version);
  Put16(out, static_cast<std::uint16_t>(type));
  Put32(out, length);
}

std::vector<std::uint8_t> EncodeReady(std::uint32_t pointerBits) {
  std::vector<std::uint8_t> out;
  AppendHeader(out, MessageType::Ready, kReadyLength);
  Put32(out, pointerBits);
  return out;
}

std::vector<std::uint8_t> EncodeListModules(std::uint32_t processId, std::uint16_t version) {
  std::vector<std::uint8_t> out;
  AppendHeader(out, MessageType::ListModules, kListModulesLength, version);
  Put32(out, processId);
  return out;
}

std::vector<std::uint8_t> EncodeReadImage(const ReadRequest& request, std::uint16_t version) {
  std::vector<std::uint8_t> out;
  AppendHeader(out, MessageType::ReadImage, kReadImageLength, version);
  Put32(out, request.processId);
  Put64(out, request.base);
  Put32(out, request.size);
  return out;
}

std::vector<std::uint8_t> EncodeQuit(std::uint16_t version) {
  std::vector<std::uint8_t> out;
  AppendHeader(out, MessageType::Quit, 0, version);
  return out;
}

// When the status is not Ok, no modules are written and the count is 0, as DecodeModuleList
// demands. An empty result means the list was refused, so callers must check for it.
std::vector<std::uint8_t> EncodeModuleList(Status status, const std::vector<RemoteModule>& modules,
                                           std::uint16_t version) {
  std::vector<std::uint8_t> payload;
  const std::vector<RemoteModule> none;
  const auto& listed = status == Status::Ok ? modules : none;
  if (listed.size() > kMaxModules) return {};
  Put32(payload, static_cast<std::uint32_t>(status));
  Put32(payload, static_cast<std::uint32_t>(listed.size()));
  for (const auto& module : listed) {
    if (module.file.size() > kMaxPathUnits || module.loaderPath.size() > kMaxPathUnits) return {};
    // This mirrors the decoder: at least one name is needed, and the range must not wrap. For
    // example, base 0xFFFFFFFFFFFFF000 with extent 0x2000 wraps below base.
    if ((module.file.empty() && module.loaderPath.empty()) || module.base + module.extent < module.base) return {};
    Put64(payload, module.base);
    Put64(payload, module.extent);
    Put32(payload, module.loaderSize);
    PutText(payload, module.file);
    PutText(payload, module.loaderPath);
    // This is checked after every entry, so the length in the header never exceeds what
    // DecodeHeader admits.
    if (payload.size() > kMaxModuleListBytes) return {};
  }
  std::vector<std::uint8_t> out;
  AppendHeader(out, MessageType::ModuleList, static_cast<std::uint32_t>(payload.size()), version);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Only the status is written, but the length also counts the image bytes, which the sender must
// append itself. For example, 4096 image bytes give a length of kImageStatusLength + 4096.
std::vector<std::uint8_t> EncodeImageHead(Status status, std::uint32_t imageBytes, std::uint16_t version) {
  std::vector<std::uint8_t> out;
  AppendHeader(out, MessageType::Image, kImageStatusLength + imageBytes, version);
  Put32(out, static_cast<std::uint32_t>(status));
  return out;
}

namespace {

// The last type `version` defines.
MessageType LastType(std::uint16_t version) noexcept {
  // Under versions without regions, the region types decode as UnknownType.
  return HasRegions(version) ? MessageType::RegionRead : MessageType::Quit;
}

// These types must carry exactly MaxPayload bytes, so Quit must carry 0.
bool IsFixedSize(MessageType type) noexcept {
  switch (type) {
    case MessageType::Ready:
    case MessageType::ListModules:
    case MessageType::ReadImage:
    case MessageType::Quit:
    case MessageType::ListRegions:
    case MessageType::ReadRegion:
      return true;
    default:
      return false;
  }
}

// The shortest payload a type of variable length may carry: its status and count.
std::uint32_t MinPayload(MessageType type) noexcept {
  // For the fixed-size types, the default of 0 does no harm, since their length has already had to
  // equal the maximum.
  switch (type) {
    case MessageType::Image:
      return kImageStatusLength;
    case MessageType::ModuleList:
      return 8;
    case MessageType::RegionList:
      return 4;
    case MessageType::RegionRead:
      return kRegionReadHeadLength;
    default:
      return 0;
  }
}

}  // namespace

// The checks run in this order: truncation, magic, version range, type range, then length.
// `header` is written only on success.
DecodeError DecodeHeader(std::span<const std::uint8_t> bytes, Header& header) noexcept {
  Reader reader(bytes);
  std::uint32_t magic = 0, length = 0;
  std::uint16_t version = 0, type = 0;
  if (!reader.Get32(magic) || !reader.Get16(version) || !reader.Get16(type) || !reader.Get32(length)) {
    return DecodeError::Truncated;
  }
  if (magic != kMagic) return DecodeError::BadMagic;
  if (version < kOldestVersion || version > kVersion) return DecodeError::BadVersion;
  if (type < static_cast<std::uint16_t>(MessageType::Ready) || type > static_cast<std::uint16_t>(LastType(version))) {
    return DecodeError::UnknownType;
  }
  const auto messageType = static_cast<MessageType>(type);
  const std::uint32_t limit = MaxPayload(messageType);
  if (length > limit || (IsFixedSize(messageType) && length != limit)) return DecodeError::BadLength;
  if (length < MinPayload(messageType)) return DecodeError::BadLength;
  header.version = version;
  header.type = messageType;
  header.length = length;
  return DecodeError::None;
}

// `pointerBits` is already stored when trailing bytes turn the result into TrailingBytes.
DecodeError DecodeReady(std::span<const std::uint8_t> payload, std::uint32_t& pointerBits) noexcept {
  Reader reader(payload);
  if (!reader.Get32(pointerBits)) return DecodeError::Truncated;
  return reader.Left() == 0 ? DecodeError::None : DecodeError::TrailingBytes;
}

DecodeError DecodeListModules(std::span<const std::uint8_t> payload, std::uint32_t& processId) noexcept {
  Reader reader(payload);
  if (!reader.Get32(processId)) return DecodeError::Truncated;
  return reader.Left() == 0 ? DecodeError::None : DecodeError::TrailingBytes;
}

DecodeError DecodeListRegions(std::span<const std::uint8_t> payload, std::uint32_t& processId) noexcept {
  return DecodeListModules(payload, processId);
}

DecodeError DecodeReadRegion(std::span<const std::uint8_t> payload, ReadRequest& request) noexcept {
  return DecodeReadImage(payload, request);
}

// Decodes into a local copy so that `request` is left as it was on any error. For example, base
// 0xFFFFFFFFFFFFF000 with size 0x1000 wraps to 0 and is refused as BadImageSize.
DecodeError DecodeReadImage(std::span<const std::uint8_t> payload, ReadRequest& request) noexcept {
  Reader reader(payload);
  ReadRequest decoded;
  if (!reader.Get32(decoded.processId) || !reader.Get64(decoded.base) || !reader.Get32(decoded.size)) {
    return DecodeError::Truncated;
  }
  if (reader.Left() != 0) return DecodeError::TrailingBytes;
  if (decoded.size > kMaxImageBytes || decoded.base + decoded.size < decoded.base) return DecodeError::BadImageSize;
  request = decoded;
  return DecodeError::None;
}

DecodeError DecodeModuleList(std::span<const std::uint8_t> payload, Status& status,
                             std::vector<RemoteModule>& modules) {
  Reader reader(payload);
  std::uint32_t rawStatus = 0, count = 0;
  if (!reader.Get32(rawStatus) || !reader.Get32(count)) return DecodeError::Truncated;
  if (!KnownStatus(rawStatus)) return DecodeError::BadStatus;
  // Any status other than Ok must come with a count of 0.
  if (rawStatus != static_cast<std::uint32_t>(Status::Ok) && count != 0) return DecodeError::BadStatus;
  if (count > kMaxModules) return DecodeError::TooManyModules;
  // Each entry takes at least kMinEntryBytes: a count the payload cannot hold
  // is refused before anything is reserved for it.
  constexpr std::size_t kMinEntryBytes = 8 + 8 + 4 + 4 + 4;
  // Each entry needs at least 28 bytes: base 8, extent 8, loaderSize 4 and two unit counts of 4.
  // Dividing avoids overflowing count * 28. For example, 100 bytes left allow 3 entries, so a
  // count of 4 is Truncated.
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
    // As in the encoder, a module with both names empty is refused.
    if (loaderUnits > kMaxPathUnits || (fileUnits == 0 && loaderUnits == 0)) return DecodeError::BadPath;
    if (!reader.GetText(loaderUnits, module.loaderPath)) return DecodeError::Truncated;
    decoded.push_back(std::move(module));
  }
  // `status` and `modules` are set only once every byte has been consumed without error.
  if (reader.Left() != 0) return DecodeError::TrailingBytes;
  status = static_cast<Status>(rawStatus);
  modules = std::move(decoded);
  return DecodeError::None;
}

// `statusBytes` must hold exactly the status. Under Ok, `imageBytes` must equal `requested`; under
// any other status it must be 0. For example, requesting 4096 and receiving Ok with 4000 gives
// BadLength.
DecodeError DecodeImageStatus(std::span<const std::uint8_t> statusBytes, std::uint32_t imageBytes,
                              std::uint32_t requested, Status& status) noexcept {
  Reader reader(statusBytes);
  std::uint32_t rawStatus = 0;
  if (!reader.Get32(rawStatus)) return DecodeError::Truncated;
  if (reader.Left() != 0) return DecodeError::TrailingBytes;
  if (!KnownStatus(rawStatus)) return DecodeError::BadStatus;
  const bool ok = rawStatus == static_cast<std::uint32_t>(Status::Ok);
  if (ok ? imageBytes != requested : imageBytes != 0) return DecodeError::BadLength;
  status = static_cast<Status>(rawStatus);
  return DecodeError::None;
}

}  // namespace zqcompanion
