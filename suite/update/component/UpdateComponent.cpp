// ZQolX.dll, the suite's update component: hands out IUpdateChecker objects
// from its factory, exported at ordinal 12 only (ZQolX.def).
//
// Callers such as the memory-scanning plug-in abandon the objects they get
// (the interface has no release); the component keeps them all and frees
// them when it is unloaded, which the plug-in does before its next check.
#include "UpdateChecker.h"
#include "UpdateSettings.h"
#include "win/ExclusiveLock.h"
#include "win/ModuleFileName.h"
#include "win/StaticRuntime.h"

#include <windows.h>

#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

// Codes besides UpdateDue; documented in suite/update/README.md.
constexpr std::int32_t kUpToDate = 10088;
constexpr std::int32_t kCheckDisabled = 10087;
constexpr std::int32_t kSettingsUnreadable = 10086;

HMODULE componentModule = nullptr;

std::wstring SettingsPath() {
  std::wstring path = ModuleFileName(componentModule);
  if (path.empty()) return {};
  path.erase(path.rfind(L'\\') + 1);
  return path + L"update.ini";
}

class UpdateChecker final : public IUpdateChecker {
 public:
  std::int32_t GetInstalledDate() noexcept override { return settings_.installedDate; }

  std::int32_t SetSuiteFolder(const char* suiteFolder) noexcept override {
    try {
      suiteFolder_ = suiteFolder ? suiteFolder : "";
    } catch (...) {
      suiteFolder_.clear();
      return 0;
    }
    return suiteFolder ? 1 : 0;
  }

  const char* GetSuiteFolder() noexcept override { return suiteFolder_.c_str(); }

  std::int32_t QueryUpdateState() noexcept override {
    if (checkFlag_ == 0) return kCheckDisabled;
    // Read afresh: the updater rewrites the file while a checker may live.
    if (!ReloadSettings()) return kSettingsUnreadable;
    return UpdateIsDue(settings_) ? UpdateDue : kUpToDate;
  }

  std::int32_t GetAvailableDate() noexcept override { return settings_.availableDate; }

  std::int32_t ReloadSettings() noexcept override {
    try {
      settings_ = ReadUpdateSettings(SettingsPath());
    } catch (...) {
      settings_ = UpdateSettings{};
    }
    return settings_.readable ? 1 : 0;
  }

  std::int32_t GetCheckFlag() noexcept override { return checkFlag_; }

  std::int32_t SetCheckFlag(std::int32_t enabled) noexcept override {
    checkFlag_ = enabled;
    return 1;
  }

 private:
  UpdateSettings settings_;
  std::string suiteFolder_;
  std::int32_t checkFlag_ = 0;
};

ExclusiveLock checkersLock;
std::vector<std::unique_ptr<UpdateChecker>> checkers;

}  // namespace

extern "C" IUpdateChecker* __stdcall CreateUpdateChecker() noexcept {
  try {
    auto checker = std::make_unique<UpdateChecker>();
    checker->ReloadSettings();
    const std::lock_guard hold(checkersLock);
    checkers.push_back(std::move(checker));
    return checkers.back().get();
  } catch (...) {
    return nullptr;
  }
}

// The plug-in loads and frees this component for every update check.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) componentModule = instance;
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) FreeStaticRuntimeBuffers();
  return TRUE;
}
