// A host for the log's run-level tests: drives WyMemScan.dll (loaded from
// beside itself) run by run, in step with the test through named events, and
// knows when a run's log thread has ended.
//
//   log_host.exe BASE RUNS
//
// Before each run it waits for "BASE-start"; after the run's status has
// arrived and every thread the run started has ended (so the log is
// complete and closed), it prints "Ended N" and sets "BASE-done". Both events
// are created by the test; so may be "BASE-status", which the host then sets
// as soon as a run's status has arrived. Other lines: "Start R", "OnStatus CODE TEXT|null",
// "LogPath PATH", "error ...".
//
// Thread ends are seen through a TLS callback, which the loader calls on
// every thread of the process as it starts and ends: the module gives its
// host no other signal that the log thread is done.
#include "ExpertModule.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

HANDLE statusArrived;
HANDLE statusForTest;    // "BASE-status", when the test made one
HANDLE runThreadsEnded;  // set when every thread started during a run has ended
volatile LONG tracking = 0;
volatile LONG liveThreads = 0;
volatile LONG startedThreads = 0;
DWORD trackedSlot = TLS_OUT_OF_INDEXES;

void NTAPI OnThreadEvent(PVOID, DWORD reason, PVOID) {
  if (trackedSlot == TLS_OUT_OF_INDEXES) return;
  if (reason == DLL_THREAD_ATTACH && tracking) {
    ::TlsSetValue(trackedSlot, reinterpret_cast<void*>(1));
    ::InterlockedIncrement(&liveThreads);
    ::InterlockedIncrement(&startedThreads);
  } else if (reason == DLL_THREAD_DETACH && ::TlsGetValue(trackedSlot) != nullptr) {
    // A run starts two threads, worker and log thread; the worker may end
    // before the log thread has come to life, which must not count as done.
    if (::InterlockedDecrement(&liveThreads) == 0 && startedThreads >= 2) ::SetEvent(runThreadsEnded);
  }
}

class Sink : public IExpertModuleSink {
 public:
  std::int32_t OnBegin(std::int32_t) override { return 0; }
  std::int32_t OnProgress(std::int32_t) override { return 0; }
  std::int32_t OnStatus(std::int32_t status, const wchar_t* text) override {
    if (text)
      std::printf("OnStatus %d %ls\n", status, text);
    else
      std::printf("OnStatus %d null\n", status);
    std::fflush(stdout);
    ::SetEvent(statusArrived);
    if (statusForTest) ::SetEvent(statusForTest);
    return 0;
  }
};

IExpertModule* LoadModule() {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dll(path, length);
  dll.erase(dll.rfind(L'\\') + 1).append(L"WyMemScan.dll");
  HMODULE plugin = ::LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  auto create =
      reinterpret_cast<CreateExpertModuleFn>(reinterpret_cast<void*>(::GetProcAddress(plugin, "CreateExpertModule")));
  return create ? create(nullptr) : nullptr;
}

bool RunOnce(IExpertModule& module) {
  ::ResetEvent(statusArrived);
  ::ResetEvent(runThreadsEnded);
  ::InterlockedExchange(&startedThreads, 0);
  ::InterlockedExchange(&tracking, 1);
  const std::int32_t started = module.Start();
  std::printf("Start %d\n", started);
  std::fflush(stdout);
  if (started != 1) return false;
  if (::WaitForSingleObject(statusArrived, 120000) != WAIT_OBJECT_0) {
    std::printf("error no status\n");
    return false;
  }
  const bool ended = ::WaitForSingleObject(runThreadsEnded, 120000) == WAIT_OBJECT_0;
  ::InterlockedExchange(&tracking, 0);
  if (!ended) std::printf("error run threads did not end\n");
  return ended;
}

}  // namespace

// The loader finds TLS callbacks between MinGW's __xl_a and __xl_z markers.
extern "C" __attribute__((section(".CRT$XLF"), used)) const PIMAGE_TLS_CALLBACK logHostThreadCallback = OnThreadEvent;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string base = argv[1];
  const int runs = std::atoi(argv[2]);
  statusArrived = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  runThreadsEnded = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  trackedSlot = ::TlsAlloc();
  HANDLE startRun = ::OpenEventA(SYNCHRONIZE, FALSE, (base + "-start").c_str());
  HANDLE runDone = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, (base + "-done").c_str());
  statusForTest = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, (base + "-status").c_str());
  IExpertModule* module = LoadModule();
  if (!module || !startRun || !runDone) {
    std::printf("error setup\n");
    return 2;
  }
  Sink sink;
  module->SetSink(&sink);
  for (int run = 1; run <= runs; ++run) {
    if (::WaitForSingleObject(startRun, 120000) != WAIT_OBJECT_0 || !RunOnce(*module)) return 3;
    std::printf("Ended %d\n", run);
    std::fflush(stdout);
    ::SetEvent(runDone);
  }
  wchar_t logPath[kLogPathCapacity] = {};
  module->GetLogPath(logPath);
  std::printf("LogPath %ls\n", logPath);
  return 0;
}
