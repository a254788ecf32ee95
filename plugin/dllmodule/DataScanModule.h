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

  DataScanNewWFn DataScanNewW = nullptr;
  DataScanDeleteFn DataScanDelete = nullptr;
  DataScanGetLibDateFn DataScanGetLibDate = nullptr;
  DataScanFileWFn DataScanFileW = nullptr;
  DataScanMemoryWFn DataScanMemoryW = nullptr;
};

}  // namespace ZqExpert
