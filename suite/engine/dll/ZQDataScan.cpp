// ZQDataScan.dll: the exported entry points over the portable engine.
//
// Every export is noexcept and catches everything: a C++ exception must never
// cross into the caller, who may not even be written in C++. Handles are
// checked against the registry before use (ScannerRegistry.h).
#include <windows.h>

#include <string>
#include <vector>

#include "ScannerRegistry.h"
#include "ZQDataScan.h"
#include "win/StaticRuntime.h"
#include "win/UniqueHandle.h"
#include "zqengine.h"

namespace {

using zqdll::FreeRegistry;
using zqdll::Registry;
using zqdll::ScannerObject;

UniqueFile OpenForReading(const wchar_t* path) {
  return UniqueFile(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
}

constexpr LONGLONG kMaxFileSize = 0x40000000;  // 1 GiB

bool ReadWholeFile(const wchar_t* path, std::vector<std::uint8_t>& bytes) {
  UniqueFile file = OpenForReading(path);
  LARGE_INTEGER size{};
  if (!file || !GetFileSizeEx(file.get(), &size) || size.QuadPart > kMaxFileSize) return false;
  bytes.resize(static_cast<std::size_t>(size.QuadPart));
  DWORD done = 0;
  return bytes.empty() ||
         (ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) && done == bytes.size());
}

// Clears a scanner's scanning flag however the scan ends.
class ScanningFlag {
 public:
  explicit ScanningFlag(std::atomic<bool>& flag) : flag_(flag), owned_(!flag.exchange(true)) {}
  ~ScanningFlag() {
    if (owned_) flag_.store(false);
  }
  ScanningFlag(const ScanningFlag&) = delete;
  ScanningFlag& operator=(const ScanningFlag&) = delete;
  bool owned() const { return owned_; }

 private:
  std::atomic<bool>& flag_;
  const bool owned_;
};

// Runs one scan on a live scanner and reports through `callback`. Returns the
// number of reports, or -1 when the scanner is already scanning (on another
// thread, or on this one from inside the callback).
std::int32_t ScanBuffer(ScannerObject& object, std::span<const std::uint8_t> bytes, zq::Layout layout,
                        ZqScanCallback callback, void* context) {
  ScanningFlag busy(object.scanning);
  if (!busy.owned()) return ZqScanError;
  std::wstring wide;
  const std::size_t count = object.scanner.Scan(
      bytes,
      [&](std::string_view name) {
        if (!callback) return;
        wide.assign(name.begin(), name.end());  // names are printable ASCII
        callback(ZqReportDetection, wide.c_str(), context);
      },
      layout);
  return static_cast<std::int32_t>(count);
}

}  // namespace

