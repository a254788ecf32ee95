// The companion protocol's codec: every message shape round-trips, and every
// malformed, truncated or oversized message is refused with its reason,
// without reading past the bytes given or reserving memory for counts the
// bytes cannot hold.
#include <CompanionProtocol.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

using namespace zqcompanion;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a twelve-byte message header by hand, each field little-endian (lowest byte first): four
// bytes of magic, two of version, two of type and four of payload length. For example, a length of
// 4 is written as 04 00 00 00. Because the bytes come straight from the arguments, a case can pair
// any magic, version or type with a length that no encoder would write.
Bytes HeaderBytes(std::uint32_t magic, std::uint16_t version, std::uint16_t type, std::uint32_t length) {
  Bytes out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(magic >> (8 * i)));
  out.push_back(static_cast<std::uint8_t>(version));
  out.push_back(static_cast<std::uint8_t>(version >> 8));
  out.push_back(static_cast<std::uint8_t>(type));
  out.push_back(static_cast<std::uint8_t>(type >> 8));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  return out;
}

// Appends `value` as four little-endian bytes, so 0x1000 becomes 00 10 00 00; Put64 writes the low
// half first and the high half second.
void Put32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void Put64(Bytes& out, std::uint64_t value) {
  Put32(out, static_cast<std::uint32_t>(value));
  Put32(out, static_cast<std::uint32_t>(value >> 32));
}

// A module-list payload written field by field, so that the tests can write
// what a correct encoder never would.
struct ListEntry {
  // Written as the entry's 8-byte base, followed by the 8-byte extent.
  std::uint64_t base;
  std::uint64_t extent;
  std::uint32_t units;  // units announced for the mapped file (the loader path has one unit)
  // How many units are actually written after the announced count. It can differ from `units`:
  // announcing 50 units but writing 4 leaves the entry short of its own claim, which the decoder
  // must report as Truncated.
  std::uint32_t unitsWritten;
  // Defaults to a one-unit loader path ("b"), so an entry with no file path still has a path
  // unless a case sets this to 0.
  std::uint32_t loaderUnits = 1;
};
// Layout per entry: 8 base, 8 extent, 4 loader size, 4 unit count, 2 bytes per file unit, 4 loader
// unit count, 2 bytes per loader unit. That gives 28 fixed bytes per entry after the 8 bytes of
// status and count, the same sums the random test checks. `count` is written as given and not as
// entries.size(), so a count can promise entries the payload never holds.
Bytes ListPayload(std::uint32_t status, std::uint32_t count, const std::vector<ListEntry>& entries) {
  Bytes out;
  Put32(out, status);
  Put32(out, count);
  for (const auto& entry : entries) {
    Put64(out, entry.base);
    Put64(out, entry.extent);
    Put32(out, 0x1000);  // the loader's size, whatever it says
    Put32(out, entry.units);
    // Each unit is one UTF-16 code unit, low byte first, so 'a' is written as 61 00.
    for (std::uint32_t i = 0; i < entry.unitsWritten; ++i) {
      out.push_back('a');
      out.push_back(0);
    }
    Put32(out, entry.loaderUnits);
    for (std::uint32_t i = 0; i < entry.loaderUnits; ++i) {
      out.push_back('b');
      out.push_back(0);
    }
  }
  return out;
}

// Takes its argument by value, so the caller's bytes are unchanged; the single zero byte after an
// otherwise valid payload must be refused as TrailingBytes.
Bytes WithByteAfter(Bytes bytes) {
  bytes.push_back(0);
  return bytes;
}

// Drops the first kHeaderSize bytes, so `message` must be at least a full header long; every call
// passes the output of an encoder.
Bytes Payload(const Bytes& message) { return Bytes(message.begin() + kHeaderSize, message.end()); }

struct HeaderCase {
  const char* name;
  Bytes bytes;
  DecodeError expected;
};

class HeaderDecodeTest : public testing::TestWithParam<HeaderCase> {};

// Gives the raw 16-bit value of a message type, so HeaderBytes can write known types and also
// their neighbours (0, one past RegionRead).
constexpr std::uint16_t T(MessageType type) { return static_cast<std::uint16_t>(type); }

