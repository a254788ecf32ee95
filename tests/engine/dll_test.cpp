// ZQDataScan.dll through its exports, as the plug-in and other callers see
// it: loaded at run time, entry points found by name and called with the
// standard calling convention. Libraries are compiled in-process into a
// temporary folder; scanned bytes are built from hex at run time, so no
// signature pattern sits in this program's image.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ZQDataScan.h"
#include "win/ModuleFileName.h"
#include "win/UniqueHandle.h"
#include "zqengine.h"

namespace {

std::vector<std::uint8_t> Hex(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
  return bytes;
}

std::filesystem::path ExeFolder() { return std::filesystem::path(ModuleFileName(nullptr)).parent_path(); }

constexpr std::uint32_t kDate = 20250704;
const char kSignatures[] =
    "Zq.Dll.One:0:*:a1a2a3a4a5a6a7a8\n"
    "Zq.Dll.Two:0:*:b1b2??b3b4(b5|b6)b7b8\n";

struct Reports {
  std::vector<std::wstring> names;
  std::vector<std::int32_t> kinds;
};

std::int32_t __stdcall Collect(std::int32_t kind, const wchar_t* name, void* context) {
  auto* reports = static_cast<Reports*>(context);
  reports->kinds.push_back(kind);
  reports->names.emplace_back(name ? name : L"(null)");
  return 1;
}

// Scans with two scanners from inside a callback.
struct Nested {
  DataScanMemoryWFn memoryW;
  ZqScannerHandle first, second;
  std::vector<std::uint8_t> bytes;
  std::int32_t onFirst = 99, onSecond = 99;
};

std::int32_t __stdcall ScanAgainFromCallback(std::int32_t, const wchar_t*, void* context) {
  auto* n = static_cast<Nested*>(context);
  const auto size = static_cast<std::uint32_t>(n->bytes.size());
  n->onFirst = n->memoryW(n->first, n->bytes.data(), size, nullptr, nullptr);
  n->onSecond = n->memoryW(n->second, n->bytes.data(), size, nullptr, nullptr);
  return 1;
}

class DataScanDll : public testing::Test {
 protected:
  void SetUp() override {
    engine_.reset(LoadLibraryW((ExeFolder() / L"ZQDataScan.dll").c_str()));
    ASSERT_TRUE(engine_) << "LoadLibrary error " << GetLastError();
    newW_ = Resolve<DataScanNewWFn>("DataScanNewW");
    delete_ = Resolve<DataScanDeleteFn>("DataScanDelete");
    libDate_ = Resolve<DataScanGetLibDateFn>("DataScanGetLibDate");
    fileW_ = Resolve<DataScanFileWFn>("DataScanFileW");
    memoryW_ = Resolve<DataScanMemoryWFn>("DataScanMemoryW");
    signatureCount_ = Resolve<DataScanGetSignatureCountFn>("DataScanGetSignatureCount");
    ASSERT_TRUE(newW_ && delete_ && libDate_ && fileW_ && memoryW_ && signatureCount_);

    folder_ = std::filesystem::temp_directory_path() / (L"zqdatascan_test_" + std::to_wstring(GetCurrentProcessId()));
    std::filesystem::create_directories(folder_);
    std::vector<std::uint8_t> library;
    zq::CompileError error;
    zq::CompileOptions options;
    options.lengthRule = false;  // matcher tests reach patterns without a fixed pair
    options.buildDate = kDate;
    ASSERT_TRUE(zq::CompileSignatures({{"dll.ndb", kSignatures}}, options, library, error)) << error.ToString();
    good_ = Write(L"zqdata.vlb", library);
    library[library.size() / 2] ^= 0x40;
    corrupt_ = Write(L"corrupt.vlb", library);
    const std::string text = "Zq.Dll.One:0:*:a1a2a3a4a5a6a7a8\n";
    foreign_ = Write(L"source.vlb", std::vector<std::uint8_t>(text.begin(), text.end()));
  }

  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  template <typename Fn>
  Fn Resolve(const char* name) {
    return GetProc<Fn>(engine_.get(), name);
  }

  std::wstring Write(const wchar_t* name, const std::vector<std::uint8_t>& bytes) {
    const auto path = folder_ / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path.wstring();
  }

  std::int32_t ScanHex(ZqScannerHandle scanner, std::string_view hex, Reports& reports) {
    const auto bytes = Hex(hex);
    return memoryW_(scanner, bytes.data(), static_cast<std::uint32_t>(bytes.size()), Collect, &reports);
  }

