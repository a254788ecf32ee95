/*
 * Drives a 64-bit companion process over a pipe channel. Start launches it suspended into a
 * kill-on-close job, accepts it on the pipe and waits for its Ready message, whose version then
 * governs every request. Each request goes through Exchange, which writes it and reads a reply
 * header of the expected type and version; ReadPayload then reads the body. Any failure in either
 * calls BreakOff, which terminates the companion and closes the channel, so every later request
 * finds the channel closed and returns Broken. Deadlines grow with the bytes to be moved, and
 * TransferClock adds each request's time to the stats.
 */
#include "companion/CompanionClient.h"

#include "companion/Wow64.h"

#include <span>
#include <utility>

using zqcompanion::DecodeError;
using zqcompanion::MessageType;

namespace {

CompanionReply FromStatus(zqcompanion::Status status) noexcept {
  switch (status) {
    case zqcompanion::Status::Ok:
      return CompanionReply::Ok;
    case zqcompanion::Status::ProcessGone:
      return CompanionReply::ProcessGone;
    case zqcompanion::Status::ProcessNotOpened:
      return CompanionReply::NotOpened;
    default:
      return CompanionReply::Unreadable;
  }
}

std::uint64_t Microseconds() noexcept {
  LARGE_INTEGER counter{}, frequency{};
  ::QueryPerformanceCounter(&counter);
  ::QueryPerformanceFrequency(&frequency);
  // Multiplying by a million before dividing by the frequency keeps sub-second precision in the
  // result.
  return static_cast<std::uint64_t>(counter.QuadPart) * 1000000u / static_cast<std::uint64_t>(frequency.QuadPart);
}

// Adds the time of one request and its reply to one of the client's figures.
class TransferClock {
 public:
  // Timing starts at construction and is added in the destructor, so every return path of a
  // request is counted, failures included.
  explicit TransferClock(std::uint64_t& total) noexcept : total_(total), start_(Microseconds()) {}
  ~TransferClock() { total_ += Microseconds() - start_; }
  TransferClock(const TransferClock&) = delete;
  TransferClock& operator=(const TransferClock&) = delete;

 private:
  std::uint64_t& total_;
  std::uint64_t start_;
};

// A job that kills its processes when its last handle closes, and keeps a
// crashing companion from waiting for a debugger.
UniqueHandle MakeKillOnCloseJob() noexcept {
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  // If the limits cannot be set, the job is dropped and an empty handle is returned; the companion
  // then runs without a job.
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits))) job.reset();
  return job;
}

}  // namespace

CompanionStart CompanionClient::Start(const std::wstring& exePath, const CompanionTimeouts& timeouts) noexcept {
  // Ending any earlier companion first means a second Start replaces the first rather than leaving
  // it running.
  Stop();
  timeouts_ = timeouts;
  if (::GetFileAttributesW(exePath.c_str()) == INVALID_FILE_ATTRIBUTES) return CompanionStart::Missing;
  if (!IsX64Image(exePath)) return CompanionStart::NotX64Image;
  std::wstring pipeName;
  // Create fills pipeName, which Launch puts on the companion's command line. BreakOff also ends a
  // process that Launch did create.
  if (!channel_.Create(pipeName) || !Launch(exePath, pipeName)) {
    BreakOff();
    return CompanionStart::StartFailed;
  }
  // Until Ready arrives, requests would be made in this side's version; AwaitReady replaces it
  // with the companion's.
  version_ = zqcompanion::kVersion;
  // One deadline covers both accepting the peer and reading Ready, so startMs bounds the whole
  // handshake.
  const ULONGLONG deadline = ::GetTickCount64() + timeouts_.startMs;
  if (!channel_.AcceptPeer(::GetProcessId(process_.get()), deadline) || !AwaitReady(deadline)) {
    BreakOff();
    return CompanionStart::NoAnswer;
  }
  return CompanionStart::Started;
}