// Each case breaks or just meets one rule of DecodeHeader. The magic and version must match, and
// version 2 is accepted only for the types it knows. The type must be known, and the length must
// fit the type: Ready exactly 4, Quit 0, ModuleList from 8 to kMaxModuleListBytes, Image from 4 to
// 4 + kMaxImageBytes. A read request of 12 bytes and a region read of 4 are too short, and a
// ListRegions of 5 or a ListModules of 8 is too long. Fewer than twelve bytes is Truncated before
// anything else is checked.
const HeaderCase kHeaderCases[] = {
    {"ready", HeaderBytes(kMagic, kVersion, T(MessageType::Ready), 4), DecodeError::None},
    {"quit", HeaderBytes(kMagic, kVersion, T(MessageType::Quit), 0), DecodeError::None},
    {"largest_list", HeaderBytes(kMagic, kVersion, T(MessageType::ModuleList), kMaxModuleListBytes), DecodeError::None},
    {"largest_image", HeaderBytes(kMagic, kVersion, T(MessageType::Image), 4 + kMaxImageBytes), DecodeError::None},
    {"eleven_bytes", Bytes(11, 0), DecodeError::Truncated},
    {"empty", Bytes(), DecodeError::Truncated},
    {"bad_magic", HeaderBytes(0x50435159, kVersion, T(MessageType::Ready), 4), DecodeError::BadMagic},
    {"garbage", Bytes(12, 0xA5), DecodeError::BadMagic},
    {"next_version", HeaderBytes(kMagic, kVersion + 1, T(MessageType::Ready), 4), DecodeError::BadVersion},
    {"type_zero", HeaderBytes(kMagic, kVersion, 0, 0), DecodeError::UnknownType},
    {"type_after_region_read", HeaderBytes(kMagic, kVersion, T(MessageType::RegionRead) + 1, 0),
     DecodeError::UnknownType},
    // An older companion speaks version 2, which has no regions.
    {"version_2_ready", HeaderBytes(kMagic, 2, T(MessageType::Ready), 4), DecodeError::None},
    {"version_2_list", HeaderBytes(kMagic, 2, T(MessageType::ModuleList), 8), DecodeError::None},
    {"version_2_regions", HeaderBytes(kMagic, 2, T(MessageType::ListRegions), 4), DecodeError::UnknownType},
    {"version_1", HeaderBytes(kMagic, 1, T(MessageType::Ready), 4), DecodeError::BadVersion},
    {"region_read_without_count", HeaderBytes(kMagic, kVersion, T(MessageType::RegionRead), 4), DecodeError::BadLength},
    {"region_list_request_long", HeaderBytes(kMagic, kVersion, T(MessageType::ListRegions), 5), DecodeError::BadLength},
    {"region_list_over_limit", HeaderBytes(kMagic, kVersion, T(MessageType::RegionList), kMaxRegionListBytes + 1),
     DecodeError::BadLength},
    {"ready_short", HeaderBytes(kMagic, kVersion, T(MessageType::Ready), 3), DecodeError::BadLength},
    {"ready_long", HeaderBytes(kMagic, kVersion, T(MessageType::Ready), 5), DecodeError::BadLength},
    {"quit_with_payload", HeaderBytes(kMagic, kVersion, T(MessageType::Quit), 1), DecodeError::BadLength},
    {"read_request_short", HeaderBytes(kMagic, kVersion, T(MessageType::ReadImage), 12), DecodeError::BadLength},
    {"list_request_long", HeaderBytes(kMagic, kVersion, T(MessageType::ListModules), 8), DecodeError::BadLength},
    {"list_over_limit", HeaderBytes(kMagic, kVersion, T(MessageType::ModuleList), kMaxModuleListBytes + 1),
     DecodeError::BadLength},
    {"list_without_count", HeaderBytes(kMagic, kVersion, T(MessageType::ModuleList), 4), DecodeError::BadLength},
    {"image_without_status", HeaderBytes(kMagic, kVersion, T(MessageType::Image), 3), DecodeError::BadLength},
    {"image_over_limit", HeaderBytes(kMagic, kVersion, T(MessageType::Image), 5 + kMaxImageBytes),
     DecodeError::BadLength},
    {"image_length_max", HeaderBytes(kMagic, kVersion, T(MessageType::Image), 0xFFFFFFFF), DecodeError::BadLength},
};

}  // namespace

// The length starts at a value no case writes, so a decoder that wrote part of the header before
// refusing it would be caught.
TEST_P(HeaderDecodeTest, RefusesWhatTheTypeCannotCarry) {
  Header header;
  header.length = 12345;
  EXPECT_EQ(DecodeHeader(GetParam().bytes, header), GetParam().expected);
  if (GetParam().expected != DecodeError::None) {
    EXPECT_EQ(header.length, 12345u) << "left untouched on failure";
  }
}

