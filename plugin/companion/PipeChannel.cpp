#include "companion/PipeChannel.h"

#include <string>

namespace {

constexpr DWORD kPipeBufferBytes = 1u << 20;
constexpr DWORD kTransferChunk = 1u << 20;

// A name no other pipe has: process id, a performance-counter reading and
// the channel's address. FILE_FLAG_FIRST_PIPE_INSTANCE makes the creation
// fail if someone holds the name anyway, so nobody else can sit on our pipe.
std::wstring FreshPipeName(const void* owner) {
  LARGE_INTEGER counter{};
  ::QueryPerformanceCounter(&counter);
  return L"\\\\.\\pipe\\ZqCompanion." + std::to_wstring(::GetCurrentProcessId()) + L"." +
         std::to_wstring(counter.QuadPart) + L"." + std::to_wstring(reinterpret_cast<std::uintptr_t>(owner));
}

}  // namespace

bool PipeChannel::Create(UniqueFile& clientEnd) noexcept {
  Close();
  try {
    const std::wstring name = FreshPipeName(this);
    UniqueFile server(::CreateNamedPipeW(name.c_str(),
                                         PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                         1, kPipeBufferBytes, kPipeBufferBytes, 0, nullptr));
    if (!server) return false;
    SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
    UniqueFile client(
        ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING, 0, nullptr));
    UniqueHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!client || !done) return false;
    pipe_ = std::move(server);
    done_ = std::move(done);
    clientEnd = std::move(client);
    return true;
  } catch (...) {
    return false;
  }
}

void PipeChannel::Close() noexcept {
  pipe_.reset();
  done_.reset();
}

DWORD PipeChannel::Transfer(bool write, std::uint8_t* data, DWORD size, ULONGLONG deadline) noexcept {
  const ULONGLONG now = ::GetTickCount64();
  if (now >= deadline) return 0;
  OVERLAPPED operation{};
  operation.hEvent = done_.get();
  ::ResetEvent(done_.get());
  const BOOL started = write ? ::WriteFile(pipe_.get(), data, size, nullptr, &operation)
                             : ::ReadFile(pipe_.get(), data, size, nullptr, &operation);
  if (!started && ::GetLastError() != ERROR_IO_PENDING) return 0;
  DWORD moved = 0;
  const DWORD wait = ::WaitForSingleObject(done_.get(), static_cast<DWORD>(deadline - now));
  if (wait != WAIT_OBJECT_0) {
    // The operation still refers to `data` and `operation`: cancel it and
    // wait until Windows has let go of both before returning.
    ::CancelIoEx(pipe_.get(), &operation);
    ::GetOverlappedResult(pipe_.get(), &operation, &moved, TRUE);
    return 0;
  }
  if (!::GetOverlappedResult(pipe_.get(), &operation, &moved, FALSE)) return 0;
  return moved;
}

bool PipeChannel::Write(const std::uint8_t* data, std::size_t size, ULONGLONG deadline) noexcept {
  while (size > 0 && pipe_) {
    const DWORD chunk = size < kTransferChunk ? static_cast<DWORD>(size) : kTransferChunk;
    const DWORD moved = Transfer(true, const_cast<std::uint8_t*>(data), chunk, deadline);
    if (moved == 0) return false;
    data += moved;
    size -= moved;
  }
  return size == 0;
}

bool PipeChannel::Read(std::uint8_t* data, std::size_t size, ULONGLONG deadline) noexcept {
  while (size > 0 && pipe_) {
    const DWORD chunk = size < kTransferChunk ? static_cast<DWORD>(size) : kTransferChunk;
    const DWORD moved = Transfer(false, data, chunk, deadline);
    if (moved == 0) return false;
    data += moved;
    size -= moved;
  }
  return size == 0;
}