// Starts the companion suspended, puts it into the job, then lets it run. It
// inherits no handle: it opens the pipe by the name on its command line and
// checks that this process holds the other end, as this one checks it.
bool CompanionClient::Launch(const std::wstring& exePath, const std::wstring& pipeName) noexcept {
  try {
    // The executable path is quoted so that spaces in it do not split the command line.
    // CreateProcessW needs a writable buffer, hence commandLine.data().
    std::wstring commandLine =
        L"\"" + exePath + L"\" --pipe " + pipeName + L" --peer " + std::to_wstring(::GetCurrentProcessId());
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started{};
    const DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW;
    if (!::CreateProcessW(exePath.c_str(), commandLine.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                          &startup, &started)) {
      return false;
    }
    // Both handles are owned at once, so neither leaks; the thread handle closes when Launch
    // returns.
    process_.reset(started.hProcess);
    UniqueHandle thread(started.hThread);
    job_ = MakeKillOnCloseJob();
    // A host that runs in a job of its own may not allow a nested one; the
    // broken pipe still ends the companion then.
    if (job_ && !::AssignProcessToJobObject(job_.get(), process_.get())) job_.reset();
    ::ResumeThread(thread.get());
    return true;
  } catch (...) {
    // Only building the command line can throw here, and nothing has been started by then.
    return false;
  }
}

bool CompanionClient::AwaitReady(ULONGLONG deadline) noexcept {
  std::uint8_t head[zqcompanion::kHeaderSize];
  std::uint8_t payload[zqcompanion::kReadyLength];
  zqcompanion::Header header;
  std::uint32_t pointerBits = 0;
  // Ready must be a header of type Ready followed by kReadyLength payload bytes reporting 64
  // pointer bits. Any other first message fails the start.
  if (!channel_.Read(head, sizeof(head), deadline) || zqcompanion::DecodeHeader(head, header) != DecodeError::None ||
      header.type != MessageType::Ready || !channel_.Read(payload, sizeof(payload), deadline) ||
      zqcompanion::DecodeReady(payload, pointerBits) != DecodeError::None || pointerBits != 64) {
    return false;
  }
  // This header version becomes the version of every later request, and the one Exchange demands
  // of every reply.
  version_ = header.version;
  return true;
}

ULONGLONG CompanionClient::DeadlineFor(std::size_t size) const noexcept {
  // A zero rate counts as 1 byte per ms, so the division is defined. Example: with answerMs 5000
  // and 4096 bytes per ms, a 16777216-byte read gets 5000 + 4096 = 9096 ms.
  const DWORD rate = timeouts_.minimumBytesPerMs ? timeouts_.minimumBytesPerMs : 1;
  return ::GetTickCount64() + timeouts_.answerMs + size / rate;
}

bool CompanionClient::Exchange(const std::vector<std::uint8_t>& request, MessageType expected,
                               zqcompanion::Header& reply, std::size_t workBytes) noexcept {
  // After BreakOff the channel is closed, so every later request fails here without writing
  // anything.
  if (!channel_.IsOpen()) return false;
  std::uint8_t head[zqcompanion::kHeaderSize];
  const ULONGLONG deadline = DeadlineFor(workBytes);
  // The header must arrive in time and match both the expected type and version_. On any mismatch
  // the stream is out of step, so the companion is broken off rather than resynchronised.
  if (!channel_.Write(request.data(), request.size(), deadline) || !channel_.Read(head, sizeof(head), deadline) ||
      zqcompanion::DecodeHeader(head, reply) != DecodeError::None || reply.type != expected ||
      reply.version != version_) {
    BreakOff();
    return false;
  }
  // Only completed exchanges are counted; a failed one adds nothing.
  stats_.bytesMoved += request.size() + sizeof(head);
  return true;
}

bool CompanionClient::ReadPayload(std::uint8_t* data, std::size_t size) noexcept {
  // Each payload gets its own deadline from its length, counted from the start of this read.
  if (!channel_.Read(data, size, DeadlineFor(size))) {
    BreakOff();
    return false;
  }
  stats_.bytesMoved += size;
  return true;
}

