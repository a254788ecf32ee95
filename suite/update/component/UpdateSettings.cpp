/*
 * Reads three integers from the [update] section of the given ini file and derives from them
 * whether the file counts as readable and whether an update is due.
 */
#include "UpdateSettings.h"

#include <windows.h>

namespace {

constexpr wchar_t kSection[] = L"update";
// GetPrivateProfileIntW cannot say "missing"; a value no date or flag takes
// stands in for it.
constexpr INT kMissing = -1;

std::int32_t ReadInt(const wchar_t* key, const std::wstring& iniPath) {
  return static_cast<std::int32_t>(::GetPrivateProfileIntW(kSection, key, kMissing, iniPath.c_str()));
}

}  // namespace

UpdateSettings ReadUpdateSettings(const std::wstring& iniPath) {
  UpdateSettings settings;
  // A missing file keeps the defaults: unreadable, so UpdateIsDue answers not due.
  if (::GetFileAttributesW(iniPath.c_str()) == INVALID_FILE_ATTRIBUTES) return settings;
  const std::int32_t installed = ReadInt(L"installed", iniPath);
  const std::int32_t available = ReadInt(L"available", iniPath);
  const std::int32_t due = ReadInt(L"due", iniPath);
  // Zero, negative values and the -1 that marks an absent key all become 0.
  settings.installedDate = installed > 0 ? installed : 0;
  settings.availableDate = available > 0 ? available : 0;
  // Any nonzero value counts as 1; for example, due=5 becomes 1.
  if (due != kMissing) settings.dueOverride = due != 0 ? 1 : 0;
  settings.readable = settings.dueOverride != -1 || (settings.installedDate > 0 && settings.availableDate > 0);
  return settings;
}

bool UpdateIsDue(const UpdateSettings& settings) noexcept {
  if (!settings.readable) return false;
  if (settings.dueOverride != -1) return settings.dueOverride == 1;
  // YYYYMMDD integers compare in calendar order, so 20240301 > 20240229 makes the update due.
  return settings.availableDate > settings.installedDate;
}
