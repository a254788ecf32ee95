// The messages of version 3: the region list of one process and the read of
// one of its extents.
#include "Wire.h"

namespace zqcompanion {

using namespace wire;

namespace {

// Kind, allocation base, base, size, protection, file units.
constexpr std::size_t kMinExtentBytes = 4 + 8 + 8 + 8 + 4 + 4;
// Each piece is an offset and a size, two 32-bit fields.
constexpr std::size_t kPieceBytes = 8;

// Any raw kind other than these two is refused on the wire.
bool KnownKind(std::uint32_t kind) noexcept {
  return kind == static_cast<std::uint32_t>(ExtentKind::HiddenImage) ||
         kind == static_cast<std::uint32_t>(ExtentKind::ExecutableMemory);
}

// What the decoder asks of each extent, so that the encoder never writes one
// it would refuse: a known kind, a size the read can carry, inside its
// allocation, after the one before it, and a file for hidden images only.
bool ValidExtent(const RemoteExtent& extent, std::uint64_t previousEnd) noexcept {
  // A size of zero is refused as well as any size above kMaxImageBytes.
  if (!KnownKind(static_cast<std::uint32_t>(extent.kind)) || extent.size == 0 || extent.size > kMaxImageBytes) {
    return false;
  }
  // The first test catches base plus size wrapping past 2^64; the last keeps extents in rising
  // order without overlap, though one may begin exactly where the one before ends.
  if (extent.base + extent.size < extent.base || extent.allocationBase > extent.base || extent.base < previousEnd) {
    return false;
  }
  return extent.kind == ExtentKind::HiddenImage || extent.file.empty();
}

// Fixed order that GetCounts reads back field for field: end, queries, a region count and byte
// count for each of the kRegionKinds kinds, the over-cap figures, then capHit as 0 or 1.
void PutCounts(std::vector<std::uint8_t>& out, const RegionListing& listing) {
  Put32(out, static_cast<std::uint32_t>(listing.end));
  Put32(out, listing.queries);
  for (std::size_t kind = 0; kind < kRegionKinds; ++kind) {
    Put32(out, listing.regions[kind]);
    Put64(out, listing.bytes[kind]);
  }
  Put32(out, listing.extentsOverCap);
  Put64(out, listing.bytesOverCap);
  Put32(out, listing.capHit ? 1 : 0);
}

// Writes into listing as it goes, so on failure the listing may hold part of the counts;
// DecodeRegionList passes a scratch listing.
DecodeError GetCounts(Reader& reader, RegionListing& listing) noexcept {
  std::uint32_t end = 0, capHit = 0;
  if (!reader.Get32(end) || !reader.Get32(listing.queries)) return DecodeError::Truncated;
  for (std::size_t kind = 0; kind < kRegionKinds; ++kind) {
    if (!reader.Get32(listing.regions[kind]) || !reader.Get64(listing.bytes[kind])) return DecodeError::Truncated;
  }
  if (!reader.Get32(listing.extentsOverCap) || !reader.Get64(listing.bytesOverCap) || !reader.Get32(capHit)) {
    return DecodeError::Truncated;
  }
  // end is accepted only up to TooManyRegions's value and capHit only as 0 or 1, so the casts
  // below land on values the encoder can write.
  if (end > static_cast<std::uint32_t>(WalkEnd::TooManyRegions) || capHit > 1) return DecodeError::BadExtent;
  listing.end = static_cast<WalkEnd>(end);
  listing.capHit = capHit == 1;
  return DecodeError::None;
}

// All fields and the path are read before any is judged; the errors then rank as truncation, path
// length, kind, size, and last the ValidExtent rules.
DecodeError GetExtent(Reader& reader, std::uint64_t previousEnd, RemoteExtent& extent) {
  std::uint32_t kind = 0, units = 0;
  if (!reader.Get32(kind) || !reader.Get64(extent.allocationBase) || !reader.Get64(extent.base) ||
      !reader.Get64(extent.size) || !reader.Get32(extent.protection) || !reader.Get32(units)) {
    return DecodeError::Truncated;
  }
  // Checked before GetText, so the string's resize is bounded by kMaxPathUnits.
  if (units > kMaxPathUnits) return DecodeError::BadPath;
  if (!reader.GetText(units, extent.file)) return DecodeError::Truncated;
  if (!KnownKind(kind)) return DecodeError::BadExtent;
  extent.kind = static_cast<ExtentKind>(kind);
  // Size and wrap problems get their own error here, ahead of the ValidExtent checks that repeat
  // them.
  if (extent.size > kMaxImageBytes || extent.base + extent.size < extent.base) return DecodeError::BadImageSize;
  return ValidExtent(extent, previousEnd) ? DecodeError::None : DecodeError::BadExtent;
}

}  // namespace

std::vector<std::uint8_t> EncodeListRegions(std::uint32_t processId) {
  std::vector<std::uint8_t> out;
  AppendHeader(out, MessageType::ListRegions, kListModulesLength);
  Put32(out, processId);
  return out;
}

// The size field is 32 bits, so one read asks for at most 2^32 - 1 bytes.
std::vector<std::uint8_t> EncodeReadRegion(const ReadRequest& request) {
  std::vector<std::uint8_t> out;
  AppendHeader(out, MessageType::ReadRegion, kReadImageLength);
  Put32(out, request.processId);
  Put64(out, request.base);
  Put32(out, request.size);
  return out;
}

// A listing that breaks any limit the decoder checks makes this return an empty vector instead of
// a message, even when part of the payload is already built.
std::vector<std::uint8_t> EncodeRegionList(Status status, const RegionListing& listing) {
  std::vector<std::uint8_t> payload;
  Put32(payload, static_cast<std::uint32_t>(status));
  // A status other than Ok sends the status alone, the shape DecodeRegionList requires.
  if (status == Status::Ok) {
    if (listing.extents.size() > kMaxExtents) return {};
    PutCounts(payload, listing);
    Put32(payload, static_cast<std::uint32_t>(listing.extents.size()));
    // total sums extent sizes against kMaxRegionBytes; previousEnd carries each extent's end into
    // the next check, so an extent at 0x1000 of size 0x2000 lets the next begin at 0x3000 or
    // later.
    std::uint64_t previousEnd = 0, total = 0;
    for (const RemoteExtent& extent : listing.extents) {
      total += extent.size;
      if (!ValidExtent(extent, previousEnd) || extent.file.size() > kMaxPathUnits || total > kMaxRegionBytes) return {};
      previousEnd = extent.base + extent.size;
      Put32(payload, static_cast<std::uint32_t>(extent.kind));
      Put64(payload, extent.allocationBase);
      Put64(payload, extent.base);
      Put64(payload, extent.size);
      Put32(payload, extent.protection);
      PutText(payload, extent.file);
      // Checked after each extent, so building stops at the first extent that takes the payload
      // past kMaxRegionListBytes.
      if (payload.size() > kMaxRegionListBytes) return {};
    }
  }
  std::vector<std::uint8_t> out;
  AppendHeader(out, MessageType::RegionList, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Builds only the head of a RegionRead reply: header, status, piece count and pieces; the header's
// length also counts extentBytes of data that the returned vector does not hold.
std::vector<std::uint8_t> EncodeRegionReadHead(Status status, std::span<const Piece> pieces,
                                               std::uint32_t extentBytes) {
  const bool ok = status == Status::Ok;
  // A failed read carries no pieces and no data, the shape DecodeRegionReadHead demands for any
  // status other than Ok.
  if (!ok) {
    pieces = {};
    extentBytes = 0;
  }
  if (pieces.size() > kMaxPieces || extentBytes > kMaxImageBytes) return {};
  // Two pieces and 4096 bytes, for example, give kRegionReadHeadLength + 16 + 4096.
  const auto length = static_cast<std::uint32_t>(kRegionReadHeadLength + kPieceBytes * pieces.size() + extentBytes);
  std::vector<std::uint8_t> out;
  AppendHeader(out, MessageType::RegionRead, length);
  Put32(out, static_cast<std::uint32_t>(status));
  Put32(out, static_cast<std::uint32_t>(pieces.size()));
  for (const Piece& piece : pieces) {
    Put32(out, piece.offset);
    Put32(out, piece.size);
  }
  return out;
}

// status and listing are written only on success; every early return leaves the caller's values as
// they were.
DecodeError DecodeRegionList(std::span<const std::uint8_t> payload, Status& status, RegionListing& listing) {
  Reader reader(payload);
  std::uint32_t rawStatus = 0;
  if (!reader.Get32(rawStatus)) return DecodeError::Truncated;
  if (!KnownStatus(rawStatus)) return DecodeError::BadStatus;
  RegionListing decoded;
  if (rawStatus != static_cast<std::uint32_t>(Status::Ok)) {
    // A reply that is not Ok must end right after its status, and the listing handed back is
    // empty.
    if (reader.Left() != 0) return DecodeError::BadStatus;
    status = static_cast<Status>(rawStatus);
    listing = std::move(decoded);
    return DecodeError::None;
  }
  std::uint32_t count = 0;
  if (const DecodeError error = GetCounts(reader, decoded); error != DecodeError::None) return error;
  if (!reader.Get32(count)) return DecodeError::Truncated;
  if (count > kMaxExtents) return DecodeError::TooManyExtents;
  // A count the payload cannot hold is refused before anything is reserved.
  if (reader.Left() / kMinExtentBytes < count) return DecodeError::Truncated;
  decoded.extents.reserve(count);
  std::uint64_t previousEnd = 0, total = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    RemoteExtent extent;
    if (const DecodeError error = GetExtent(reader, previousEnd, extent); error != DecodeError::None) return error;
    total += extent.size;
    // Checked per extent, so a list whose sizes add past kMaxRegionBytes fails at the extent that
    // crosses it.
    if (total > kMaxRegionBytes) return DecodeError::BadExtent;
    previousEnd = extent.base + extent.size;
    decoded.extents.push_back(std::move(extent));
  }
  if (reader.Left() != 0) return DecodeError::TrailingBytes;
  status = Status::Ok;
  listing = std::move(decoded);
  return DecodeError::None;
}

DecodeError DecodeRegionReadHead(std::span<const std::uint8_t> head, std::uint32_t payloadLength,
                                 std::uint32_t requested, Status& status, std::uint32_t& pieceCount) noexcept {
  Reader reader(head);
  std::uint32_t rawStatus = 0, count = 0;
  if (!reader.Get32(rawStatus) || !reader.Get32(count)) return DecodeError::Truncated;
  // The head must be exactly the status and the count.
  if (reader.Left() != 0) return DecodeError::TrailingBytes;
  if (!KnownStatus(rawStatus)) return DecodeError::BadStatus;
  const bool ok = rawStatus == static_cast<std::uint32_t>(Status::Ok);
  if (!ok && (count != 0 || payloadLength != kRegionReadHeadLength)) return DecodeError::BadStatus;
  // An Ok reply must name at least one piece.
  if (ok && (count == 0 || count > kMaxPieces)) return DecodeError::BadPieces;
  // Worked in 64 bits so count times kPieceBytes plus requested cannot wrap; an Ok reply must
  // carry exactly the requested byte count after its pieces.
  const std::uint64_t expected = ok ? kRegionReadHeadLength + kPieceBytes * std::uint64_t{count} + requested
                                    : std::uint64_t{kRegionReadHeadLength};
  if (payloadLength != expected) return DecodeError::BadLength;
  status = static_cast<Status>(rawStatus);
  pieceCount = count;
  return DecodeError::None;
}

// Pieces must be non-empty, in rising order, at least one byte apart and end within requested:
// with requested 8, (0,4) then (6,2) passes, but (0,4) then (4,4) fails because the second starts
// where the first ends.
DecodeError DecodePieces(std::span<const std::uint8_t> bytes, std::uint32_t requested, std::vector<Piece>& pieces) {
  if (bytes.size() % kPieceBytes != 0) return DecodeError::Truncated;
  if (bytes.size() / kPieceBytes > kMaxPieces) return DecodeError::BadPieces;
  Reader reader(bytes);
  std::vector<Piece> decoded(bytes.size() / kPieceBytes);
  std::uint64_t previousEnd = 0;
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    Piece& piece = decoded[i];
    // These reads cannot fail, since the span was checked to hold a whole number of pieces.
    reader.Get32(piece.offset);
    reader.Get32(piece.size);
    // end is 64-bit, so offset plus size cannot wrap.
    const std::uint64_t end = std::uint64_t{piece.offset} + piece.size;
    // Apart: two pieces that touch would be one run of the read.
    const bool apart = i == 0 ? true : piece.offset > previousEnd;
    if (piece.size == 0 || !apart || end > requested) return DecodeError::BadPieces;
    previousEnd = end;
  }
  // pieces is replaced only when every piece passes.
  pieces = std::move(decoded);
  return DecodeError::None;
}

}  // namespace zqcompanion
