// The plug-in's side of the 64-bit companion (ZqCompanion64.exe): starts it,
// asks it for the module lists and images of 64-bit processes and for the
// hidden images and executable memory beyond them, and stops it. A companion
// of an older protocol version is spoken to in its version and asked
// nothing that version lacks.
//
// Every wait is bounded: a companion that does not answer in time, sends
// anything the protocol does not allow, or dies, is terminated, and every
// later request is refused at once (Broken). The companion runs in a job
// object that kills it when the client's last handle to the job closes, so
// it cannot outlive the plug-in's process; it also ends when the pipe breaks.
#pragma once

#include <windows.h>

#include "win/UniqueHandle.h"
#include "companion/PipeChannel.h"

#include <CompanionProtocol.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct CompanionTimeouts {
  DWORD startMs = 10000;  // from the start of the program to its Ready message
  DWORD answerMs = 5000;  // from a request to the start of its reply
  // Payloads are given answerMs plus their length at this rate: a companion
  // that trickles bytes is stopped as surely as one that stalls. An image is
  // read whole by the companion before it answers, so the start of an Image
  // reply is given the image's length at this rate on top of answerMs too.
  DWORD minimumBytesPerMs = 4096;
};

enum class CompanionStart {
  Started,
  Missing,      // no file at the path
  NotX64Image,  // the file is not a 64-bit program
  StartFailed,  // the pipe or the process could not be created
  NoAnswer,     // it did not say Ready in time, or said something else
};

enum class CompanionReply {
  Ok,
  NotOpened,     // the companion cannot open or list that process
  ProcessGone,   // the process ended while it was being read
  Unreadable,    // the image could not be read (or was refused)
  NoMemory,      // no room here for the request; the companion is still usable
  Broken,        // the companion is gone, stalled or broke the protocol
  NotSupported,  // the companion speaks an older version that has no such request
};

// Figures of one client's life, for the run's statistics.
struct CompanionStats {
  std::uint32_t imagesRead = 0;
  std::uint64_t bytesMoved = 0;  // both directions, headers included
  // Time from each request to the end of its reply: the companion's work
  // (listing, reading the other process's memory) and the pipe's together.
  std::uint64_t listMicroseconds = 0;
  std::uint64_t imageMicroseconds = 0;
  std::uint32_t extentsRead = 0;
  std::uint64_t regionMicroseconds = 0;  // region lists and extent reads
};

class CompanionClient {
 public:
  CompanionClient() = default;
  ~CompanionClient() { Stop(); }
  CompanionClient(const CompanionClient&) = delete;
  CompanionClient& operator=(const CompanionClient&) = delete;

  CompanionStart Start(const std::wstring& exePath, const CompanionTimeouts& timeouts = {}) noexcept;
  bool Running() const noexcept { return channel_.IsOpen(); }

  // Lists the modules of process `processId`.
  CompanionReply ListModules(DWORD processId, std::vector<zqcompanion::RemoteModule>& modules) noexcept;
  // Reads one module of the process listed last, over its kernel extent,
  // into `image`, which must be exactly that long (else Unreadable, without
  // asking). Its content is undefined unless the reply is Ok.
  CompanionReply ReadImage(DWORD processId, const zqcompanion::RemoteModule& module,
                           std::span<std::uint8_t> image) noexcept;

  // True when the companion lists regions (it speaks version 3 or later).
  bool ListsRegions() const noexcept { return zqcompanion::HasRegions(version_); }
  // Lists the hidden images and executable extents of process `processId`,
  // with the counts of its walk; NotSupported, without asking, from an
  // older companion.
  CompanionReply ListRegions(DWORD processId, zqcompanion::RegionListing& listing) noexcept;
  // Reads one extent of the region list given last into `bytes`, which must
  // be exactly its size (else Unreadable, without asking). On Ok, `pieces`
  // are the runs that could be read; the bytes outside them are zero.
  CompanionReply ReadRegion(DWORD processId, const zqcompanion::RemoteExtent& extent, std::span<std::uint8_t> bytes,
                            std::vector<zqcompanion::Piece>& pieces) noexcept;

  // Asks the companion to quit, waits a bounded time for it to end, then
  // terminates it. Safe to call more than once.
  void Stop() noexcept;

  const CompanionStats& Stats() const noexcept { return stats_; }
  HANDLE Process() const noexcept { return process_.get(); }

 private:
  bool Launch(const std::wstring& exePath, const std::wstring& pipeName) noexcept;
  bool AwaitReady(ULONGLONG deadline) noexcept;
  // Sends `request` and reads the header of its reply, which must be of type
  // `expected` and start within the time for `workBytes` (what the companion
  // reads before it answers); false (and the companion is broken off)
  // otherwise.
  bool Exchange(const std::vector<std::uint8_t>& request, zqcompanion::MessageType expected, zqcompanion::Header& reply,
                std::size_t workBytes = 0) noexcept;
  bool ReadPayload(std::uint8_t* data, std::size_t size) noexcept;
  // The pieces and bytes of a RegionRead reply whose head said Ok.
  bool ReadRegionPayload(std::uint32_t pieceCount, std::span<std::uint8_t> bytes,
                         std::vector<zqcompanion::Piece>& pieces) noexcept;
  // answerMs from now, plus `size` bytes at the slowest rate allowed.
  ULONGLONG DeadlineFor(std::size_t size) const noexcept;
  void BreakOff() noexcept;

  CompanionTimeouts timeouts_;
  // The version the companion said Ready in: every request is made in it.
  std::uint16_t version_ = zqcompanion::kVersion;
  PipeChannel channel_;
  UniqueHandle job_;
  UniqueHandle process_;
  CompanionStats stats_;
};
