/*
 * Walks each process's memory ahead of the pass on a second thread, in two alternating slots:
 * Begin names slots_[filling_] in handedOver_ and signals work_, the thread walks that slot and
 * signals ready_, and Take waits on ready_, hands the slot out and flips filling_.
 */
#include "scan/MemoryWalkAhead.h"

MemoryWalkAhead::MemoryWalkAhead(const CPerfMonitorModule& processStatus, const WalkRules& rules) noexcept
    : rules_(rules), slots_{WalkedProcess(processStatus), WalkedProcess(processStatus)} {
  work_.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  ready_.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!work_ || !ready_) return;
  // The pass runs on a thread that holds this module loaded until it
  // leaves, and the pass ends this thread before it returns.
  thread_.reset(::CreateThread(nullptr, 0, &ThreadMain, this, 0, nullptr));
}

MemoryWalkAhead::~MemoryWalkAhead() {
  // After this wait the thread has finished its last walk, so setting quit_ only ends its loop.
  WaitForSlot();
  if (!thread_) return;
  quit_ = true;
  ::SetEvent(work_.get());
  ::WaitForSingleObject(thread_.get(), INFINITE);
}

DWORD WINAPI MemoryWalkAhead::ThreadMain(void* self) noexcept {
  auto& ahead = *static_cast<MemoryWalkAhead*>(self);
  while (::WaitForSingleObject(ahead.work_.get(), INFINITE) == WAIT_OBJECT_0 && !ahead.quit_) {
    ahead.Walk(*ahead.handedOver_);
    ::SetEvent(ahead.ready_.get());
  }
  return 0;
}

void MemoryWalkAhead::Walk(WalkedProcess& slot) const noexcept {
  // Reset first: a process that cannot be opened, or a stopped pass, hands out NotWalked rather
  // than the previous process's map.
  slot.memory.state = WalkedMemory::State::NotWalked;
  slot.memory.map = {};
  if (!slot.listing.Open(slot.processId) || rules_.stopRequested.load()) return;
  if (slot.listing.View() == ProcessView::Wow64 && !rules_.wow64FoldersKnown) return;
  WalkListedProcess(slot.listing, rules_.devices, slot.memory);
}

void MemoryWalkAhead::Begin(std::uint32_t processId) noexcept {
  WaitForSlot();
  WalkedProcess& slot = slots_[filling_];
  slot.processId = processId;
  handedOver_ = &slot;
  if (thread_ && ::SetEvent(work_.get())) {
    underWay_ = true;
  } else {
    Walk(slot);
  }
}

void MemoryWalkAhead::WaitForSlot() noexcept {
  if (!underWay_) return;
  underWay_ = false;
  ::WaitForSingleObject(ready_.get(), INFINITE);
}

WalkedProcess& MemoryWalkAhead::Take() noexcept {
  WaitForSlot();
  WalkedProcess& slot = slots_[filling_];
  // With filling_ 0, slot 0 goes out and the next Begin fills slot 1, so the pass keeps slot 0
  // until its next Take.
  filling_ ^= 1;
  return slot;
}