CompanionReply CompanionClient::ListModules(DWORD processId, std::vector<zqcompanion::RemoteModule>& modules) noexcept {
  modules.clear();
  TransferClock clock(stats_.listMicroseconds);
  try {
    zqcompanion::Header reply;
    if (!Exchange(zqcompanion::EncodeListModules(processId, version_), MessageType::ModuleList, reply)) {
      return CompanionReply::Broken;
    }
    // The header's length sizes the payload buffer. A length too large to allocate throws into the
    // catch below and breaks the companion off.
    std::vector<std::uint8_t> payload(reply.length);
    if (!ReadPayload(payload.data(), payload.size())) return CompanionReply::Broken;
    zqcompanion::Status status = zqcompanion::Status::Ok;
    // A payload that was read in full but does not decode still breaks the protocol, so the
    // companion is broken off.
    if (zqcompanion::DecodeModuleList(payload, status, modules) != DecodeError::None) {
      BreakOff();
      return CompanionReply::Broken;
    }
    return FromStatus(status);
  } catch (...) {
    // No memory for the request or the list: the reply may be unread, so
    // the conversation cannot go on.
    modules.clear();
    BreakOff();
    return CompanionReply::Broken;
  }
}

CompanionReply CompanionClient::ReadImage(DWORD processId, const zqcompanion::RemoteModule& module,
                                          std::span<std::uint8_t> image) noexcept {
  if (!channel_.IsOpen()) return CompanionReply::Broken;
  // The companion reads a module over its kernel extent and nothing else.
  if (module.extent == 0 || module.extent > zqcompanion::kMaxImageBytes || image.size() != module.extent) {
    return CompanionReply::Unreadable;
  }
  const auto size = static_cast<std::uint32_t>(module.extent);
  std::vector<std::uint8_t> request;
  try {
    request = zqcompanion::EncodeReadImage({processId, module.base, size}, version_);
  } catch (...) {
    // Nothing has been sent, so the companion stays usable and NoMemory rather than Broken is
    // returned.
    return CompanionReply::NoMemory;
  }
  TransferClock clock(stats_.imageMicroseconds);
  zqcompanion::Header reply;
  std::uint8_t statusBytes[zqcompanion::kImageStatusLength];
  // The header's deadline includes the image size, because the companion reads the whole image
  // before its reply begins.
  if (!Exchange(request, MessageType::Image, reply, size) || !ReadPayload(statusBytes, sizeof(statusBytes))) {
    return CompanionReply::Broken;
  }
  // The bytes announced after the status. DecodeImageStatus checks them, together with the status,
  // against the size that was asked for.
  const std::uint32_t imageBytes = reply.length - zqcompanion::kImageStatusLength;
  zqcompanion::Status status = zqcompanion::Status::Ok;
  if (zqcompanion::DecodeImageStatus(statusBytes, imageBytes, size, status) != DecodeError::None) {
    BreakOff();
    return CompanionReply::Broken;
  }
  // No image bytes are read after a non-Ok status and the companion is kept, so such a reply ends
  // with its status.
  if (status != zqcompanion::Status::Ok) return FromStatus(status);
  if (!ReadPayload(image.data(), image.size())) return CompanionReply::Broken;
  ++stats_.imagesRead;
  return CompanionReply::Ok;
}

CompanionReply CompanionClient::ListRegions(DWORD processId, zqcompanion::RegionListing& listing) noexcept {
  listing = {};
  if (!channel_.IsOpen()) return CompanionReply::Broken;
  // The version is checked before anything is sent, so an older companion stays usable.
  if (!ListsRegions()) return CompanionReply::NotSupported;
  TransferClock clock(stats_.regionMicroseconds);
  try {
    zqcompanion::Header reply;
    if (!Exchange(zqcompanion::EncodeListRegions(processId), MessageType::RegionList, reply)) {
      return CompanionReply::Broken;
    }
    std::vector<std::uint8_t> payload(reply.length);
    if (!ReadPayload(payload.data(), payload.size())) return CompanionReply::Broken;
    zqcompanion::Status status = zqcompanion::Status::Ok;
    if (zqcompanion::DecodeRegionList(payload, status, listing) != DecodeError::None) {
      BreakOff();
      return CompanionReply::Broken;
    }
    return FromStatus(status);
  } catch (...) {
    // As for a module list: the reply may be unread.
    listing = {};
    BreakOff();
    return CompanionReply::Broken;
  }
}