  UniqueLibrary engine_;
  DataScanNewWFn newW_ = nullptr;
  DataScanDeleteFn delete_ = nullptr;
  DataScanGetLibDateFn libDate_ = nullptr;
  DataScanFileWFn fileW_ = nullptr;
  DataScanMemoryWFn memoryW_ = nullptr;
  DataScanGetSignatureCountFn signatureCount_ = nullptr;
  std::filesystem::path folder_;
  std::wstring good_, corrupt_, foreign_;
};

// Callers call the date, count and file entry points only after this answer:
// without it they would treat the engine as a foreign one.
TEST_F(DataScanDll, ReportsTheInterfaceVersionOfItsExtraEntryPoints) {
  const auto version = Resolve<DataScanInterfaceVersionFn>("DataScanInterfaceVersion");
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version(), kDataScanInterfaceVersion);
}

TEST_F(DataScanDll, OpensOnlyAGoodLibrary) {
  const ZqScannerHandle scanner = newW_(good_.c_str());
  ASSERT_NE(scanner, 0u);
  EXPECT_EQ(libDate_(scanner), kDate);
  EXPECT_EQ(signatureCount_(scanner), 2);
  EXPECT_EQ(delete_(scanner), 1);
  EXPECT_EQ(newW_((folder_ / L"missing.vlb").c_str()), 0u);
  EXPECT_EQ(newW_(corrupt_.c_str()), 0u);
  EXPECT_EQ(newW_(foreign_.c_str()), 0u);
  EXPECT_EQ(newW_(folder_.c_str()), 0u) << "a folder";
  EXPECT_EQ(newW_(nullptr), 0u);
}

// A library compiled from comments only opens, but can find nothing: callers
// must be able to tell it apart from a real one.
TEST_F(DataScanDll, CountsNoSignaturesInAnEmptyLibrary) {
  std::vector<std::uint8_t> library;
  zq::CompileError error;
  zq::CompileOptions options;
  options.allowEmpty = true;
  ASSERT_TRUE(zq::CompileSignatures({{"empty.ndb", "# nothing yet\n"}}, options, library, error)) << error.ToString();
  const ZqScannerHandle scanner = newW_(Write(L"empty.vlb", library).c_str());
  ASSERT_NE(scanner, 0u);
  EXPECT_EQ(signatureCount_(scanner), 0);
  Reports reports;
  EXPECT_EQ(ScanHex(scanner, "a1a2a3a4a5a6a7a8", reports), 0);
  EXPECT_EQ(delete_(scanner), 1);
}

TEST_F(DataScanDll, ReportsEachMatchOnceAsUtf16BeforeReturning) {
  const ZqScannerHandle scanner = newW_(good_.c_str());
  ASSERT_NE(scanner, 0u);
  Reports reports;
  EXPECT_EQ(ScanHex(scanner,
                    "b1b2ffb3b4b6b7b8"
                    "a1a2a3a4a5a6a7a8"
                    "a1a2a3a4a5a6a7a8",
                    reports),
            2);
  EXPECT_EQ(reports.names, (std::vector<std::wstring>{L"Zq.Dll.One", L"Zq.Dll.Two"}));
  EXPECT_EQ(reports.kinds, (std::vector<std::int32_t>{1, 1}));

  Reports clean;
  EXPECT_EQ(ScanHex(scanner, "a1a2a3a4a5a6a7a9", clean), 0);
  EXPECT_EQ(memoryW_(scanner, nullptr, 0, Collect, &clean), 0);
  EXPECT_TRUE(clean.names.empty());
  EXPECT_EQ(memoryW_(scanner, nullptr, 16, Collect, &clean), -1);
  EXPECT_EQ(ScanHex(scanner, "a1a2a3a4a5a6a7a8", clean), 1);
  EXPECT_EQ(ScanHex(scanner, "a1a2a3a4a5a6a7a8", clean), 1) << "no memory of the previous call";
  EXPECT_EQ(delete_(scanner), 1);
}

TEST_F(DataScanDll, RefusesNullGarbageAndDeletedHandles) {
  const ZqScannerHandle scanner = newW_(good_.c_str());
  ASSERT_NE(scanner, 0u);
  int onStack = 0;
  const auto buffer = Hex("a1a2a3a4a5a6a7a8");
  Reports reports;
  EXPECT_EQ(delete_(scanner), 1);
  for (ZqScannerHandle bad : {ZqScannerHandle{0}, ZqScannerHandle{1}, ZqScannerHandle{0xDEADBEEF},
                              reinterpret_cast<ZqScannerHandle>(&onStack), scanner}) {
    EXPECT_EQ(delete_(bad), 0);
    EXPECT_EQ(libDate_(bad), 0u);
    EXPECT_EQ(signatureCount_(bad), -1);
    EXPECT_EQ(memoryW_(bad, buffer.data(), static_cast<std::uint32_t>(buffer.size()), Collect, &reports), -1);
    EXPECT_EQ(fileW_(bad, good_.c_str(), Collect, &reports), -1);
  }
  EXPECT_TRUE(reports.names.empty());
}

