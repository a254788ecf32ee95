/*
 * Answers the 32-bit plug-in's WoW64 questions by asking the system about processes and, for a
 * program file, by parsing its PE headers. IsX64Image reads one block from the file's start and
 * walks the DOS signature, the PE offset at 0x3C, the PE signature, the machine field and the
 * optional-header magic, with each read bounds-checked by ReadAt.
 */
#include "companion/Wow64.h"

#include "win/UniqueHandle.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr WORD kMachineAmd64 = 0x8664;
constexpr WORD kOptionalHeaderPe32Plus = 0x20B;
// The DOS header, the PE signature and the file header all lie in the first
// page of every program the linkers we know write.
constexpr DWORD kHeaderBytes = 4096;

template <typename T>
bool ReadAt(const std::uint8_t* bytes, DWORD size, DWORD offset, T& value) noexcept {
  // The offset is compared first so that size - offset cannot wrap. For example, size 100, offset
  // 98 and a 4-byte T leave 2 bytes, so the result is false.
  if (offset > size || size - offset < sizeof(T)) return false;
  std::memcpy(&value, bytes + offset, sizeof(T));
  return true;
}

}  // namespace

bool IsRunningUnderWow64() noexcept {
  BOOL wow64 = FALSE;
  return ::IsWow64Process(::GetCurrentProcess(), &wow64) && wow64;
}

bool IsNative64BitProcess(HANDLE process) noexcept {
  BOOL wow64 = TRUE;
  return ::IsWow64Process(process, &wow64) && !wow64;
}

bool IsX64Image(const std::wstring& path) noexcept {
  UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file) return false;
  std::uint8_t header[kHeaderBytes];
  DWORD size = 0;
  // A short file gives a size below the buffer's, and every ReadAt is bounded by that size.
  if (!::ReadFile(file.get(), header, sizeof(header), &size, nullptr)) return false;
  WORD dosMagic = 0, machine = 0, optionalMagic = 0;
  DWORD peOffset = 0, signature = 0;
  if (!ReadAt(header, size, 0, dosMagic) || dosMagic != IMAGE_DOS_SIGNATURE) return false;
  // Capping peOffset also keeps peOffset + 24 from overflowing.
  if (!ReadAt(header, size, 0x3C, peOffset) || peOffset > kHeaderBytes) return false;
  if (!ReadAt(header, size, peOffset, signature) || signature != IMAGE_NT_SIGNATURE) return false;
  // The machine field follows the 4-byte signature, and the optional magic follows the 20-byte
  // file header, at peOffset + 24.
  if (!ReadAt(header, size, peOffset + 4, machine) || machine != kMachineAmd64) return false;
  return ReadAt(header, size, peOffset + 24, optionalMagic) && optionalMagic == kOptionalHeaderPe32Plus;
}
