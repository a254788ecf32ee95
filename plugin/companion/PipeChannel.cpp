#include "companion/PipeChannel.h"

#include <sddl.h>

#include <string>
#include <vector>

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

// Memory that the security functions hand out with LocalAlloc.
struct LocalMemory {
  void* memory = nullptr;
  ~LocalMemory() {
    if (memory) ::LocalFree(memory);
  }
};

// The SID of the user the process runs as, in its string form.
bool CurrentUserSid(std::wstring& sid) {
  HANDLE rawToken = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &rawToken)) return false;
  UniqueHandle token(rawToken);
  DWORD bytes = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &bytes);
  if (bytes == 0) return false;
  std::vector<std::uint8_t> user(bytes);
  if (!::GetTokenInformation(token.get(), TokenUser, user.data(), bytes, &bytes)) return false;
  LocalMemory text;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid,
                                reinterpret_cast<wchar_t**>(&text.memory))) {
    return false;
  }
  sid = static_cast<const wchar_t*>(text.memory);
  return true;
}

// A security descriptor whose list grants the current user alone full access
// (protected: nothing is inherited into it). The default list of a pipe
// would let other accounts open it, or read its access list and wait.
bool CurrentUserOnly(LocalMemory& descriptor) {
  std::wstring sid;
  if (!CurrentUserSid(sid)) return false;
  const std::wstring sddl = L"D:P(A;;GA;;;" + sid + L")";
  return ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor.memory,
                                                                nullptr) != FALSE;
}

}  // namespace

bool PipeChannel::Create(std::wstring& name) noexcept {
  Close();
  try {
    LocalMemory descriptor;
    if (!CurrentUserOnly(descriptor)) return false;
    SECURITY_ATTRIBUTES security{sizeof(security), descriptor.memory, FALSE};
    std::wstring fresh = FreshPipeName(this);
    UniqueFile server(::CreateNamedPipeW(fresh.c_str(),
                                         PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                         1, kPipeBufferBytes, kPipeBufferBytes, 0, &security));
    UniqueHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!server || !done) return false;
    pipe_ = std::move(server);
    done_ = std::move(done);
    name = std::move(fresh);
    return true;
  } catch (...) {
    return false;
  }
}

bool PipeChannel::AcceptPeer(DWORD peerProcessId, ULONGLONG deadline) noexcept {
  if (!pipe_) return false;
  OVERLAPPED operation{};
  operation.hEvent = done_.get();
  ::ResetEvent(done_.get());
  bool connected = ::ConnectNamedPipe(pipe_.get(), &operation) != FALSE;
  if (!connected) {
    const DWORD error = ::GetLastError();
    DWORD unused = 0;
    connected = error == ERROR_PIPE_CONNECTED || (error == ERROR_IO_PENDING && Await(operation, deadline, unused));
  }
  ULONG clientId = 0;
  if (connected && ::GetNamedPipeClientProcessId(pipe_.get(), &clientId) && clientId == peerProcessId) return true;
  Close();
  return false;
}

void PipeChannel::Close() noexcept {
  pipe_.reset();
  done_.reset();
}

bool PipeChannel::Await(OVERLAPPED& operation, ULONGLONG deadline, DWORD& moved) noexcept {
  const ULONGLONG now = ::GetTickCount64();
  const DWORD wait =
      now >= deadline ? WAIT_TIMEOUT : ::WaitForSingleObject(done_.get(), static_cast<DWORD>(deadline - now));
  if (wait != WAIT_OBJECT_0) {
    // The operation still refers to its buffer and `operation`: cancel it
    // and wait until Windows has let go of both before returning.
    ::CancelIoEx(pipe_.get(), &operation);
    ::GetOverlappedResult(pipe_.get(), &operation, &moved, TRUE);
    return false;
  }
  return ::GetOverlappedResult(pipe_.get(), &operation, &moved, FALSE) != FALSE;
}

DWORD PipeChannel::Transfer(bool write, std::uint8_t* data, DWORD size, ULONGLONG deadline) noexcept {
  if (::GetTickCount64() >= deadline) return 0;
  OVERLAPPED operation{};
  operation.hEvent = done_.get();
  ::ResetEvent(done_.get());
  const BOOL started = write ? ::WriteFile(pipe_.get(), data, size, nullptr, &operation)
                             : ::ReadFile(pipe_.get(), data, size, nullptr, &operation);
  if (!started && ::GetLastError() != ERROR_IO_PENDING) return 0;
  DWORD moved = 0;
  return Await(operation, deadline, moved) ? moved : 0;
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
