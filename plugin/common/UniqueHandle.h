// Move-only owners for the Windows resources the plug-in holds: kernel
// handles, file handles (whose "empty" value is INVALID_HANDLE_VALUE, not
// null) and loaded libraries. Closing keeps the thread's last-error value, so
// an owner going out of scope between a failing call and GetLastError() does
// not hide the error.
#pragma once

#include <windows.h>

#include <utility>

template <typename Traits>
class UniqueResource {
 public:
  using Value = typename Traits::Value;

  UniqueResource() noexcept = default;
  explicit UniqueResource(Value value) noexcept : value_(value) {}
  UniqueResource(UniqueResource&& other) noexcept : value_(other.release()) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;
  ~UniqueResource() { reset(); }

  Value get() const noexcept { return value_; }
  explicit operator bool() const noexcept { return value_ != Traits::Empty(); }

  Value release() noexcept { return std::exchange(value_, Traits::Empty()); }

  void reset(Value value = Traits::Empty()) noexcept {
    Value old = std::exchange(value_, value);
    if (old != Traits::Empty()) {
      const DWORD lastError = ::GetLastError();
      Traits::Close(old);
      ::SetLastError(lastError);
    }
  }

 private:
  Value value_ = Traits::Empty();
};

struct KernelHandleTraits {
  using Value = HANDLE;
  static Value Empty() noexcept { return nullptr; }
  static void Close(Value value) noexcept { ::CloseHandle(value); }
};

struct FileHandleTraits {
  using Value = HANDLE;
  static Value Empty() noexcept { return INVALID_HANDLE_VALUE; }
  static void Close(Value value) noexcept { ::CloseHandle(value); }
};

struct LibraryTraits {
  using Value = HMODULE;
  static Value Empty() noexcept { return nullptr; }
  static void Close(Value value) noexcept { ::FreeLibrary(value); }
};

// Process, thread, token and event handles (null when empty).
using UniqueHandle = UniqueResource<KernelHandleTraits>;
// Handles from CreateFileW (INVALID_HANDLE_VALUE when empty).
using UniqueFile = UniqueResource<FileHandleTraits>;
// A library loaded with LoadLibraryExW.
using UniqueLibrary = UniqueResource<LibraryTraits>;

// Resolves an exported entry point into a typed function pointer. The type
// carries the calling convention, so a caller cannot get it wrong; a missing
// export gives null.
template <typename Fn>
Fn GetProc(HMODULE library, const char* nameOrOrdinal) noexcept {
  if (library == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(library, nameOrOrdinal)));
}