// Each case is reported under its own name; the names must stay letters, digits and underscores,
// as gtest requires of parameter names.
INSTANTIATE_TEST_SUITE_P(Cases, HeaderDecodeTest, testing::ValuesIn(kHeaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each encoder's output must pass DecodeHeader, and its payload must then decode back to the
// values it was built from.
TEST(CompanionProtocolTest, EveryMessageRoundTrips) {
  Header header;
  std::uint32_t value = 0;
  const Bytes ready = EncodeReady(64);
  ASSERT_EQ(DecodeHeader(ready, header), DecodeError::None);
  EXPECT_EQ(header.type, MessageType::Ready);
  ASSERT_EQ(DecodeReady(Payload(ready), value), DecodeError::None);
  EXPECT_EQ(value, 64u);

  const Bytes list = EncodeListModules(0xCAFE0042);
  ASSERT_EQ(DecodeHeader(list, header), DecodeError::None);
  EXPECT_EQ(header.type, MessageType::ListModules);
  ASSERT_EQ(DecodeListModules(Payload(list), value), DecodeError::None);
  EXPECT_EQ(value, 0xCAFE0042u);

  // A base above 4 GiB checks that all 64 bits of the address survive, and the 32-bit size field
  // travels beside it.
  const ReadRequest request{77, 0x7FF812340000ull, 0x123456};
  const Bytes read = EncodeReadImage(request);
  ASSERT_EQ(DecodeHeader(read, header), DecodeError::None);
  EXPECT_EQ(header.length, read.size() - kHeaderSize);
  ReadRequest decoded;
  ASSERT_EQ(DecodeReadImage(Payload(read), decoded), DecodeError::None);
  EXPECT_EQ(decoded.processId, 77u);
  EXPECT_EQ(decoded.base, request.base);
  EXPECT_EQ(decoded.size, request.size);

  ASSERT_EQ(DecodeHeader(EncodeQuit(), header), DecodeError::None);
  EXPECT_EQ(header.type, MessageType::Quit);
  EXPECT_EQ(header.length, 0u);

  // The header length 1004 is the 4-byte status plus the 1000 image bytes it announces.
  // DecodeImageStatus is given that byte count and the 1000 requested, which must match for Ok.
  const Bytes head = EncodeImageHead(Status::Ok, 1000);
  ASSERT_EQ(DecodeHeader(head, header), DecodeError::None);
  EXPECT_EQ(header.length, 1004u);
  // Starts as a status the message does not carry, so the assertion shows that the decoder wrote
  // it.
  Status status = Status::TooLarge;
  EXPECT_EQ(DecodeImageStatus(Payload(head), 1000, 1000, status), DecodeError::None);
  EXPECT_EQ(status, Status::Ok);
}

TEST(CompanionProtocolTest, ModuleListRoundTripsPathsAndAddressesAbove4GiB) {
  // The entries cover bases and extents above 32 bits, and a file path of exactly kMaxPathUnits.
  // They also include non-ASCII UTF-16 units, a loader size of 0xFFFFFFFF, an empty loader path,
  // and an empty file path with a loader path, so each field's edge is round-tripped.
  const std::vector<RemoteModule> modules = {
      {0x140000000ull, 0x9000, L"C:\\windows\\system32\\victim.exe", 0x9000, L"C:\\windows\\system32\\victim.exe"},
      {0x7FFFF0000000ull, 0x1000, std::wstring(kMaxPathUnits, L'x'), 0xFFFFFFFF, L"C:\\forged.dll"},
      {0x10000, 0x100000000ull, L"C:\\t\u00e9st\\\u75c5\u6bd2.dll", 1, L""},
      {0x20000, 0, L"", 0x1000, L"C:\\no-file.dll"},
  };
  const Bytes message = EncodeModuleList(Status::Ok, modules);
  Header header;
  ASSERT_EQ(DecodeHeader(message, header), DecodeError::None);
  ASSERT_EQ(header.length, message.size() - kHeaderSize);
  Status status = Status::TooLarge;
  std::vector<RemoteModule> decoded;
  ASSERT_EQ(DecodeModuleList(Payload(message), status, decoded), DecodeError::None);
  EXPECT_EQ(status, Status::Ok);
  ASSERT_EQ(decoded.size(), modules.size());
  for (std::size_t i = 0; i < modules.size(); ++i) {
    EXPECT_EQ(decoded[i].base, modules[i].base);
    EXPECT_EQ(decoded[i].extent, modules[i].extent);
    EXPECT_EQ(decoded[i].file, modules[i].file);
    EXPECT_EQ(decoded[i].loaderSize, modules[i].loaderSize);
    EXPECT_EQ(decoded[i].loaderPath, modules[i].loaderPath);
  }

  // A failure status carries no modules, whatever the list held.
  ASSERT_EQ(DecodeModuleList(Payload(EncodeModuleList(Status::ProcessGone, modules)), status, decoded),
            DecodeError::None);
  // A failure status empties `decoded` even though it held four modules from the first decode.
  EXPECT_EQ(status, Status::ProcessGone);
  EXPECT_TRUE(decoded.empty());
}

// Cuts the payload at every length from 0 to one byte short of whole. Each prefix must be
// Truncated, not some other error, and must leave the caller's vector exactly as it was.
TEST(CompanionProtocolTest, EveryCutOfAValidModuleListIsTruncated) {
  const Bytes payload =
      Payload(EncodeModuleList(Status::Ok, {{0x140000000ull, 0x9000, L"C:\\a.exe", 0x9000, L"C:\\a.exe"},
                                            {0x180000000ull, 0x2000, L"C:\\b.dll", 0x2000, L""}}));
  for (std::size_t cut = 0; cut < payload.size(); ++cut) {
    const Bytes part(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(cut));
    Status status = Status::Ok;
    // Pre-filled with one entry, so any partial append or clear before the failure is caught.
    std::vector<RemoteModule> decoded{{1, 1, L"kept", 1, L"kept"}};
    EXPECT_EQ(DecodeModuleList(part, status, decoded), DecodeError::Truncated) << "cut at " << cut;
    ASSERT_EQ(decoded.size(), 1u) << "the output is left alone on failure";
  }
}

namespace {

struct ListCase {
  const char* name;
  Bytes payload;
  DecodeError expected;
};

class ModuleListDecodeTest : public testing::TestWithParam<ListCase> {};

// The list cases show the order of checks. A count above kMaxModules, even near 4G, is refused as
// TooManyModules before any entry is read, so nothing is reserved for it. A count of 200 with no
// entries is within the limit and so is Truncated. A failure status must come with count 0, a
// module needs at least one path, each path must be at most kMaxPathUnits long, and base + extent
// must not pass 2^64. For example, 0xFFFFFFFFFFFFF000 + 0x2000 wraps and is refused as
// BadImageSize.
const ListCase kListCases[] = {
    {"empty_list", ListPayload(0, 0, {}), DecodeError::None},
    {"count_without_entries", ListPayload(0, 200, {}), DecodeError::Truncated},
    {"count_near_4g", ListPayload(0, 0xFFFFFFFF, {}), DecodeError::TooManyModules},
    {"count_over_limit", ListPayload(0, kMaxModules + 1, {}), DecodeError::TooManyModules},
    {"unknown_status", ListPayload(9, 0, {}), DecodeError::BadStatus},
    {"failure_with_modules", ListPayload(1, 1, {{0x1000, 0x1000, 3, 3}}), DecodeError::BadStatus},
    {"no_path_at_all", ListPayload(0, 1, {{0x1000, 0x1000, 0, 0, 0}}), DecodeError::BadPath},
    {"loader_path_only", ListPayload(0, 1, {{0x1000, 0, 0, 0}}), DecodeError::None},
    {"loader_path_over_limit", ListPayload(0, 1, {{0x1000, 0x1000, 3, 3, kMaxPathUnits + 1}}), DecodeError::BadPath},
    {"path_over_limit", ListPayload(0, 1, {{0x1000, 0x1000, kMaxPathUnits + 1, 4}}), DecodeError::BadPath},
    {"path_longer_than_payload", ListPayload(0, 1, {{0x1000, 0x1000, 50, 4}}), DecodeError::Truncated},
    {"range_wraps", ListPayload(0, 1, {{0xFFFFFFFFFFFFF000ull, 0x2000, 3, 3}}), DecodeError::BadImageSize},
    {"two_entries", ListPayload(0, 2, {{0x1000, 0x1000, 8, 8}, {0x3000, 0x10, 1, 1}}), DecodeError::None},
    {"fewer_entries_than_count", ListPayload(0, 3, {{0x1000, 0x1000, 8, 8}, {0x3000, 0x10, 1, 1}}),
     DecodeError::Truncated},
    {"trailing_bytes", WithByteAfter(ListPayload(0, 1, {{0x1000, 0x1000, 3, 3}})), DecodeError::TrailingBytes},
};

}  // namespace

// Only the error is checked here; the outputs on failure are covered by the cut test.
TEST_P(ModuleListDecodeTest, RefusesListsThatBreakALimit) {
  Status status = Status::TooLarge;
  std::vector<RemoteModule> decoded;
  EXPECT_EQ(DecodeModuleList(GetParam().payload, status, decoded), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ModuleListDecodeTest, testing::ValuesIn(kListCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CompanionProtocolTest, ReadRequestsAndImageStatusesAreChecked) {
  struct Case {
    Bytes payload;
    DecodeError expected;
  };
  // A read-image request payload: a 4-byte process id (5 here), an 8-byte base and a 4-byte size,
  // 16 bytes in all, plus one byte when `trailingByte` is set.
  auto request = [](std::uint64_t base, std::uint32_t size, bool trailingByte) {
    Bytes out;
    Put32(out, 5);
    Put64(out, base);
    Put32(out, size);
    if (trailingByte) out.push_back(0);
    return out;
  };
  // The size may not exceed kMaxImageBytes, and base + size may not wrap past 2^64. For example,
  // 0xFFFFFFFFFFFFFF00 + 0x1000 wraps, so it is BadImageSize. Fifteen bytes is one short of a
  // whole request.
  const Case requests[] = {
      {request(0x140000000ull, 0x1000, false), DecodeError::None},
      {request(0x140000000ull, kMaxImageBytes + 1, false), DecodeError::BadImageSize},
      {request(0xFFFFFFFFFFFFFF00ull, 0x1000, false), DecodeError::BadImageSize},
      {request(0x1000, 0x1000, true), DecodeError::TrailingBytes},
      {Bytes(15, 0), DecodeError::Truncated},
  };
  for (const auto& c : requests) {
    ReadRequest decoded;
    EXPECT_EQ(DecodeReadImage(c.payload, decoded), c.expected);
  }

  auto status = [](std::uint32_t value) {
    Bytes out;
    Put32(out, value);
    return out;
  };
  struct StatusCase {
    std::uint32_t status, imageBytes, requested;
    DecodeError expected;
  };
  // An Ok status needs the announced image bytes to equal the bytes requested, either way off by
  // one being BadLength. A failure status (3 here) must announce no bytes, and the unknown value 6
  // is BadStatus.
  const StatusCase statuses[] = {
      {0, 4096, 4096, DecodeError::None},      {0, 4095, 4096, DecodeError::BadLength},  // an image must come whole
      {0, 4097, 4096, DecodeError::BadLength}, {3, 0, 4096, DecodeError::None},
      {3, 16, 4096, DecodeError::BadLength},  // a failure carries no bytes
      {6, 0, 4096, DecodeError::BadStatus},
  };
  for (const auto& c : statuses) {
    Status decoded = Status::Ok;
    EXPECT_EQ(DecodeImageStatus(status(c.status), c.imageBytes, c.requested, decoded), c.expected)
        << c.status << " " << c.imageBytes;
  }
}

// The list and image-head encoders take the version to write, so a reply can be built in version 2
// for an older peer. EncodeListRegions has no version-2 form and writes kVersion.
TEST(CompanionProtocolTest, HeadersCarryTheVersionTheyWereWrittenIn) {
  Header header;
  ASSERT_EQ(DecodeHeader(EncodeListModules(7, 2), header), DecodeError::None);
  EXPECT_EQ(header.version, 2);
  ASSERT_EQ(DecodeHeader(EncodeImageHead(Status::Ok, 16, 2), header), DecodeError::None);
  EXPECT_EQ(header.version, 2);
  ASSERT_EQ(DecodeHeader(EncodeListRegions(7), header), DecodeError::None);
  EXPECT_EQ(header.version, kVersion);
  EXPECT_EQ(header.type, MessageType::ListRegions);
}

namespace {

// A listing that meets every rule the refusal cases break one at a time. Its extents are sorted by
// base and do not overlap, each allocation base is at or below its base, and only the image kind
// names a file. Four kinds of counts are filled, and the cap fields are set, so every fixed field
// has a value other than zero to round-trip.
RegionListing TwoExtents() {
  RegionListing listing;
  listing.end = WalkEnd::TooManyRegions;
  listing.queries = 321;
  listing.regions = {40, 1, 2, 300};
  listing.bytes = {0x900000, 0x5000, 0x3000, 0x7000000};
  listing.extentsOverCap = 2;
  listing.bytesOverCap = 0x20000000;
  listing.capHit = true;
  listing.extents = {
      {ExtentKind::HiddenImage, 0x7FF800000000ull, 0x7FF800000000ull, 0x5000, 0x20, L"C:\\t\u00e9st\\h.dll"},
      {ExtentKind::ExecutableMemory, 0x7FF900000000ull, 0x7FF900001000ull, 0x3000, 0x40, L""},
  };
  return listing;
}

struct RegionListCase {
  const char* name;
  void (*change)(RegionListing&);
};

// Each change breaks exactly one extent rule on an otherwise valid listing. The raw kind values 3
// and 0 must both be refused, and the last case keeps extent 0 at exactly kMaxRegionBytes. It then
// puts extent 1 right after it, so the extents together pass the cap though each alone does not.
const RegionListCase kRefusedRegionLists[] = {
    {"unknown_kind", [](RegionListing& l) { l.extents[1].kind = static_cast<ExtentKind>(3); }},
    {"listed_image_kind", [](RegionListing& l) { l.extents[1].kind = static_cast<ExtentKind>(0); }},
    {"empty_extent", [](RegionListing& l) { l.extents[1].size = 0; }},
    {"out_of_order", [](RegionListing& l) { std::swap(l.extents[0], l.extents[1]); }},
    {"overlapping", [](RegionListing& l) { l.extents[1].base = l.extents[0].base + 0x1000; }},
    {"before_its_allocation", [](RegionListing& l) { l.extents[1].allocationBase = l.extents[1].base + 1; }},
    {"file_for_private_memory", [](RegionListing& l) { l.extents[1].file = L"C:\\x.dll"; }},
    {"larger_than_a_read", [](RegionListing& l) { l.extents[1].size = std::uint64_t{kMaxImageBytes} + 0x1000; }},
    {"over_the_cap_in_all",
     [](RegionListing& l) {
       l.extents[0].size = kMaxRegionBytes;
       l.extents[1].base = l.extents[1].allocationBase = l.extents[0].base + kMaxRegionBytes;
     }},
};

class RegionListRefusalTest : public testing::TestWithParam<RegionListCase> {};

// The payload of `listing` written as an encoder that checks nothing would.
Bytes UncheckedRegionPayload(const RegionListing& listing) {
  Bytes out;
  Put32(out, 0);
  Put32(out, static_cast<std::uint32_t>(listing.end));
  Put32(out, listing.queries);
  for (std::size_t kind = 0; kind < kRegionKinds; ++kind) {
    Put32(out, listing.regions[kind]);
    Put64(out, listing.bytes[kind]);
  }
  Put32(out, listing.extentsOverCap);
  Put64(out, listing.bytesOverCap);
  Put32(out, listing.capHit);
  Put32(out, static_cast<std::uint32_t>(listing.extents.size()));
  for (const RemoteExtent& extent : listing.extents) {
    Put32(out, static_cast<std::uint32_t>(extent.kind));
    Put64(out, extent.allocationBase);
    Put64(out, extent.base);
    Put64(out, extent.size);
    Put32(out, extent.protection);
    Put32(out, static_cast<std::uint32_t>(extent.file.size()));
    // Each UTF-16 unit is written low byte first, as in the module list.
    for (wchar_t unit : extent.file) {
      out.push_back(static_cast<std::uint8_t>(unit));
      out.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
  }
  return out;
}

}  // namespace

// Besides the round trip, this checks that the encoder's bytes equal the field-by-field layout
// exactly, so the layout written in UncheckedRegionPayload stays the protocol's.
TEST(CompanionProtocolTest, RegionListRoundTripsItsExtentsAndCounts) {
  const RegionListing listing = TwoExtents();
  const Bytes message = EncodeRegionList(Status::Ok, listing);
  Header header;
  ASSERT_EQ(DecodeHeader(message, header), DecodeError::None);
  ASSERT_EQ(header.type, MessageType::RegionList);
  ASSERT_EQ(Payload(message), UncheckedRegionPayload(listing)) << "the layout the protocol's header describes";
  Status status = Status::TooLarge;
  RegionListing decoded;
  ASSERT_EQ(DecodeRegionList(Payload(message), status, decoded), DecodeError::None);
  EXPECT_EQ(status, Status::Ok);
  EXPECT_EQ(decoded.end, listing.end);
  EXPECT_EQ(decoded.queries, listing.queries);
  EXPECT_EQ(decoded.regions, listing.regions);
  EXPECT_EQ(decoded.bytes, listing.bytes);
  EXPECT_EQ(decoded.extentsOverCap, listing.extentsOverCap);
  EXPECT_EQ(decoded.bytesOverCap, listing.bytesOverCap);
  EXPECT_TRUE(decoded.capHit);
  ASSERT_EQ(decoded.extents.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(decoded.extents[i].kind, listing.extents[i].kind);
    EXPECT_EQ(decoded.extents[i].allocationBase, listing.extents[i].allocationBase);
    EXPECT_EQ(decoded.extents[i].base, listing.extents[i].base);
    EXPECT_EQ(decoded.extents[i].size, listing.extents[i].size);
    EXPECT_EQ(decoded.extents[i].protection, listing.extents[i].protection);
    EXPECT_EQ(decoded.extents[i].file, listing.extents[i].file);
  }
  // A failure carries only its status; every cut of the list is truncated.
  ASSERT_EQ(DecodeRegionList(Payload(EncodeRegionList(Status::ProcessGone, listing)), status, decoded),
            DecodeError::None);
  EXPECT_EQ(status, Status::ProcessGone);
  EXPECT_TRUE(decoded.extents.empty());
  // Every cut from four bytes up to one byte short of the whole payload must be Truncated.
  const Bytes payload = Payload(message);
  for (std::size_t cut = 4; cut < payload.size(); ++cut) {
    EXPECT_EQ(
        DecodeRegionList(Bytes(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(cut)), status, decoded),
        DecodeError::Truncated)
        << "cut at " << cut;
  }
}

// The encoder must produce nothing for a listing that breaks a rule, and the decoder must refuse
// the same bytes written without checks. Either BadExtent or BadImageSize is accepted, since a
// size rule may be checked under either error.
TEST_P(RegionListRefusalTest, NeitherEncodedNorDecoded) {
  RegionListing listing = TwoExtents();
  GetParam().change(listing);
  EXPECT_TRUE(EncodeRegionList(Status::Ok, listing).empty());
  Status status = Status::Ok;
  RegionListing decoded;
  // A value the listing never holds, which shows that no field of the output is written before the
  // refusal.
  decoded.queries = 99;
  const DecodeError error = DecodeRegionList(UncheckedRegionPayload(listing), status, decoded);
  EXPECT_TRUE(error == DecodeError::BadExtent || error == DecodeError::BadImageSize) << static_cast<int>(error);
  EXPECT_EQ(decoded.queries, 99u) << "left untouched on failure";
}

INSTANTIATE_TEST_SUITE_P(Cases, RegionListRefusalTest, testing::ValuesIn(kRefusedRegionLists),
                         [](const auto& info) { return std::string(info.param.name); });

// The empty listing's payload ends with its 4-byte extent count of 0, which is cut off and
// replaced. A count above kMaxExtents is TooManyExtents with no extent present. A count of 1000 is
// within the limit and is Truncated instead.
TEST(CompanionProtocolTest, RegionListCountsAreChecked) {
  Bytes tooMany = UncheckedRegionPayload({});
  tooMany.resize(tooMany.size() - 4);
  Put32(tooMany, kMaxExtents + 1);
  Status status;
  RegionListing decoded;
  EXPECT_EQ(DecodeRegionList(tooMany, status, decoded), DecodeError::TooManyExtents);
  Bytes promised = UncheckedRegionPayload({});
  promised.resize(promised.size() - 4);
  Put32(promised, 1000);
  EXPECT_EQ(DecodeRegionList(promised, status, decoded), DecodeError::Truncated);
  EXPECT_EQ(DecodeRegionList(WithByteAfter(UncheckedRegionPayload(TwoExtents())), status, decoded),
            DecodeError::TrailingBytes);
  // A failure status followed by any more bytes is refused as BadStatus, not TrailingBytes.
  EXPECT_EQ(DecodeRegionList(WithByteAfter(Payload(EncodeRegionList(Status::NotListed, {}))), status, decoded),
            DecodeError::BadStatus);
}

// The head is status and piece count (8 bytes), then 8 bytes per piece, and the length also counts
// the whole extent's bytes. For two pieces and an extent of 0x5000 that is 8 + 16 + 0x5000, even
// though the pieces cover only 0x3000 of it. A length one short, or an extent of 0x4000, does not
// fit the sum, so it is BadLength.
TEST(CompanionProtocolTest, RegionReadCarriesItsPiecesAndExactlyTheExtent) {
  const Piece pieces[] = {{0, 0x1000}, {0x3000, 0x2000}};
  const Bytes head = EncodeRegionReadHead(Status::Ok, pieces, 0x5000);
  Header header;
  ASSERT_EQ(DecodeHeader(head, header), DecodeError::None);
  ASSERT_EQ(header.type, MessageType::RegionRead);
  ASSERT_EQ(header.length, 8u + 16u + 0x5000u);
  const Bytes payload = Payload(head);
  Status status = Status::TooLarge;
  std::uint32_t count = 0;
  ASSERT_EQ(DecodeRegionReadHead({payload.data(), 8}, header.length, 0x5000, status, count), DecodeError::None);
  EXPECT_EQ(status, Status::Ok);
  ASSERT_EQ(count, 2u);
  std::vector<Piece> decoded;
  ASSERT_EQ(DecodePieces({payload.data() + 8, 16}, 0x5000, decoded), DecodeError::None);
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(decoded[1].offset, 0x3000u);
  EXPECT_EQ(decoded[1].size, 0x2000u);
  EXPECT_EQ(DecodeRegionReadHead({payload.data(), 8}, header.length - 1, 0x5000, status, count),
            DecodeError::BadLength);
  EXPECT_EQ(DecodeRegionReadHead({payload.data(), 8}, header.length, 0x4000, status, count), DecodeError::BadLength);

  // A failure carries neither pieces nor bytes, whatever it was given.
  const Bytes refused = Payload(EncodeRegionReadHead(Status::NotListed, pieces, 0x5000));
  // A failure head is just the 8 bytes of status and a zero count, whatever pieces and size were
  // passed in.
  ASSERT_EQ(refused.size(), 8u);
  ASSERT_EQ(DecodeRegionReadHead(refused, 8, 0x5000, status, count), DecodeError::None);
  EXPECT_EQ(status, Status::NotListed);
  EXPECT_EQ(count, 0u);

  auto headBytes = [](std::uint32_t rawStatus, std::uint32_t pieceCount) {
    Bytes out;
    Put32(out, rawStatus);
    Put32(out, pieceCount);
    return out;
  };
  // An Ok head must announce from one piece up to kMaxPieces pieces. A failure status (3) is
  // BadStatus as soon as it claims a piece or any bytes beyond the 8-byte head.
  EXPECT_EQ(DecodeRegionReadHead(headBytes(0, 0), 8 + 0x1000, 0x1000, status, count), DecodeError::BadPieces);
  EXPECT_EQ(
      DecodeRegionReadHead(headBytes(0, kMaxPieces + 1), 8 + 8 * (kMaxPieces + 1) + 0x1000, 0x1000, status, count),
      DecodeError::BadPieces);
  EXPECT_EQ(DecodeRegionReadHead(headBytes(3, 1), 16, 0x1000, status, count), DecodeError::BadStatus);
  EXPECT_EQ(DecodeRegionReadHead(headBytes(3, 0), 8 + 0x1000, 0x1000, status, count), DecodeError::BadStatus);
}

// Pieces are 8 bytes each: offset then size. Each must be non-empty, end within the extent without
// wrapping 32 bits, and start after the previous one ends with a gap between them. For example,
// 0xFFFFF000 + 0x2000 wraps, and pieces meeting at 0x1000 are refused.
TEST(CompanionProtocolTest, PiecesOutsideOrOutOfOrderAreRefused) {
  auto bytesOf = [](std::vector<Piece> pieces) {
    Bytes out;
    for (const Piece& piece : pieces) {
      Put32(out, piece.offset);
      Put32(out, piece.size);
    }
    return out;
  };
  const struct {
    const char* name;
    std::vector<Piece> pieces;
    DecodeError expected;
  } cases[] = {
      {"one_whole", {{0, 0x4000}}, DecodeError::None},
      {"two_apart", {{0, 0x1000}, {0x2000, 0x2000}}, DecodeError::None},
      {"empty_piece", {{0, 0}}, DecodeError::BadPieces},
      {"past_the_end", {{0x3000, 0x2000}}, DecodeError::BadPieces},
      {"wraps", {{0xFFFFF000u, 0x2000}}, DecodeError::BadPieces},
      {"touching", {{0, 0x1000}, {0x1000, 0x1000}}, DecodeError::BadPieces},
      {"overlapping", {{0, 0x2000}, {0x1000, 0x1000}}, DecodeError::BadPieces},
      {"backwards", {{0x2000, 0x1000}, {0, 0x1000}}, DecodeError::BadPieces},
  };
  for (const auto& c : cases) {
    // Pre-filled with one piece, so a refusal can be seen to leave the output untouched.
    std::vector<Piece> decoded{{1, 1}};
    EXPECT_EQ(DecodePieces(bytesOf(c.pieces), 0x4000, decoded), c.expected) << c.name;
    if (c.expected != DecodeError::None) {
      EXPECT_EQ(decoded.size(), 1u) << c.name << ": left untouched";
    }
  }
  std::vector<Piece> decoded;
  // Twelve bytes is not a whole number of 8-byte pieces.
  EXPECT_EQ(DecodePieces(Bytes(12, 0), 0x4000, decoded), DecodeError::Truncated);
}

// Each list is one the decoder refuses: no path at all, a path of kMaxPathUnits + 1 units, a
// wrapping range, or kMaxModules + 1 entries. An empty result stands for refusal, and exactly
// kMaxModules entries is still encoded.
TEST(CompanionProtocolTest, EncoderRefusesListsTheDecoderWouldRefuse) {
  const RemoteModule one{0x1000, 1, L"a", 1, L"a"};
  EXPECT_TRUE(EncodeModuleList(Status::Ok, {{0x1000, 0x1000, L"", 0x1000, L""}}).empty());
  EXPECT_TRUE(EncodeModuleList(Status::Ok, {{0x1000, 0x1000, std::wstring(kMaxPathUnits + 1, L'x'), 1, L"a"}}).empty());
  EXPECT_TRUE(EncodeModuleList(Status::Ok, {{0x1000, 0x1000, L"a", 1, std::wstring(kMaxPathUnits + 1, L'x')}}).empty());
  EXPECT_TRUE(EncodeModuleList(Status::Ok, {{0xFFFFFFFFFFFFF000ull, 0x2000, L"a", 1, L"a"}}).empty());
  EXPECT_TRUE(EncodeModuleList(Status::Ok, std::vector<RemoteModule>(kMaxModules + 1, one)).empty());
  EXPECT_FALSE(EncodeModuleList(Status::Ok, std::vector<RemoteModule>(kMaxModules, one)).empty());
}

TEST(CompanionProtocolTest, RandomBytesNeverDecodeOutOfBounds) {
  // Random headers and payloads: whatever comes back, a message that decodes
  // accounts for exactly the bytes it was given, no more and no fewer.
  std::mt19937 random(20261214);
  // A fixed seed repeats the same 20000 inputs on every run, each from 0 to 63 bytes long.
  for (int round = 0; round < 20000; ++round) {
    Bytes bytes(random() % 64);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    // On odd rounds the first eight bytes become a zero status and a small count or end value of 0
    // to 3. The list decoders then get past their first checks instead of refusing at once.
    if (bytes.size() >= 8 && round % 2) {  // a plausible start makes deeper paths reachable
      bytes[0] = bytes[1] = bytes[2] = bytes[3] = 0;
      bytes[4] = static_cast<std::uint8_t>(random() % 4);
      bytes[5] = bytes[6] = bytes[7] = 0;
    }
    Header header;
    if (DecodeHeader(bytes, header) == DecodeError::None) {
      EXPECT_LE(header.length, MaxPayload(header.type));
    }
    Status status;
    std::vector<RemoteModule> modules;
    const DecodeError list = DecodeModuleList(bytes, status, modules);
    if (list == DecodeError::None) {
      std::size_t needed = 8;
      // Eight bytes of status and count, then 28 fixed bytes per module plus two per path unit.
      // Any other total means the decoder read bytes it was not given or skipped some it was.
      for (const auto& module : modules) needed += 28 + 2 * (module.file.size() + module.loaderPath.size());
      EXPECT_EQ(needed, bytes.size());
    }
    ReadRequest request;
    const DecodeError read = DecodeReadImage(bytes, request);
    if (read == DecodeError::None) {
      EXPECT_EQ(bytes.size(), kReadImageLength);
    }
    RegionListing listing;
    // Only an Ok listing is sized, since a failure carries just its status; the 80 fixed bytes and
    // 36 per extent match UncheckedRegionPayload.
    if (DecodeRegionList(bytes, status, listing) == DecodeError::None && status == Status::Ok) {
      std::size_t needed = 80;
      for (const auto& extent : listing.extents) needed += 36 + 2 * extent.file.size();
      EXPECT_EQ(needed, bytes.size());
    }
  }
}
