// The memory of the pass's next process walked on a second thread while the
// pass scans the current one.
//
// Under Wine every query of another process's memory is a round trip
// through that process, and the walk of a process asks some fifty of them:
// on the pass's own thread it added about a third to a pass. Queries of two
// different processes wait on two different processes, so the walk of the
// next process costs the pass little while the current one is scanned.
//
// The walk lists the process's modules itself, for the bases it classifies
// images by, and keeps that handle open until the pass has scanned the
// process, so that its id cannot name another process meanwhile. The pass
// still lists the modules it scans when it reaches the process: a module
// loaded while an earlier process was scanned is scanned in this pass. One
// loaded between the walk's listing and the walk is taken for a hidden
// image and scanned as one, as it was when the walk followed the module
// scan.
//
// Threads: the pass's thread calls Begin and Take and owns the slot Take
// handed out until its next Take. The second thread touches only the slot
// handed to it and reads the rules (fixed for the pass) and the stop flag;
// it shares nothing else with the pass. Begin hands it a slot through an
// event, Take waits for the event it sets when the slot is walked: the events
// order every write to a slot before its next reader.
#pragma once

#include "dllmodule/PerfMonitorModule.h"
#include "scan/HiddenCodeScan.h"
#include "scan/ModuleListing.h"
#include "win/KernelIdentity.h"
#include "win/UniqueHandle.h"

#include <atomic>
#include <cstdint>

// One process's memory as the pass takes it.
struct WalkedProcess {
  explicit WalkedProcess(const CPerfMonitorModule& processStatus) noexcept : listing(processStatus) {}

  std::uint32_t processId = 0;
  ModuleListing listing;  // the walk's own, open on the process when it was walked
  WalkedMemory memory;
};

// What is walked, fixed for the pass.
struct WalkRules {
  const DeviceMap& devices;
  const std::atomic<bool>& stopRequested;  // a stopped pass walks no more memory
  // A WoW64 process is scanned only with the system folders known (else the
  // pass skips it, and its walk would be wasted).
  bool wow64FoldersKnown;
};

class MemoryWalkAhead {
 public:
  // Starts the second thread; without one, each walk is made on the pass's
  // own thread, inside Begin.
  MemoryWalkAhead(const CPerfMonitorModule& processStatus, const WalkRules& rules) noexcept;
  // Waits for the walk under way and ends the second thread.
  ~MemoryWalkAhead();
  MemoryWalkAhead(const MemoryWalkAhead&) = delete;
  MemoryWalkAhead& operator=(const MemoryWalkAhead&) = delete;

  // Starts walking `processId` in the slot that Take did not hand out last.
  // Call it once between two Takes.
  void Begin(std::uint32_t processId) noexcept;
  // Waits for the walk begun last and hands out its slot, valid until the
  // next Take.
  WalkedProcess& Take() noexcept;

 private:
  static DWORD WINAPI ThreadMain(void* self) noexcept;
  void Walk(WalkedProcess& slot) const noexcept;
  void WaitForSlot() noexcept;

  WalkRules rules_;
  WalkedProcess slots_[2];
  std::size_t filling_ = 0;              // the slot Begin fills next
  bool underWay_ = false;                // a Begin not yet taken
  WalkedProcess* handedOver_ = nullptr;  // the slot the second thread walks
  bool quit_ = false;                    // set, with `work_`, for the second thread to end
  UniqueHandle work_;                    // auto-reset: `handedOver_` is handed over, or quit_ set
  UniqueHandle ready_;                   // auto-reset: the slot handed over is walked
  UniqueHandle thread_;
};
