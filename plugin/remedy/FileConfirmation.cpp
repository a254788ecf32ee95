#include "remedy/FileConfirmation.h"

#include "common/Paths.h"
#include "win/KernelIdentity.h"
#include "win/UniqueHandle.h"

#include <windows.h>

#include <cstdint>
#include <memory>
#include <new>

namespace {

// The largest file handed to the engine in one call, as for images.
constexpr std::uint64_t kMaxFileBytes = std::uint64_t{1} << 30;

std::int32_t ZQ_STDCALL CountReports(std::int32_t kind, const wchar_t*, void* context) {
  if (kind == ZqReportDetection) ++*static_cast<std::uint32_t*>(context);
  return 0;
}

// A view of the file: as an image when it is one, else its bytes as stored.
UniqueView MapFile(HANDLE file, std::uint64_t& size) noexcept {
  UniqueHandle image(::CreateFileMappingW(file, nullptr, PAGE_READONLY | SEC_IMAGE, 0, 0, nullptr));
  if (image) {
    UniqueView view(::MapViewOfFile(image.get(), FILE_MAP_READ, 0, 0, 0));
    if (view) {
      size = MappingExtent(::GetCurrentProcess(), const_cast<void*>(view.get()));
      return view;
    }
  }
  LARGE_INTEGER length{};
  if (!::GetFileSizeEx(file, &length) || length.QuadPart <= 0) {
    size = 0;
    return UniqueView();
  }
  size = static_cast<std::uint64_t>(length.QuadPart);
  UniqueHandle data(::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr));
  return UniqueView(data ? ::MapViewOfFile(data.get(), FILE_MAP_READ, 0, 0, 0) : nullptr);
}

bool NotFound(DWORD error) noexcept { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

}  // namespace

FileVerdict ConfirmFile(const std::wstring& path, const FileScanner& engine) noexcept {
  if (engine.scanMemory == nullptr) return FileVerdict::Unreadable;
  try {
    UniqueFile file(::CreateFileW(LongPathForm(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                  nullptr));
    if (!file) return NotFound(::GetLastError()) ? FileVerdict::Missing : FileVerdict::Unreadable;
    std::uint64_t size = 0;
    const UniqueView view = MapFile(file.get(), size);
    if (size == 0) {
      // An empty file holds no signature.
      LARGE_INTEGER length{};
      return ::GetFileSizeEx(file.get(), &length) && length.QuadPart == 0 ? FileVerdict::Clean
                                                                          : FileVerdict::Unreadable;
    }
    if (!view || size > kMaxFileBytes) return FileVerdict::Unreadable;
    // The engine reads a copy: a page of the view that cannot be read (a
    // section without access, a file cut short meanwhile) fails the copy
    // here instead of faulting inside the engine.
    const auto bytes = static_cast<std::size_t>(size);
    std::unique_ptr<std::uint8_t[]> copy(new (std::nothrow) std::uint8_t[bytes]);
    SIZE_T copied = 0;
    if (!copy || !::ReadProcessMemory(::GetCurrentProcess(), view.get(), copy.get(), bytes, &copied) ||
        copied != bytes) {
      return FileVerdict::Unreadable;
    }
    std::uint32_t reports = 0;
    const std::int32_t result =
        engine.scanMemory(engine.scanner, copy.get(), static_cast<std::uint32_t>(bytes), &CountReports, &reports);
    if (reports > 0) return FileVerdict::Infected;
    return result < 0 ? FileVerdict::Unreadable : FileVerdict::Clean;
  } catch (...) {
    return FileVerdict::Unreadable;
  }
}
