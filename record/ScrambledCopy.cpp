/*
 * Reads block-sized chunks until ReadFile reports zero bytes, scrambles each chunk in place,
 * writes it and adds its length to original.size.
 */
#include "record/ScrambledCopy.h"

#include "QuarantineFormat.h"

bool CopyScrambled(HANDLE source, HANDLE target, std::span<std::uint8_t> block, ScrambleDirection direction,
                   OriginalBytes& original) noexcept {
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(source, block.data(), static_cast<DWORD>(block.size()), &read, nullptr)) return false;
    if (read == 0) return true;
    const auto bytes = block.first(read);
    // The hash sees the bytes before scrambling when quarantining and after it when restoring.
    if (direction == ScrambleDirection::Quarantine) original.hash.Update(bytes);
    ScrambleQuarantineBytes(bytes.data(), read);
    if (direction == ScrambleDirection::Restore) original.hash.Update(bytes);
    original.size += read;
    DWORD written = 0;
    if (!::WriteFile(target, bytes.data(), read, &written, nullptr)) return false;
    if (written != read) {
      ::SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
  }
}
