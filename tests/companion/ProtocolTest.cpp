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
  std::uint64_t base;
  std::uint64_t extent;
  std::uint32_t units;  // units announced for the mapped file (the loader path has one unit)
  std::uint32_t unitsWritten;
  std::uint32_t loaderUnits = 1;
};
Bytes ListPayload(std::uint32_t status, std::uint32_t count, const std::vector<ListEntry>& entries) {
  Bytes out;
  Put32(out, status);
  Put32(out, count);
  for (const auto& entry : entries) {
    Put64(out, entry.base);
    Put64(out, entry.extent);
    Put32(out, 0x1000);  // the loader's size, whatever it says
    Put32(out, entry.units);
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

Bytes WithByteAfter(Bytes bytes) {
  bytes.push_back(0);
  return bytes;
}

Bytes Payload(const Bytes& message) { return Bytes(message.begin() + kHeaderSize, message.end()); }

struct HeaderCase {
  const char* name;
  Bytes bytes;
  DecodeError expected;
};

class HeaderDecodeTest : public testing::TestWithParam<HeaderCase> {};

constexpr std::uint16_t T(MessageType type) { return static_cast<std::uint16_t>(type); }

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
    {"type_after_quit", HeaderBytes(kMagic, kVersion, T(MessageType::Quit) + 1, 0), DecodeError::UnknownType},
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

TEST_P(HeaderDecodeTest, RefusesWhatTheTypeCannotCarry) {
  Header header;
  header.length = 12345;
  EXPECT_EQ(DecodeHeader(GetParam().bytes, header), GetParam().expected);
  if (GetParam().expected != DecodeError::None) {
    EXPECT_EQ(header.length, 12345u) << "left untouched on failure";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HeaderDecodeTest, testing::ValuesIn(kHeaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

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

  const ReadImageRequest request{77, 0x7FF812340000ull, 0x123456};
  const Bytes read = EncodeReadImage(request);
  ASSERT_EQ(DecodeHeader(read, header), DecodeError::None);
  EXPECT_EQ(header.length, read.size() - kHeaderSize);
  ReadImageRequest decoded;
  ASSERT_EQ(DecodeReadImage(Payload(read), decoded), DecodeError::None);
  EXPECT_EQ(decoded.processId, 77u);
  EXPECT_EQ(decoded.base, request.base);
  EXPECT_EQ(decoded.size, request.size);

  ASSERT_EQ(DecodeHeader(EncodeQuit(), header), DecodeError::None);
  EXPECT_EQ(header.type, MessageType::Quit);
  EXPECT_EQ(header.length, 0u);

  const Bytes head = EncodeImageHead(Status::Ok, 1000);
  ASSERT_EQ(DecodeHeader(head, header), DecodeError::None);
  EXPECT_EQ(header.length, 1004u);
  Status status = Status::TooLarge;
  EXPECT_EQ(DecodeImageStatus(Payload(head), 1000, 1000, status), DecodeError::None);
  EXPECT_EQ(status, Status::Ok);
}

TEST(CompanionProtocolTest, ModuleListRoundTripsPathsAndAddressesAbove4GiB) {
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
  EXPECT_EQ(status, Status::ProcessGone);
  EXPECT_TRUE(decoded.empty());
}

TEST(CompanionProtocolTest, EveryCutOfAValidModuleListIsTruncated) {
  const Bytes payload =
      Payload(EncodeModuleList(Status::Ok, {{0x140000000ull, 0x9000, L"C:\\a.exe", 0x9000, L"C:\\a.exe"},
                                            {0x180000000ull, 0x2000, L"C:\\b.dll", 0x2000, L""}}));
  for (std::size_t cut = 0; cut < payload.size(); ++cut) {
    const Bytes part(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(cut));
    Status status = Status::Ok;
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
  auto request = [](std::uint64_t base, std::uint32_t size, bool trailingByte) {
    Bytes out;
    Put32(out, 5);
    Put64(out, base);
    Put32(out, size);
    if (trailingByte) out.push_back(0);
    return out;
  };
  const Case requests[] = {
      {request(0x140000000ull, 0x1000, false), DecodeError::None},
      {request(0x140000000ull, kMaxImageBytes + 1, false), DecodeError::BadImageSize},
      {request(0xFFFFFFFFFFFFFF00ull, 0x1000, false), DecodeError::BadImageSize},
      {request(0x1000, 0x1000, true), DecodeError::TrailingBytes},
      {Bytes(15, 0), DecodeError::Truncated},
  };
  for (const auto& c : requests) {
    ReadImageRequest decoded;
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
  for (int round = 0; round < 20000; ++round) {
    Bytes bytes(random() % 64);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    if (bytes.size() >= 8 && round % 2) {  // a plausible start makes deeper paths reachable
      bytes[0] = bytes[1] = bytes[2] = bytes[3] = 0;
      bytes[4] = static_cast<std::uint8_t>(random() % 3);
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
      for (const auto& module : modules) needed += 28 + 2 * (module.file.size() + module.loaderPath.size());
      EXPECT_EQ(needed, bytes.size());
    }
    ReadImageRequest request;
    const DecodeError read = DecodeReadImage(bytes, request);
    if (read == DecodeError::None) {
      EXPECT_EQ(bytes.size(), kReadImageLength);
    }
  }
}
