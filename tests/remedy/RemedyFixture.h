// Shared pieces of the remediation tests: contexts prepared as the scan pass
// leaves them, quarantine files read back, files held open or made unwritable.
#pragma once

#include "TestSupport.h"

#include "remedy/Quarantine.h"
#include "remedy/Remediation.h"
#include "scan/DetectionRecord.h"
#include "scan/ModuleListing.h"
#include "win/UniqueHandle.h"

#include <cstdint>
#include <string>
#include <vector>

namespace remedytest {

// Bytes that never contain a marker pattern, different for each `seed`.
std::vector<std::uint8_t> SampleBytes(std::size_t count, unsigned seed);

// The quarantine file's bytes with the scramble undone.
std::vector<std::uint8_t> Unscrambled(const std::wstring& quarantinePath);

// File names in `folder` (no subfolders), sorted.
std::vector<std::wstring> FilesIn(const std::wstring& folder);

// Opens `path` for reading without delete sharing: remediation can still copy
// the file but not delete it.
UniqueFile HoldWithoutDeleteSharing(const std::wstring& path);

// A folder made by the CTest fixture remedy_failing_io before each run (empty
// when the test runs outside CTest), holding "unreadable.dll", a link to
// /proc/self/mem, which opens but whose first read fails, and the modules
// "CON.dll" and "x.txt:y.dll", whose names Win32 parsing would take for a
// device and a stream.
std::wstring FailingIoFolder();

// A folder beside FailingIoFolder(), made by the same CTest fixture (empty
// outside CTest), holding "locked.dll", made immutable (chattr +i) when this
// machine allows it; otherwise "skip-reason.txt" says why not. The fixture's
// cleanup always clears the flag again.
std::wstring ImmutableFileFolder();

// What remediation is given for one infected module, as the run's binding
// gives it: where the module was found, the run's system folders, the
// quarantine, and the pass's listing of the process (its handle).
// Engines for the file confirmation: one that reports every buffer it is
// given, one that reports none, and one that fails on every buffer.
std::int32_t ZQ_STDCALL ReportEveryBuffer(ZqScannerHandle, const void*, std::uint32_t, ZqScanCallback callback,
                                          void* context);
std::int32_t ZQ_STDCALL ReportNoBuffer(ZqScannerHandle, const void*, std::uint32_t, ZqScanCallback, void*);
std::int32_t ZQ_STDCALL FailEveryBuffer(ZqScannerHandle, const void*, std::uint32_t, ZqScanCallback, void*);

struct RemedyContext {
  std::uint32_t processId = 0;
  std::wstring modulePath;
  std::wstring systemFolder;
  std::wstring windowsFolder;
  QuarantineStore quarantine;
  // What the file on disk is found to be; by default infected, as the
  // module it was found in.
  FileScanner engine{1, &ReportEveryBuffer};
};

// The context as the scan pass leaves it for the module `modulePath` of the
// process `processId`, with quarantine copies going to `quarantineFolder`.
void PrepareContext(RemedyContext& context, const std::wstring& quarantineFolder, const std::wstring& modulePath,
                    std::uint32_t processId);

// RemediateDetection for the context's module, with `listing` as the pass's
// listing of its process.
std::int32_t Remediate(DetectionRecord* record, RemedyContext& context, const ModuleListing& listing);

DetectionRecord MakeRecord(const std::wstring& filePath);

}  // namespace remedytest
