// IUpdateChecker: the object that the suite's update component ZQolX.dll
// hands out from its factory at ordinal 12. Shared by the plug-in, which
// calls three of its slots, and by the component, which implements all.
//
// The plug-in and the component call each other by slot position with the
// platform's default member-function convention (thiscall on x86), so the
// order below is the contract. Single inheritance, pure virtual operations
// and no virtual destructor: GCC's ABI gives a virtual destructor two slots,
// which would shift every later one. The destructor is protected so that no
// caller deletes an object that another module's heap owns.
#pragma once

#include <cstdint>

class IUpdateChecker {
 public:
  // Slot 0: date of the signature library installed now (YYYYMMDD), 0 when
  // unknown.
  virtual std::int32_t GetInstalledDate() noexcept = 0;
  // Slot 1: where the suite lives, as narrow text in the caller's ANSI code
  // page ending in "zq\"; null means "unknown". 1 when taken.
  virtual std::int32_t SetSuiteFolder(const char* suiteFolder) noexcept = 0;
  // Slot 2: the folder given to SetSuiteFolder ("" when none).
  virtual const char* GetSuiteFolder() noexcept = 0;
  // Slot 3: UpdateDue when an update is due; any other value means none.
  virtual std::int32_t QueryUpdateState() noexcept = 0;
  // Slot 4: date of the newest library on offer (YYYYMMDD), 0 when unknown.
  virtual std::int32_t GetAvailableDate() noexcept = 0;
  // Slot 5: reads the component's settings again. 1 when they were read.
  virtual std::int32_t ReloadSettings() noexcept = 0;
  // Slot 6: the value given to SetCheckFlag (0 before any call).
  virtual std::int32_t GetCheckFlag() noexcept = 0;
  // Slot 7: non-zero enables the check that QueryUpdateState makes.
  virtual std::int32_t SetCheckFlag(std::int32_t enabled) noexcept = 0;

 protected:
  ~IUpdateChecker() = default;
};

// The one state code whose meaning the plug-in relies on.
inline constexpr std::int32_t UpdateDue = 10089;

// The factory's type: no arguments, a new checker or null.
using UpdateCheckerFactory = IUpdateChecker*(__stdcall*)();
