// Wrapper of the suite's scan engine, ZQDataScan.dll.
#pragma once

#include "dllmodule/DLLModule.h"

#include <ZQDataScan.h>

namespace ZqExpert {

class CDataScanModule : public CDLLModule {
 public:
  bool Load(const wchar_t* path) noexcept override;
  // ExeFolder + "\zq\kernel\ZQDataScan.dll" (the doubled separator is harmless).
  std::wstring GetDefaultPath() const override;

  // What every engine exports with these signatures.
  DataScanNewWFn DataScanNewW = nullptr;
  DataScanDeleteFn DataScanDelete = nullptr;
  DataScanMemoryWFn DataScanMemoryW = nullptr;
  // Any engine exports these two, but only the suite's own gives them the
  // arguments declared here: they are set only when the engine reports
  // kDataScanInterfaceVersion, and stay null for a foreign engine even where
  // it exports them under the same names.
  DataScanGetLibDateFn DataScanGetLibDate = nullptr;
  DataScanFileWFn DataScanFileW = nullptr;

 protected:
  void ResolveEntryPoints() noexcept override;
};

}  // namespace ZqExpert
