#include "scan/ModuleSources.h"

#include "common/Wow64Paths.h"
#include "win/ProcessEnded.h"

namespace {

// The largest image this plug-in reads into its own memory and hands to the
// engine in one call.
constexpr std::uint64_t kMaxImageBytes = std::uint64_t{1} << 30;

ImageReadResult Unread(ModuleSkip reason) noexcept { return {ImageRead::Unread, reason}; }

}  // namespace

// A 32-bit process read by the 64-bit plug-in names the files it loaded from
// SysWOW64 as "<system>\x.dll", which from here is the 64-bit namesake.
LoaderEntry ListedModules::Loader() {
  LoaderEntry entry;
  entry.path = listing_.ModulePath();
  if (!entry.path.empty() && listing_.View() == ProcessView::Wow64) {
    entry.path = PathFromWow64View(entry.path, folders_.system, folders_.windows);
  }
  if (const auto info = listing_.ModuleInfo()) entry.size = info->imageSize;
  return entry;
}

ImageReadResult ListedModules::Read(const KernelIdentity& image, std::span<std::uint8_t> into) noexcept {
  SIZE_T bytesRead = 0;
  if (!::ReadProcessMemory(listing_.Process(), image.base, into.data(), into.size(), &bytesRead)) {
    if (listing_.ProcessEnded()) return {ImageRead::ProcessGone, ModuleSkip::ProcessEnded};
    return Unread(ModuleSkip::ReadFailed);
  }
  // Part of an image is not the image: what was left out could hold the
  // signature.
  if (bytesRead != into.size()) return Unread(ModuleSkip::ShortRead);
  return {ImageRead::Complete};
}

std::uint64_t ListedModules::MaxImageBytes() const noexcept { return kMaxImageBytes; }

// The companion names files as a 64-bit process does; from this 32-bit
// plug-in a 64-bit "<system>\x.dll" is reached through Sysnative, so that the
// clean list, the record, quarantine and deletion name the file the process
// loaded, never its 32-bit namesake.
std::optional<KernelIdentity> CompanionModules::Identity() {
  const auto& module = Current();
  if (module.file.empty()) return std::nullopt;
  // The base is the other process's 64-bit address: only the companion uses it.
  return KernelIdentity{nullptr, PathFrom32BitView(module.file, folders_.system, folders_.windows), module.extent};
}

LoaderEntry CompanionModules::Loader() {
  const auto& module = Current();
  LoaderEntry entry;
  if (!module.loaderPath.empty()) entry.path = PathFrom32BitView(module.loaderPath, folders_.system, folders_.windows);
  // The companion sends 0 when the loader gave no size.
  if (module.loaderSize != 0) entry.size = module.loaderSize;
  return entry;
}

ImageReadResult CompanionModules::Read(const KernelIdentity&, std::span<std::uint8_t> into) noexcept {
  switch (client_.ReadImage(processId_, Current(), into)) {
    case CompanionReply::Ok:
      return {ImageRead::Complete};
    case CompanionReply::ProcessGone:
      return {ImageRead::ProcessGone, ModuleSkip::ProcessEnded};
    case CompanionReply::NoMemory:
      return Unread(ModuleSkip::NoMemory);
    case CompanionReply::Broken:
      return {ImageRead::SourceBroken};
    default:
      return Unread(ModuleSkip::ReadFailed);
  }
}

std::uint64_t CompanionModules::MaxImageBytes() const noexcept { return zqcompanion::kMaxImageBytes; }

bool CompanionModules::ProcessEnded() const noexcept { return HasEnded(process_); }
