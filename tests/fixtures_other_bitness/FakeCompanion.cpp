// A 64-bit companion that breaks the protocol on purpose, for the tests of
// the plug-in's client. Started like the real one (--pipe <handle>); what it
// does wrong is named by the environment variable ZQ_FAKE_COMPANION:
//   silent          never says Ready
//   bits32          says Ready for 32-bit pointers
//   garbage         answers the first request with bytes of no protocol
//   oversize        answers the first request with a length far above every limit
//   short-list      a module list whose count promises more entries than it holds
//   stall-transfer  lists for real, then sends half an image and stops talking
//   crash-transfer  lists for real, then sends half an image and dies
//   wrong-size      lists for real, then sends an image one byte short of the request
// In every mode it waits for the pipe to break before it exits (unless it
// crashes), so the client alone decides when the conversation ends.
#include <windows.h>

#include "PipeIo.h"
#include "ProcessReader.h"

#include <CompanionProtocol.h>

#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// Reads until the client closes the pipe.
int WaitForBreak(HANDLE pipe) {
  std::uint8_t byte = 0;
  while (ReadExact(pipe, &byte, 1)) {
  }
  return 0;
}

struct Request {
  zqcompanion::Header header;
  std::vector<std::uint8_t> payload;
};

bool Receive(HANDLE pipe, Request& request) {
  std::uint8_t head[zqcompanion::kHeaderSize];
  if (!ReadExact(pipe, head, sizeof(head))) return false;
  if (zqcompanion::DecodeHeader(head, request.header) != zqcompanion::DecodeError::None) return false;
  request.payload.resize(request.header.length);
  return ReadExact(pipe, request.payload.data(), request.payload.size());
}

// Lists and reads like the real companion until the first image request,
// which it answers with the first half of the image (or one byte short).
int MisbehaveInTransfer(HANDLE pipe, const std::wstring& mode) {
  ProcessReader reader;
  Request request;
  while (Receive(pipe, request)) {
    if (request.header.type == zqcompanion::MessageType::ListModules) {
      std::uint32_t processId = 0;
      zqcompanion::DecodeListModules(request.payload, processId);
      std::vector<zqcompanion::RemoteModule> modules;
      const auto status = reader.List(processId, modules);
      Send(pipe, zqcompanion::EncodeModuleList(status, modules));
      continue;
    }
    if (request.header.type != zqcompanion::MessageType::ReadImage) break;
    zqcompanion::ReadImageRequest read;
    zqcompanion::DecodeReadImage(request.payload, read);
    std::vector<std::uint8_t> image;
    reader.Read(read, image);
    if (mode == L"wrong-size") {
      image.pop_back();
      Send(pipe, zqcompanion::EncodeImageHead(zqcompanion::Status::Ok, static_cast<std::uint32_t>(image.size())));
      WriteAll(pipe, image.data(), image.size());
      break;
    }
    Send(pipe, zqcompanion::EncodeImageHead(zqcompanion::Status::Ok, static_cast<std::uint32_t>(image.size())));
    WriteAll(pipe, image.data(), image.size() / 2);
    if (mode == L"crash-transfer") ::TerminateProcess(::GetCurrentProcess(), 0xC0000005);
    break;
  }
  return WaitForBreak(pipe);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  const auto pipe = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(argv[2], nullptr, 10)));
  wchar_t modeText[64] = L"";
  ::GetEnvironmentVariableW(L"ZQ_FAKE_COMPANION", modeText, 64);
  const std::wstring mode = modeText;

  if (mode == L"silent") return WaitForBreak(pipe);
  Send(pipe, zqcompanion::EncodeReady(mode == L"bits32" ? 32 : 64));
  if (mode == L"stall-transfer" || mode == L"crash-transfer" || mode == L"wrong-size") {
    return MisbehaveInTransfer(pipe, mode);
  }
  Request request;
  if (!Receive(pipe, request)) return 0;
  if (mode == L"garbage") {
    Send(pipe, std::vector<std::uint8_t>(64, 0xA5));
  } else if (mode == L"oversize") {
    std::vector<std::uint8_t> head;
    zqcompanion::AppendHeader(head, zqcompanion::MessageType::ModuleList, 0xFFFFFFF0u);
    Send(pipe, head);
  } else if (mode == L"short-list") {
    std::vector<std::uint8_t> reply;
    zqcompanion::AppendHeader(reply, zqcompanion::MessageType::ModuleList, 8);
    for (std::uint8_t byte : {0, 0, 0, 0, 200, 0, 0, 0}) reply.push_back(byte);  // status Ok, 200 modules
    Send(pipe, reply);
  }
  return WaitForBreak(pipe);
}
