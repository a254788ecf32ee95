// What the update component knows about the installed and the offered
// signature library: read from "update.ini" beside the component (format in
// suite/update/README.md).
#pragma once

#include <cstdint>
#include <string>

struct UpdateSettings {
  bool readable = false;           // the file exists and names both dates, or "due"
  std::int32_t installedDate = 0;  // YYYYMMDD, 0 when not given
  std::int32_t availableDate = 0;  // YYYYMMDD, 0 when not given
  std::int32_t dueOverride = -1;   // "due": 1 or 0 decides alone; -1 when absent
};

UpdateSettings ReadUpdateSettings(const std::wstring& iniPath);

// Due when the file says so outright, else when a newer library is offered.
bool UpdateIsDue(const UpdateSettings& settings) noexcept;