CompanionReply CompanionClient::ReadRegion(DWORD processId, const zqcompanion::RemoteExtent& extent,
                                           std::span<std::uint8_t> bytes,
                                           std::vector<zqcompanion::Piece>& pieces) noexcept {
  pieces.clear();
  if (!channel_.IsOpen()) return CompanionReply::Broken;
  if (!ListsRegions()) return CompanionReply::NotSupported;
  if (extent.size == 0 || extent.size > zqcompanion::kMaxImageBytes || bytes.size() != extent.size) {
    return CompanionReply::Unreadable;
  }
  const auto size = static_cast<std::uint32_t>(extent.size);
  std::vector<std::uint8_t> request;
  try {
    request = zqcompanion::EncodeReadRegion({processId, extent.base, size});
  } catch (...) {
    return CompanionReply::NoMemory;
  }
  TransferClock clock(stats_.regionMicroseconds);
  zqcompanion::Header reply;
  std::uint8_t head[zqcompanion::kRegionReadHeadLength];
  // The companion reads the whole extent before it answers, as for an image.
  if (!Exchange(request, MessageType::RegionRead, reply, size) || !ReadPayload(head, sizeof(head))) {
    return CompanionReply::Broken;
  }
  zqcompanion::Status status = zqcompanion::Status::Ok;
  std::uint32_t pieceCount = 0;
  // The head carries the status and the piece count, which are checked against the reply's length
  // and the size asked for.
  if (zqcompanion::DecodeRegionReadHead(head, reply.length, size, status, pieceCount) != DecodeError::None) {
    BreakOff();
    return CompanionReply::Broken;
  }
  if (status != zqcompanion::Status::Ok) return FromStatus(status);
  if (!ReadRegionPayload(pieceCount, bytes, pieces)) return CompanionReply::Broken;
  ++stats_.extentsRead;
  return CompanionReply::Ok;
}

bool CompanionClient::ReadRegionPayload(std::uint32_t pieceCount, std::span<std::uint8_t> bytes,
                                        std::vector<zqcompanion::Piece>& pieces) noexcept {
  try {
    // Each piece takes 8 bytes, so a count of 3 reads 24 bytes; widening to size_t before
    // multiplying keeps the product from wrapping at 32 bits.
    std::vector<std::uint8_t> pieceBytes(std::size_t{pieceCount} * 8);
    if (!ReadPayload(pieceBytes.data(), pieceBytes.size())) return false;
    // Pieces are decoded against the buffer's length, so each one is a run inside `bytes`.
    if (zqcompanion::DecodePieces(pieceBytes, static_cast<std::uint32_t>(bytes.size()), pieces) != DecodeError::None) {
      BreakOff();
      return false;
    }
  } catch (...) {
    // No room for the pieces: the rest of the reply is unread.
    BreakOff();
    return false;
  }
  // The extent's bytes follow the pieces and get their own deadline from their length.
  return ReadPayload(bytes.data(), bytes.size());
}

void CompanionClient::Stop() noexcept {
  if (channel_.IsOpen()) {
    try {
      // Quit is sent in the companion's version within answerMs. A failed write or allocation is
      // ignored, because the channel is closed next anyway.
      const auto quit = zqcompanion::EncodeQuit(version_);
      channel_.Write(quit.data(), quit.size(), ::GetTickCount64() + timeouts_.answerMs);
    } catch (...) {
    }
  }
  channel_.Close();  // breaks the pipe: a companion that missed Quit ends at its next read
  // Waits up to answerMs for the companion to exit on its own, then terminates it; resetting the
  // job afterwards kills anything still in it if this was its last handle.
  if (process_ && ::WaitForSingleObject(process_.get(), timeouts_.answerMs) != WAIT_OBJECT_0) {
    ::TerminateProcess(process_.get(), 1);
  }
  process_.reset();
  job_.reset();
}

void CompanionClient::BreakOff() noexcept {
  // Unlike Stop, nothing is sent: the companion is terminated at once, then waited for up to
  // answerMs so that it has ended before its handle closes.
  if (process_) {
    ::TerminateProcess(process_.get(), 1);
    ::WaitForSingleObject(process_.get(), timeouts_.answerMs);
  }
  channel_.Close();
  process_.reset();
  job_.reset();
}
