// Format of the quarantine files in "virBackup", for the plug-in that writes
// them and for whatever restores or inspects them. Plain C++, no Windows
// headers, so that any tool can include it.
//
// Content: no header and no trailer. A quarantine file has exactly the length
// of the infected file, and each of its bytes is the infected file's byte at
// the same position combined by exclusive or with `kQuarantineScrambleKey`.
// Applying the same operation to a quarantine file gives the infected file's
// bytes back. Nothing else is stored: not the original folder, the virus
// name, a time or a checksum.
//
// Names, for an infected file whose file-name part is N (made safe first:
// a ":" and the other characters Windows refuses in a name become "_", a
// device name such as "CON.dll" becomes "_CON.dll", so that a copy is always
// a plain file and never a stream of another file or a device):
//   - the first copy is "N.mvr";
//   - every further copy of a file named N, from another folder or the same
//     file quarantined again, is "N.2.mvr", then "N.3.mvr", ...: the first
//     free number. An existing quarantine file is never replaced, because its
//     original may already be deleted. A copy is written under a temporary
//     name ("~zq....tmp") and renamed, without replacing, to its number; a
//     crash leaves at most such a temporary, never a torn "N.mvr";
//   - when N itself ends in a dot and digits (for example "setup.1"), every
//     copy carries its number, the first included ("setup.1.1.mvr"), so that
//     a copy number is never mistaken for part of the name.
// Reversing: drop ".mvr", then drop one final "." followed by digits if there
// is one (StripQuarantineCopySuffix). What remains is N, without ambiguity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The one-byte key of every byte of every quarantine file. Changing it makes
// every existing quarantine file unreadable by tools built with the new value.
inline constexpr std::uint8_t kQuarantineScrambleKey = 0xA7;

// Ending of every quarantine file name (written in these letters).
inline constexpr std::wstring_view kQuarantineFileExtension = L".mvr";

// Scrambles (or unscrambles: the operation is its own inverse) in place.
inline void ScrambleQuarantineBytes(std::uint8_t* bytes, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) bytes[i] ^= kQuarantineScrambleKey;
}

// File name of copy `copyNumber` (1 for the first) of an infected file whose
// file-name part is `originalName`.
std::wstring QuarantineCopyName(std::wstring_view originalName, std::uint32_t copyNumber);

// Given a quarantine file name without its ".mvr", the original file name:
// one final copy number is removed, if there is one.
std::wstring_view StripQuarantineCopySuffix(std::wstring_view name) noexcept;
