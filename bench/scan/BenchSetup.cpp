/*
 * Provides the timing helpers and the setup the scan benchmarks share. It picks the real engine
 * when both of its built files exist, otherwise the fixture engine, then opens the scanner and the
 * process-status library. It also builds each victim's library list, copying a clean DLL four
 * times.
 */
#include "BenchSetup.h"

#include "module/ModuleState.h"

#include <cstdio>

LONGLONG Now() {
  LARGE_INTEGER now{};
  ::QueryPerformanceCounter(&now);
  return now.QuadPart;
}

// Queries the counter frequency on every call; for example, 5,000,000 ticks at 10 MHz gives 0.5 s.
double Seconds(LONGLONG ticks) {
  LARGE_INTEGER frequency{};
  ::QueryPerformanceFrequency(&frequency);
  return static_cast<double>(ticks) / static_cast<double>(frequency.QuadPart);
}

bool OpenBenchEngine(ScanSettings& settings, std::wstring& engineName) {
  // The real engine is used only when both its DLL and its library exist, so an engine is never
  // paired with the other one's library.
  const bool real =
      zqtest::FileExists(zqtest::BinPath(L"ZQDataScan.dll")) && zqtest::FileExists(zqtest::BinPath(L"scan_bench.vlb"));
  const std::wstring engine = zqtest::BinPath(real ? L"ZQDataScan.dll" : L"fixture_engine.dll");
  const std::wstring library = zqtest::BinPath(real ? L"scan_bench.vlb" : L"scan_bench.fixture.txt");
  // The checks short-circuit in order: the module loads, the memory-scan export is present, the
  // scanner is created, then the process-status library loads.
  if (!dataScanModule.Load(engine.c_str()) || !dataScanModule.DataScanMemoryW ||
      (settings.scanner = dataScanModule.DataScanNewW(library.c_str())) == 0 || !perfMonitorModule.Load(nullptr)) {
    std::printf("error: cannot open the engine %ls on %ls\n", engine.c_str(), library.c_str());
    return false;
  }
  engineName = (real ? L"real (" : L"fixture (") + engine + L")";
  // As a run fills them: the pass takes 64-bit system-folder paths through
  // Sysnative, so that they never meet their 32-bit namesakes in its lists.
  wchar_t folder[MAX_PATH] = {};
  // The returned character count sets the string's length, so a call that fails and returns 0
  // leaves the string empty.
  settings.systemFolder.assign(folder, ::GetSystemDirectoryW(folder, MAX_PATH));
  settings.windowsFolder.assign(folder, ::GetWindowsDirectoryW(folder, MAX_PATH));
  return true;
}

std::vector<std::wstring> VictimLibraries(const zqtest::TempFolder& folder, const std::wstring& prefix,
                                          const std::wstring& cleanDll) {
  std::vector<std::wstring> libraries = {L"shell32.dll",  L"ole32.dll",   L"user32.dll",   L"gdi32.dll",
                                         L"comctl32.dll", L"wininet.dll", L"oleaut32.dll", L"crypt32.dll"};
  // Adds prefix0.dll through prefix3.dll in the folder, which brings the list to twelve entries.
  for (int i = 0; i < 4; ++i) {
    const std::wstring copy = folder / (prefix + std::to_wstring(i) + L".dll");
    zqtest::CopyTo(cleanDll, copy);
    libraries.push_back(copy);
  }
  return libraries;
}