// A closed handle whose scanner's memory goes to the next one opened is
// still refused: handles are not addresses.
TEST_F(DataScanDll, StaleHandleIsRefusedAfterItsMemoryIsReused) {
  const ZqScannerHandle stale = newW_(good_.c_str());
  ASSERT_NE(stale, 0u);
  ASSERT_EQ(delete_(stale), 1);
  std::vector<ZqScannerHandle> fresh;
  for (int i = 0; i < 8; ++i) {
    fresh.push_back(newW_(good_.c_str()));
    ASSERT_NE(fresh.back(), 0u);
    EXPECT_NE(fresh.back(), stale);
  }
  Reports reports;
  EXPECT_EQ(libDate_(stale), 0u);
  EXPECT_EQ(ScanHex(stale, "a1a2a3a4a5a6a7a8", reports), ZqScanError);
  EXPECT_EQ(delete_(stale), 0);
  EXPECT_TRUE(reports.names.empty());
  for (ZqScannerHandle scanner : fresh) {
    EXPECT_EQ(ScanHex(scanner, "a1a2a3a4a5a6a7a8", reports), 1);
    EXPECT_EQ(delete_(scanner), 1);
  }
}

TEST_F(DataScanDll, ScannersLiveSideBySideAndServeOneScanAtATime) {
  const ZqScannerHandle first = newW_(good_.c_str());
  const ZqScannerHandle second = newW_(good_.c_str());
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  EXPECT_NE(first, second);

  // From inside a callback of `first`: `first` is busy, `second` is not.
  Nested nested{memoryW_, first, second, Hex("a1a2a3a4a5a6a7a8")};
  EXPECT_EQ(memoryW_(first, nested.bytes.data(), static_cast<std::uint32_t>(nested.bytes.size()), ScanAgainFromCallback,
                     &nested),
            1);
  EXPECT_EQ(nested.onFirst, -1);
  EXPECT_EQ(nested.onSecond, 1);

  EXPECT_EQ(delete_(first), 1);
  Reports reports;
  EXPECT_EQ(ScanHex(second, "a1a2a3a4a5a6a7a8", reports), 1) << "deleting one leaves the other";
  EXPECT_EQ(delete_(second), 1);
}

TEST_F(DataScanDll, ScansFiles) {
  const ZqScannerHandle scanner = newW_(good_.c_str());
  ASSERT_NE(scanner, 0u);
  const std::wstring infected = Write(L"sample.bin", Hex("00112233b1b2ffb3b4b5b7b8"));
  const std::wstring empty = Write(L"empty.bin", {});
  Reports reports;
  EXPECT_EQ(fileW_(scanner, infected.c_str(), Collect, &reports), 1);
  EXPECT_EQ(reports.names, std::vector<std::wstring>{L"Zq.Dll.Two"});
  EXPECT_EQ(fileW_(scanner, empty.c_str(), Collect, &reports), 0);
  EXPECT_EQ(fileW_(scanner, (folder_ / L"missing.bin").c_str(), Collect, &reports), -1);
  EXPECT_EQ(fileW_(scanner, nullptr, Collect, &reports), -1);
  EXPECT_EQ(delete_(scanner), 1);
}

// PE-relative offsets: a signature written against a DLL's file (entry point
// and section offsets through raw data pointers) finds the same bytes in the
// DLL as the loader maps it, because memory is scanned on the image layout.
struct PeView {
  std::uint32_t entryRva = 0, entryRaw = 0, imageSize = 0;
  std::uint32_t sectionRaw = 0, sectionVa = 0, sectionSize = 0;  // the last section with raw data
};

std::uint32_t U32At(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24;
}

bool ReadPeView(const std::vector<std::uint8_t>& b, PeView& view, std::uint32_t& lastSection) {
  if (b.size() < 0x40 || b[0] != 'M' || b[1] != 'Z') return false;
  const std::uint32_t pe = U32At(b, 0x3C);
  const std::uint32_t count = b[pe + 6] | b[pe + 7] << 8, optional = b[pe + 20] | b[pe + 21] << 8;
  view.entryRva = U32At(b, pe + 24 + 16);
  view.imageSize = U32At(b, pe + 24 + 56);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = pe + 24 + optional + i * 40;
    const std::uint32_t va = U32At(b, at + 12), rawSize = U32At(b, at + 16), raw = U32At(b, at + 20);
    if (view.entryRva >= va && view.entryRva - va < rawSize) view.entryRaw = raw + view.entryRva - va;
    if (rawSize >= 64) view.sectionRaw = raw, view.sectionVa = va, view.sectionSize = rawSize, lastSection = i;
  }
  return view.entryRaw != 0 && view.sectionSize != 0;
}

std::string HexOf(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = at; i < at + n; ++i) hex += {digits[b[i] >> 4], digits[b[i] & 15]};
  return hex;
}

