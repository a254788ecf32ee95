/*
 * Names the current process by its id and its creation time as 16 hex digits joined by a dash, so
 * a reused process id gives a different text; a run id appends a slash and the run's start as 16
 * more hex digits, and IsRunOf matches that form.
 */
#include "RunRecord.h"

#include <windows.h>

#include <cstdio>

namespace {

std::uint64_t FileTimeValue(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

std::string Hex16(std::uint64_t value) {
  char text[20];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

std::string OwnerText(const RunOwner& owner) {
  return std::to_string(owner.processId) + "-" + Hex16(owner.processStarted);
}

}  // namespace

RunOwner CurrentRunOwner() noexcept {
  RunOwner owner;
  owner.processId = ::GetCurrentProcessId();
  FILETIME created{}, exited{}, kernel{}, user{};
  // If GetProcessTimes fails, processStarted keeps the value RunOwner starts with.
  if (::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) {
    owner.processStarted = FileTimeValue(created);
  }
  return owner;
}

std::wstring RunOwnerText(const RunOwner& owner) {
  const std::string text = OwnerText(owner);
  // The text holds only digits, hex letters and a dash, so copying each char into a wchar_t is
  // exact.
  return std::wstring(text.begin(), text.end());
}

std::wstring RunRecordName(const RunOwner& owner) {
  return kRunRecordPrefix + RunOwnerText(owner) + kRunRecordExtension;
}

std::string RunIdText(const RunOwner& owner, std::uint64_t runStarted) {
  return OwnerText(owner) + "/" + Hex16(runStarted);
}

bool IsRunOf(std::string_view runId, const RunOwner& owner) {
  const std::string prefix = OwnerText(owner) + "/";
  // The length test demands exactly 16 characters after the slash.
  return runId.size() == prefix.size() + 16 && runId.starts_with(prefix);
}
