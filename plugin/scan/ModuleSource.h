// The modules of one process as the scan pass walks them, from whichever
// side lists and reads them: this plug-in itself (ListedModules) or, for a
// 64-bit process under WoW64, the 64-bit companion (CompanionModules). The
// pass's checks (the kernel's identity, the image's size, the clean list,
// rewritten loader entries, the read, coverage) are written once, over this
// interface.
#pragma once

#include "scan/Coverage.h"
#include "win/KernelIdentity.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

// What the process's own loader list says of a module, which the process can
// rewrite: used only to show such tampering.
struct LoaderEntry {
  std::wstring path;                  // in this plug-in's view; empty when unknown
  std::optional<std::uint64_t> size;  // the image size it gives
};

enum class ImageRead {
  Complete,      // every byte of the extent was read
  Unread,        // this module could not be read; its process goes on
  ProcessGone,   // the process has ended: nothing more can be read from it
  SourceBroken,  // the source can read nothing more (a companion that broke off)
};

struct ImageReadResult {
  ImageRead outcome;
  ModuleSkip reason = ModuleSkip::ReadFailed;  // for Unread and ProcessGone
};

class ModuleSource {
 public:
  // Moves to the next module; false once past the last.
  virtual bool Next() noexcept = 0;
  // What the kernel says the module at the cursor is, its path in this
  // plug-in's view (the path by which this process reaches the file); empty
  // when its base is no image mapping or the kernel names no file. May throw
  // std::bad_alloc.
  virtual std::optional<KernelIdentity> Identity() = 0;
  // What the loader list says of the module at the cursor. Asked only of
  // modules that are read, since asking can be slow. May throw std::bad_alloc.
  virtual LoaderEntry Loader() = 0;
  // Reads the image at the cursor over its kernel extent into `into`, which
  // is exactly `image.extent` bytes long.
  virtual ImageReadResult Read(const KernelIdentity& image, std::span<std::uint8_t> into) noexcept = 0;
  // The largest image the source reads in one piece.
  virtual std::uint64_t MaxImageBytes() const noexcept = 0;
  // True once the process has ended.
  virtual bool ProcessEnded() const noexcept = 0;

 protected:
  ~ModuleSource() = default;
};
