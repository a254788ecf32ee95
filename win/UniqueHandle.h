// Move-only owners for the Windows resources the suite's programs hold, and
// typed late binding of exported entry points.
//
// One owner template, one set of traits per kind of resource: kernel handles
// (empty = null), file handles (empty = INVALID_HANDLE_VALUE), find handles,
// change notifications, loaded libraries, LocalAlloc'd memory and mapped
// views. Closing keeps the
// thread's last-error value, so an owner going out of scope between a failing
// call and GetLastError() does not hide the error.
#pragma once

#include <windows.h>

#include <type_traits>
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

  // Closes now and reports whether closing succeeded (for handles whose close
  // can fail meaningfully, such as a written file). True when already empty.
  bool close() noexcept { return value_ == Traits::Empty() || Traits::Close(release()); }

 private:
  Value value_ = Traits::Empty();
};

struct KernelHandleTraits {
  using Value = HANDLE;
  static Value Empty() noexcept { return nullptr; }
  static bool Close(Value value) noexcept { return ::CloseHandle(value) != FALSE; }
};

struct FileHandleTraits {
  using Value = HANDLE;
  static Value Empty() noexcept { return INVALID_HANDLE_VALUE; }
  static bool Close(Value value) noexcept { return ::CloseHandle(value) != FALSE; }
};

struct FindHandleTraits {
  using Value = HANDLE;
  static Value Empty() noexcept { return INVALID_HANDLE_VALUE; }
  static bool Close(Value value) noexcept { return ::FindClose(value) != FALSE; }
};

struct ChangeNotificationTraits {
  using Value = HANDLE;
  static Value Empty() noexcept { return INVALID_HANDLE_VALUE; }
  static bool Close(Value value) noexcept { return ::FindCloseChangeNotification(value) != FALSE; }
};

struct LibraryTraits {
  using Value = HMODULE;
  static Value Empty() noexcept { return nullptr; }
  static bool Close(Value value) noexcept { return ::FreeLibrary(value) != FALSE; }
};

struct LocalMemoryTraits {
  using Value = HLOCAL;
  static Value Empty() noexcept { return nullptr; }
  static bool Close(Value value) noexcept { return ::LocalFree(value) == nullptr; }
};

struct MappedViewTraits {
  using Value = const void*;
  static Value Empty() noexcept { return nullptr; }
  static bool Close(Value value) noexcept { return ::UnmapViewOfFile(value) != FALSE; }
};

// Process, thread, token, event and mapping handles (null when empty).
using UniqueHandle = UniqueResource<KernelHandleTraits>;
// Handles from CreateFileW (INVALID_HANDLE_VALUE when empty).
using UniqueFile = UniqueResource<FileHandleTraits>;
// Handles from FindFirstFileW.
using UniqueFind = UniqueResource<FindHandleTraits>;
// Handles from FindFirstChangeNotificationW.
using UniqueChangeNotification = UniqueResource<ChangeNotificationTraits>;
// A library loaded with LoadLibraryExW.
using UniqueLibrary = UniqueResource<LibraryTraits>;
// Memory that a Windows call allocated with LocalAlloc for the caller.
using UniqueLocalMemory = UniqueResource<LocalMemoryTraits>;
// A view from MapViewOfFile.
using UniqueView = UniqueResource<MappedViewTraits>;

// Resolves an exported entry point into a typed function pointer. The type
// carries the calling convention, so a caller cannot get it wrong; a missing
// export gives null. Where the SDK declares the function, name the type with
// decltype (ZQ_GET_PROC) so that the compiler checks it against that
// declaration.
template <typename Fn>
Fn GetProc(HMODULE library, const char* nameOrOrdinal) noexcept {
  static_assert(std::is_pointer_v<Fn> && std::is_function_v<std::remove_pointer_t<Fn>>,
                "GetProc resolves function pointers only");
  if (library == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(library, nameOrOrdinal)));
}

// GetProc typed from the SDK's own declaration of `function`.
#define ZQ_GET_PROC(library, function) GetProc<decltype(&::function)>((library), #function)
