// Wrapper of the suite's update component, ZQolX.dll, whose only entry point
// is the checker factory exported at ordinal 12.
#pragma once

#include "UpdateChecker.h"
#include "dllmodule/DLLModule.h"

namespace ZqExpert {

class CUpdateModule : public CDLLModule {
 public:
  bool Load(const wchar_t* path) noexcept override;
  // ExeFolder + "Install\ZQolX.dll". The update check always passes its own
  // path below "zq\", so this default is only used by a caller that asks.
  std::wstring GetDefaultPath() const override;

  UpdateCheckerFactory updateCheckerFactory = nullptr;

 protected:
  void ResolveEntryPoints() noexcept override;
};

}  // namespace ZqExpert
