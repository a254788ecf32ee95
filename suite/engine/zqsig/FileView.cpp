/*
 * Owns a read-only mapping of a whole file and exposes it as a byte span. Open releases any
 * earlier mapping, maps the file (a mapping object plus a view on Windows, mmap elsewhere) and
 * then closes the file handle, which the mapping does not need. Close undoes the mapping and
 * resets the pointer and size, and both the destructor and move assignment go through it. An empty
 * file opens successfully as a null pointer with size zero.
 */
#include "FileView.h"

#include <utility>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace zqsig {

FileView::~FileView() { Close(); }

FileView::FileView(FileView&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapping_(std::exchange(other.mapping_, nullptr)) {}

FileView& FileView::operator=(FileView&& other) noexcept {
  // Without this check, Close would unmap the view that is about to be taken over.
  if (this != &other) {
    Close();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapping_ = std::exchange(other.mapping_, nullptr);
  }
  return *this;
}

#if defined(_WIN32)

namespace {

std::string SystemMessage(DWORD code) {
  char text[256] = {};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                 sizeof text, nullptr);
  std::string message(text, n);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
    message.pop_back();
  return message.empty() ? "error " + std::to_string(code) : message;
}

// The first call counts the terminating null too: for "ab" n is 3, and the resize drops the null
// to leave 2 characters; a failed conversion gives n 0 and an empty string.
std::wstring Wide(const std::string& path) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
  std::wstring wide(n > 0 ? n : 1, L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wide.data(), n);
  wide.resize(wide.size() - 1);
  return wide;
}

}  // namespace

bool FileView::Open(const std::string& path, std::string& why) {
  Close();
  const std::wstring wide = Wide(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    why = "is a directory";
    return false;
  }
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    why = SystemMessage(GetLastError());
    return false;
  }
  LARGE_INTEGER size{};
  bool ok = GetFileSizeEx(file, &size) != 0;
  // Both size_ and the mapped view must fit a size_t, which a 32-bit build may not allow.
  if (ok && static_cast<unsigned long long>(size.QuadPart) > SIZE_MAX) {
    CloseHandle(file);
    why = "file too large for this build's address space";
    return false;
  }
  if (ok && size.QuadPart > 0) {
    mapping_ = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    ok = mapping_ != nullptr;
    if (ok) {
      data_ = static_cast<const std::uint8_t*>(MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 0));
      ok = data_ != nullptr;
    }
  }
  // Read before CloseHandle, which may change the last error.
  const DWORD error = GetLastError();
  CloseHandle(file);
  if (!ok) {
    Close();
    why = SystemMessage(error);
    return false;
  }
  // Set only on success, so a failed open leaves the object empty.
  size_ = static_cast<std::size_t>(size.QuadPart);
  return true;
}

void FileView::Close() {
  if (data_) UnmapViewOfFile(data_);
  if (mapping_) CloseHandle(mapping_);
  data_ = nullptr;
  mapping_ = nullptr;
  size_ = 0;
}

#else

bool FileView::Open(const std::string& path, std::string& why) {
  Close();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0;
  // Saved at once, because the calls that follow may overwrite errno.
  int error = errno;
  // Opening a directory read-only succeeds here, so the directory is caught from the file type
  // instead.
  if (ok && S_ISDIR(info.st_mode)) {
    ::close(fd);
    why = "is a directory";
    return false;
  }
  // mmap rejects a zero length, so an empty file stays unmapped and opens as an empty span.
  if (ok && info.st_size > 0) {
    void* view = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    error = errno;
    ok = view != MAP_FAILED;
    if (ok) {
      data_ = static_cast<const std::uint8_t*>(view);
      size_ = static_cast<std::size_t>(info.st_size);
      ::madvise(view, size_, MADV_SEQUENTIAL);
    }
  }
  ::close(fd);
  if (!ok) why = std::strerror(error);
  return ok;
}

void FileView::Close() {
  if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

#endif

}  // namespace zqsig
