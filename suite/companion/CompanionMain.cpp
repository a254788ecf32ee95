// ZqCompanion64.exe: the 64-bit companion of the 32-bit memory-scanning
// plug-in. A 32-bit process on 64-bit Windows cannot list the modules of a
// 64-bit process, so the plug-in starts this program for the length of a
// scan pass and asks it, over the pipe it was named (served by the process it was named, and no other), for the
// module lists and images of the 64-bit processes, and for the code their
// memory holds beyond the modules (hidden images, executable memory of no
// image). It scans nothing and changes nothing. It exits on Quit, when the pipe breaks (the plug-in has
// gone), or at the first message that breaks the protocol.
//
// Usage: ZqCompanion64.exe --pipe <pipe name> --peer <plug-in host's process id>
//        ZqCompanion64.exe --version | --help
#include <windows.h>

#include "PipeIo.h"
#include "ProcessReader.h"

#include <CompanionProtocol.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <span>
#include <string>
#include <vector>

namespace {

constexpr int kExitDone = 0;
constexpr int kExitUsage = 2;
constexpr int kExitProtocol = 3;

// The plug-in enables the debug privilege for its pass; the companion asks
// for it too, so that it reaches the same processes. Failure is harmless.
void EnableDebugPrivilege() noexcept {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return;
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (::LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &privileges.Privileges[0].Luid)) {
    ::AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
  }
  ::CloseHandle(token);
}

class Conversation {
 public:
  explicit Conversation(HANDLE pipe) noexcept : pipe_(pipe) {}

  int Run() {
    if (!Send(pipe_, zqcompanion::EncodeReady(64))) return kExitDone;
    for (;;) {
      std::uint8_t head[zqcompanion::kHeaderSize];
      if (!ReadExact(pipe_, head, sizeof(head))) return kExitDone;  // the plug-in has gone
      zqcompanion::Header header;
      if (zqcompanion::DecodeHeader(head, header) != zqcompanion::DecodeError::None) return kExitProtocol;
      std::uint8_t payload[zqcompanion::kReadImageLength];
      if (header.length > sizeof(payload)) return kExitProtocol;  // no request is longer
      if (!ReadExact(pipe_, payload, header.length)) return kExitDone;
      const std::span<const std::uint8_t> body(payload, header.length);
      switch (header.type) {
        case zqcompanion::MessageType::ListModules:
          if (!AnswerList(body, header.version)) return kExitProtocol;
          break;
        case zqcompanion::MessageType::ReadImage:
          if (!AnswerRead(body, header.version)) return kExitProtocol;
          break;
        case zqcompanion::MessageType::ListRegions:
          if (!AnswerRegionList(body)) return kExitProtocol;
          break;
        case zqcompanion::MessageType::ReadRegion:
          if (!AnswerRegionRead(body)) return kExitProtocol;
          break;
        case zqcompanion::MessageType::Quit:
          return kExitDone;
        default:
          return kExitProtocol;
      }
    }
  }

 private:
  // Each reply is written in the version of its request: a plug-in of an
  // older version reads it.
  bool AnswerList(std::span<const std::uint8_t> body, std::uint16_t version) {
    std::uint32_t processId = 0;
    if (zqcompanion::DecodeListModules(body, processId) != zqcompanion::DecodeError::None) return false;
    std::vector<zqcompanion::RemoteModule> modules;
    const zqcompanion::Status status = reader_.List(processId, modules);
    auto reply = zqcompanion::EncodeModuleList(status, modules, version);
    if (reply.empty()) reply = zqcompanion::EncodeModuleList(zqcompanion::Status::TooLarge, {}, version);
    Send(pipe_, reply);
    return true;
  }

  bool AnswerRead(std::span<const std::uint8_t> body, std::uint16_t version) {
    zqcompanion::ReadRequest request;
    if (zqcompanion::DecodeReadImage(body, request) != zqcompanion::DecodeError::None) return false;
    std::vector<std::uint8_t> image;
    const zqcompanion::Status status = reader_.Read(request, image);
    const auto head = zqcompanion::EncodeImageHead(status, static_cast<std::uint32_t>(image.size()), version);
    if (Send(pipe_, head)) WriteAll(pipe_, image.data(), image.size());
    return true;
  }

  bool AnswerRegionList(std::span<const std::uint8_t> body) {
    std::uint32_t processId = 0;
    if (zqcompanion::DecodeListRegions(body, processId) != zqcompanion::DecodeError::None) return false;
    zqcompanion::RegionListing listing;
    const zqcompanion::Status status = reader_.ListRegions(processId, listing);
    auto reply = zqcompanion::EncodeRegionList(status, listing);
    if (reply.empty()) reply = zqcompanion::EncodeRegionList(zqcompanion::Status::TooLarge, {});
    Send(pipe_, reply);
    return true;
  }

  bool AnswerRegionRead(std::span<const std::uint8_t> body) {
    zqcompanion::ReadRequest request;
    if (zqcompanion::DecodeReadRegion(body, request) != zqcompanion::DecodeError::None) return false;
    ExtentRead read;
    zqcompanion::Status status = reader_.ReadRegion(request, read);
    std::vector<zqcompanion::Piece> pieces;
    for (const ExtentRead::Piece& piece : read.pieces) {
      pieces.push_back({static_cast<std::uint32_t>(piece.offset), static_cast<std::uint32_t>(piece.size)});
    }
    auto head = zqcompanion::EncodeRegionReadHead(status, pieces, static_cast<std::uint32_t>(read.bytes.size()));
    if (head.empty()) {
      status = zqcompanion::Status::TooLarge;
      head = zqcompanion::EncodeRegionReadHead(status, {}, 0);
    }
    if (Send(pipe_, head) && status == zqcompanion::Status::Ok) WriteAll(pipe_, read.bytes.data(), read.bytes.size());
    return true;
  }

  HANDLE pipe_;
  ProcessReader reader_;
};

}  // namespace

// `--version` and `--help` answer on standard output; the companion is
// otherwise only ever started by the plug-in.
bool AnswerInformationRequest(int argc, wchar_t** argv) {
  if (argc != 2) return false;
  if (std::wcscmp(argv[1], L"--version") == 0) {
    std::fwprintf(stdout,
                  L"ZqCompanion64 " ZQ_VERSION L" (" ZQ_PRODUCT L"), 64-bit companion of the memory-scan plug-in\n");
    return true;
  }
  if (std::wcscmp(argv[1], L"--help") != 0) return false;
  std::fwprintf(
      stdout,
      L"Usage: ZqCompanion64.exe --pipe NAME --peer PID   serve the plug-in in process PID over its pipe NAME\n"
      L"       ZqCompanion64.exe --version | --help\n"
      L"The 32-bit plug-in starts this program itself on a 64-bit Windows, to list and read\n"
      L"the modules of 64-bit processes and the code their memory holds beyond them.\n"
      L"It scans nothing and changes nothing.\n");
  return true;
}

int wmain(int argc, wchar_t** argv) {
  if (AnswerInformationRequest(argc, argv)) return kExitDone;
  const UniqueFile pipe = ConnectToPlugIn(argc, argv);
  if (!pipe) {
    std::fwprintf(stderr, L"usage: ZqCompanion64.exe --pipe <name> --peer <pid> (a pipe served by that process)\n");
    return kExitUsage;
  }
  EnableDebugPrivilege();
  try {
    return Conversation(pipe.get()).Run();
  } catch (...) {
    return kExitProtocol;  // no memory: the plug-in sees the pipe break
  }
}