TEST_F(DataScanDll, PeOffsetsFromTheFileMatchTheMappedImage) {
  const auto dll = ExeFolder() / L"clean.dll";
  std::ifstream in(dll, std::ios::binary);
  const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  PeView view;
  std::uint32_t section = 0;
  ASSERT_TRUE(ReadPeView(file, view, section)) << "clean.dll beside the test";
  ASSERT_NE(view.sectionRaw, view.sectionVa) << "the layouts must differ for this test to mean anything";
  // The bytes at EP+2 and 16 bytes into the section, as the file has them.
  const std::string signatures = "Img.Ep:1:EP+2:" + HexOf(file, view.entryRaw + 2, 12) + "\nImg.Section:1:S" +
                                 std::to_string(section) + "+16:" + HexOf(file, view.sectionRaw + 16, 16) + "\n";
  std::vector<std::uint8_t> library;
  zq::CompileError error;
  ASSERT_TRUE(zq::CompileSignatures({{"image.ndb", signatures}}, {}, library, error)) << error.ToString();
  const std::wstring path = Write(L"image.vlb", library);
  const ZqScannerHandle scanner = newW_(path.c_str());
  ASSERT_NE(scanner, 0u);

  Reports onFile;
  EXPECT_EQ(fileW_(scanner, dll.c_str(), Collect, &onFile), 2);

  UniqueLibrary mapped(LoadLibraryExW(dll.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES));
  ASSERT_TRUE(mapped) << GetLastError();
  Reports onImage;
  EXPECT_EQ(memoryW_(scanner, mapped.get(), view.imageSize, Collect, &onImage), 2);
  EXPECT_EQ(onImage.names, (std::vector<std::wstring>{L"Img.Ep", L"Img.Section"}));
  // The file's bytes handed over as memory are read as an image: the
  // section is not where the image layout puts it.
  Reports fileAsImage;
  memoryW_(scanner, file.data(), static_cast<std::uint32_t>(file.size()), Collect, &fileAsImage);
  EXPECT_EQ(std::count(fileAsImage.names.begin(), fileAsImage.names.end(), L"Img.Section"), 0);
  EXPECT_EQ(delete_(scanner), 1);
}

// A file of exactly the documented limit is scanned to its last byte. In a
// 32-bit process such a view needs more contiguous address space than the
// lower 2 GiB usually have: the suite's programs are large-address aware.
TEST_F(DataScanDll, FileAtTheLimitIsScannedToItsEnd) {
  const std::string signatures = "AtTheEnd:0:*:5a51454e44204f462046494c45\n";  // "ZQEND OF FILE"
  std::vector<std::uint8_t> library;
  zq::CompileError error;
  ASSERT_TRUE(zq::CompileSignatures({{"end.ndb", signatures}}, {}, library, error)) << error.ToString();
  const ZqScannerHandle scanner = newW_(Write(L"end.vlb", library).c_str());
  ASSERT_NE(scanner, 0u);
  const std::wstring big = (folder_ / L"limit.bin").wstring();
  {
    UniqueFile file(CreateFileW(big.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(file) << GetLastError();
    static constexpr char kMarker[] = "ZQEND OF FILE";
    LARGE_INTEGER at{};
    at.QuadPart = 0x40000000 - (sizeof kMarker - 1);
    DWORD written = 0;
    if (!SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN) ||
        !WriteFile(file.get(), kMarker, sizeof kMarker - 1, &written, nullptr) || written != sizeof kMarker - 1)
      GTEST_SKIP() << "cannot make a file of 1 GiB here (error " << GetLastError() << ")";
  }
  Reports reports;
  EXPECT_EQ(fileW_(scanner, big.c_str(), Collect, &reports), 1);
  EXPECT_EQ(reports.names, (std::vector<std::wstring>{L"AtTheEnd"}));
  EXPECT_EQ(delete_(scanner), 1);
}

// Files over the documented 1 GiB get their own code, not that of an
// unreadable file. The file is sparse where the file system allows it.
TEST_F(DataScanDll, FileOverTheLimitHasItsOwnCode) {
  const ZqScannerHandle scanner = newW_(good_.c_str());
  ASSERT_NE(scanner, 0u);
  const std::wstring big = (folder_ / L"big.bin").wstring();
  {
    UniqueFile file(CreateFileW(big.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(file) << GetLastError();
    LARGE_INTEGER size{};
    size.QuadPart = 0x40000001;
    if (!SetFilePointerEx(file.get(), size, nullptr, FILE_BEGIN) || !SetEndOfFile(file.get()))
      GTEST_SKIP() << "cannot make a file of 1 GiB + 1 here (error " << GetLastError() << ")";
  }
  Reports reports;
  EXPECT_EQ(fileW_(scanner, big.c_str(), Collect, &reports), ZqScanFileTooLarge);
  EXPECT_EQ(delete_(scanner), 1);
}

}  // namespace