extern "C" {

// Opens a scanner on the library at `libraryPath`. 0 on any failure.
__declspec(dllexport) ZqScannerHandle __stdcall DataScanNewW(const wchar_t* libraryPath) noexcept {
  try {
    if (!libraryPath) return 0;
    std::vector<std::uint8_t> bytes;
    if (!ReadWholeFile(libraryPath, bytes)) return 0;
    std::shared_ptr<const zq::Database> db = zq::LoadDatabase(bytes);
    if (!db) return 0;
    return Registry().Add(std::make_shared<ScannerObject>(std::move(db)));
  } catch (...) {
    return 0;
  }
}

// Closes a scanner: 1, or 0 for a null, garbage or already closed handle.
__declspec(dllexport) std::int32_t __stdcall DataScanDelete(ZqScannerHandle scanner) noexcept {
  try {
    return Registry().Remove(scanner) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// The interface version whose signatures the exports below have; callers
// call DataScanGetLibDate, DataScanGetSignatureCount and DataScanFileW only
// after reading it.
__declspec(dllexport) std::uint32_t __stdcall DataScanInterfaceVersion() noexcept { return kDataScanInterfaceVersion; }

// Build date of the scanner's library as YYYYMMDD; 0 for an invalid handle.
__declspec(dllexport) std::uint32_t __stdcall DataScanGetLibDate(ZqScannerHandle scanner) noexcept {
  try {
    auto object = Registry().Find(scanner);
    return object ? zq::GetLibraryInfo(object->scanner.GetDatabase()).buildDate : 0;
  } catch (...) {
    return 0;
  }
}

// Number of signatures in the scanner's library; -1 for an invalid handle.
__declspec(dllexport) std::int32_t __stdcall DataScanGetSignatureCount(ZqScannerHandle scanner) noexcept {
  try {
    auto object = Registry().Find(scanner);
    if (!object) return -1;
    const std::uint32_t count = zq::GetLibraryInfo(object->scanner.GetDatabase()).signatureCount;
    return count > 0x7fffffffu ? 0x7fffffff : static_cast<std::int32_t>(count);
  } catch (...) {
    return -1;
  }
}

// Scans the whole file at `path` (at most 1 GiB). Number of reports; -1 for
// an invalid or busy handle or an unreadable file; -2 for a larger file;
// -3 when the file cannot be mapped into the address space.
__declspec(dllexport) std::int32_t __stdcall DataScanFileW(ZqScannerHandle scanner, const wchar_t* path,
                                                           ZqScanCallback callback, void* context) noexcept {
  try {
    auto object = Registry().Find(scanner);
    if (!object || !path) return ZqScanError;
    UniqueFile file = OpenForReading(path);
    LARGE_INTEGER size{};
    if (!file || !GetFileSizeEx(file.get(), &size)) return ZqScanError;
    if (size.QuadPart > kMaxFileSize) return ZqScanFileTooLarge;
    if (size.QuadPart == 0) return ScanBuffer(*object, {}, zq::Layout::File, callback, context);
    // Mapped rather than read: the bytes are scanned once, in order.
    UniqueHandle mapping(CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (!mapping) return ZqScanError;
    UniqueView view(MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
    if (!view) return ZqScanNoAddressSpace;
    const auto* bytes = static_cast<const std::uint8_t*>(view.get());
    return ScanBuffer(*object, {bytes, static_cast<std::size_t>(size.QuadPart)}, zq::Layout::File, callback, context);
  } catch (...) {
    return ZqScanError;
  }
}

// Scans `size` bytes at `data` (null allowed when size is 0). Number of
// reports, or -1 for an invalid or busy handle.
__declspec(dllexport) std::int32_t
    __stdcall DataScanMemoryW(ZqScannerHandle scanner, const void* data, std::uint32_t size, ZqScanCallback callback,
                              void* context) noexcept {
  try {
    auto object = Registry().Find(scanner);
    if (!object || (!data && size != 0)) return ZqScanError;
    // Memory holds modules as the loader mapped them: PE-relative offsets
    // are resolved on the image layout.
    return ScanBuffer(*object, {static_cast<const std::uint8_t*>(data), size}, zq::Layout::Image, callback, context);
  } catch (...) {
    return ZqScanError;
  }
}

// The engine is loaded for each run of the memory-scan plug-in and freed
// after it, so an unload by FreeLibrary frees what the engine and its runtime
// hold (memory only, as the loader lock allows). At process exit nothing is
// touched.
BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
    FreeRegistry();
    FreeStaticRuntimeBuffers();
  }
  return TRUE;
}

}  // extern "C"

// The exports must keep exactly the types the contract gives them (a
// noexcept function converts only to the same type without noexcept).
static_assert(std::is_convertible_v<decltype(&DataScanNewW), DataScanNewWFn>);
static_assert(std::is_convertible_v<decltype(&DataScanDelete), DataScanDeleteFn>);
static_assert(std::is_convertible_v<decltype(&DataScanInterfaceVersion), DataScanInterfaceVersionFn>);
static_assert(std::is_convertible_v<decltype(&DataScanGetLibDate), DataScanGetLibDateFn>);
static_assert(std::is_convertible_v<decltype(&DataScanGetSignatureCount), DataScanGetSignatureCountFn>);
static_assert(std::is_convertible_v<decltype(&DataScanFileW), DataScanFileWFn>);
static_assert(std::is_convertible_v<decltype(&DataScanMemoryW), DataScanMemoryWFn>);
