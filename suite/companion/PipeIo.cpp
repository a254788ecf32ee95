#include "PipeIo.h"

#include <cwchar>
#include <string_view>

namespace {

// Large images go out in pieces small enough to pass in one step. Under Wine
// a pipe write carries its bytes inside one message to the Wine server; a
// message that does not fit the socket's buffer at once can be interrupted
// by a signal half-way, which Wine treats as fatal ("partial write 65536",
// seen under load with 1 MiB pieces: the companion died mid-image).
constexpr DWORD kWriteChunk = 48u << 10;

bool ParseProcessId(const wchar_t* text, DWORD& processId) noexcept {
  wchar_t* end = nullptr;
  const unsigned long long value = std::wcstoull(text, &end, 10);
  if (end == text || *end != L'\0' || value == 0 || value > 0xFFFFFFFFull) return false;
  processId = static_cast<DWORD>(value);
  return true;
}

}  // namespace

UniqueFile ConnectToPlugIn(int argc, wchar_t** argv) noexcept {
  DWORD peer = 0;
  if (argc != 5 || std::wcscmp(argv[1], L"--pipe") != 0 || std::wcscmp(argv[3], L"--peer") != 0 ||
      !std::wstring_view(argv[2]).starts_with(L"\\\\.\\pipe\\") || !ParseProcessId(argv[4], peer)) {
    return {};
  }
  // Identification only: the plug-in's host may learn who the companion is,
  // never act as it.
  UniqueFile pipe(::CreateFileW(argv[2], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  ULONG server = 0;
  if (!pipe || !::GetNamedPipeServerProcessId(pipe.get(), &server) || server != peer) return {};
  return pipe;
}

bool WriteAll(HANDLE pipe, const std::uint8_t* data, std::size_t size) noexcept {
  while (size > 0) {
    const DWORD chunk = size < kWriteChunk ? static_cast<DWORD>(size) : kWriteChunk;
    DWORD written = 0;
    if (!::WriteFile(pipe, data, chunk, &written, nullptr) || written == 0) return false;
    data += written;
    size -= written;
  }
  return true;
}

bool ReadExact(HANDLE pipe, std::uint8_t* data, std::size_t size) noexcept {
  while (size > 0) {
    DWORD read = 0;
    if (!::ReadFile(pipe, data, static_cast<DWORD>(size), &read, nullptr) || read == 0) return false;
    data += read;
    size -= read;
  }
  return true;
}
