/*
 * Builds test copies of the ZqScan.exe suite, runs the host, and checks its JSON output.
 * LayOutSuite copies the host and the chosen parts into a temp folder. RunHost then starts the
 * host there with stdout and stderr sent to inheritable files, and reads both files back after it
 * ends. BackgroundHost instead keeps stderr on a pipe, so a test can wait for text while the host
 * runs and then call Finish. ValidateJson walks a value against a schema of a small keyword set
 * and collects one message per violation.
 */
#include "HostTestSupport.h"

#include <cmath>
#include <regex>
#include <set>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace hosttest {

namespace {

// The demo suite is reached through the parent of the build's bin folder.
std::wstring DemoSuiteFile(const std::wstring& relative) {
  return zqtest::BinFolder() + L"..\\demo-suite\\" + relative;
}

// The handle is inheritable so the child can use it as a standard handle. CREATE_ALWAYS empties
// the output of an earlier run.
UniqueFile CreateInheritableFile(const std::wstring& path) {
  SECURITY_ATTRIBUTES security{sizeof(security), nullptr, TRUE};
  return UniqueFile(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &security, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
}

}  // namespace

std::optional<Json> ParseJson(const std::string& text) { return ReadJson(text); }

namespace {

// Objects and arrays never compare equal, not even to themselves, so a const or enum of one always
// fails. Numbers compare by exact double equality.
bool SameJson(const Json& a, const Json& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Json::Kind::Bool:
      return a.boolean == b.boolean;
    case Json::Kind::Number:
      return a.number == b.number;
    case Json::Kind::String:
      return a.string == b.string;
    case Json::Kind::Null:
      return true;
    default:
      return false;  // schemas here compare scalars only
  }
}

bool HasType(const Json& value, const std::string& type) {
  if (type == "object") return value.kind == Json::Kind::Object;
  if (type == "array") return value.kind == Json::Kind::Array;
  if (type == "string") return value.kind == Json::Kind::String;
  if (type == "boolean") return value.kind == Json::Kind::Bool;
  if (type == "null") return value.kind == Json::Kind::Null;
  if (type == "number") return value.kind == Json::Kind::Number;
  // A number counts as an integer when it equals its floor: 3.0 passes, but 3.5 fails because its
  // floor is 3.
  if (type == "integer") return value.kind == Json::Kind::Number && value.number == std::floor(value.number);
  return false;
}

// Unknown keywords are reported first. A type mismatch then returns at once, so no further
// messages pile up on a value of the wrong kind; all other checks add up. The path starts empty,
// so top-level messages begin with ": ".
void Validate(const Json& value, const Json& schema, const std::string& at, std::vector<std::string>& errors) {
  static const std::set<std::string> known{"$schema", "$id",     "title",    "description",          "type",
                                           "const",   "enum",    "required", "additionalProperties", "properties",
                                           "items",   "minimum", "pattern"};
  for (const auto& [keyword, rule] : schema.object) {
    if (known.count(keyword) == 0) errors.push_back(at + ": schema keyword '" + keyword + "' is not supported");
  }
  // When "type" is neither a string nor an array, no type check is made.
  const Json& type = schema["type"];
  if (type.kind == Json::Kind::String && !HasType(value, type.string)) {
    errors.push_back(at + ": not of type " + type.string);
    return;
  }
  if (type.kind == Json::Kind::Array) {
    bool any = false;
    // Each entry of a type array is read as a string, and one match is enough.
    for (const Json& one : type.array) any = any || HasType(value, one.string);
    if (!any) {
      errors.push_back(at + ": of none of the allowed types");
      return;
    }
  }
  if (schema.object.count("const") && !SameJson(value, schema["const"])) errors.push_back(at + ": not the constant");
  if (schema.object.count("enum")) {
    bool any = false;
    for (const Json& one : schema["enum"].array) any = any || SameJson(value, one);
    if (!any) errors.push_back(at + ": not one of the listed values");
  }
  // The minimum is inclusive: 0 against a minimum of 0 passes.
  if (schema.object.count("minimum") && value.kind == Json::Kind::Number && value.number < schema["minimum"].number) {
    errors.push_back(at + ": below the minimum");
  }
  if (schema.object.count("pattern") && value.kind == Json::Kind::String &&
      !std::regex_search(value.string, std::regex(schema["pattern"].string))) {
    errors.push_back(at + ": '" + value.string + "' does not match " + schema["pattern"].string);
  }
  if (value.kind == Json::Kind::Object) {
    // Required names are only checked when the value is an object.
    for (const Json& name : schema["required"].array) {
      if (value.object.count(name.string) == 0) errors.push_back(at + "/" + name.string + ": missing");
    }
    for (const auto& [name, member] : value.object) {
      const auto rule = schema["properties"].object.find(name);
      if (rule != schema["properties"].object.end()) {
        Validate(member, rule->second, at + "/" + name, errors);
      } else if (schema["additionalProperties"].kind == Json::Kind::Bool && !schema["additionalProperties"].boolean) {
        errors.push_back(at + "/" + name + ": not in the schema");
      }
    }
  }
  if (value.kind == Json::Kind::Array && schema.object.count("items")) {
    for (std::size_t i = 0; i < value.array.size(); ++i) {
      // One "items" schema applies to every element, and the index extends the path, e.g.
      // "/results/0".
      Validate(value.array[i], schema["items"], at + "/" + std::to_string(i), errors);
    }
  }
}

}  // namespace

// An empty result means the value passed.
std::vector<std::string> ValidateJson(const Json& value, const Json& schema) {
  std::vector<std::string> errors;
  Validate(value, schema, "", errors);
  return errors;
}

// This is empty when the schema file's text does not parse.
std::optional<Json> HostResultSchema() { return ParseJson(zqtest::ReadText(ZQ_HOST_RESULT_SCHEMA)); }

// Each step is chained with &&, so after the first failure the remaining copies are skipped. A
// text plug-in takes precedence over the real one.
bool LayOutSuite(const zqtest::TempFolder& folder, const SuiteParts& parts) {
  bool ok = zqtest::CopyTo(DemoSuiteFile(L"ZqScan.exe"), folder / L"ZqScan.exe");
  if (parts.pluginIsText) {
    ok = ok && zqtest::WriteText(folder / L"WyMemScan.dll", "this is no DLL\n");
  } else if (parts.plugin) {
    ok = ok && zqtest::CopyTo(DemoSuiteFile(L"WyMemScan.dll"), folder / L"WyMemScan.dll");
  }
  ok = ok && zqtest::MakeFolders(folder / L"zq\\kernel");
  if (parts.engine) {
    const std::wstring engine =
        parts.engineFile.empty() ? DemoSuiteFile(L"zq\\kernel\\ZQDataScan.dll") : zqtest::BinPath(parts.engineFile);
    ok = ok && zqtest::CopyTo(engine, folder / L"zq\\kernel\\ZQDataScan.dll");
  }
  if (parts.library) {
    const std::wstring library =
        parts.libraryFile.empty() ? DemoSuiteFile(L"zq\\kernel\\zqdata.vlb") : zqtest::BinPath(parts.libraryFile);
    ok = ok && zqtest::CopyTo(library, folder / L"zq\\Kernel\\zqdata.vlb");
  }
  return ok;
}

// On any failure the constructor returns with no process, so Started() is false and Finish returns
// a run that never started.
BackgroundHost::BackgroundHost(const std::wstring& suite, const std::wstring& arguments, bool ownConsole,
                               const std::wstring& outName)
    : outPath_(suite + L"\\" + outName) {
  zqtest::StartDesktopDetached();
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) return;
  errRead_.reset(readEnd);
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  // This copy of the write end closes when the constructor returns, after CreateProcessW has
  // handed it to the child. Without that, reads would never see the end of the host's output.
  UniqueHandle errWrite(writeEnd);
  UniqueFile out = CreateInheritableFile(outPath_);
  if (!out) return;
  const std::wstring exe = suite + L"\\ZqScan.exe";
  std::wstring commandLine = L"\"" + exe + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = out.get();
  startup.hStdError = errWrite.get();
  PROCESS_INFORMATION info{};
  const DWORD flags = ownConsole ? CREATE_NEW_CONSOLE : 0;
  if (!::CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr, suite.c_str(),
                        &startup, &info)) {
    return;
  }
  // The thread handle is closed at once; only the process handle is kept.
  const UniqueHandle thread(info.hThread);
  process_.reset(info.hProcess);
}

// A host still running is killed with exit code 99. The output file is then removed whether or not
// it was ever created.
BackgroundHost::~BackgroundHost() {
  if (process_ && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) ::TerminateProcess(process_.get(), 99);
  ::DeleteFileW(outPath_.c_str());
}

// Reads block until data arrives. Text is searched in all of err_, so a match split across two
// blocks is still found. Finish later returns everything read here too.
bool BackgroundHost::WaitForErrorText(const std::string& text) {
  char block[512];
  DWORD read = 0;
  while (err_.find(text) == std::string::npos) {
    if (!::ReadFile(errRead_.get(), block, sizeof block, &read, nullptr) || read == 0) return false;
    err_.append(block, read);
  }
  return true;
}

HostRun BackgroundHost::Finish() {
  HostRun run;
  if (!process_) return run;
  run.started = true;
  // A guard against a hung host, not a synchronisation: the run ends by itself.
  if (::WaitForSingleObject(process_.get(), 120000) != WAIT_OBJECT_0) ::TerminateProcess(process_.get(), 99);
  ::GetExitCodeProcess(process_.get(), &run.exitCode);
  // Whatever the host wrote is in the pipe now; processes it started may
  // still hold the pipe open, so read what is there rather than to its end.
  char block[512];
  // PeekNamedPipe comes first so that ReadFile never blocks on a pipe that a child of the host
  // keeps open.
  DWORD available = 0, read = 0;
  while (::PeekNamedPipe(errRead_.get(), nullptr, 0, nullptr, &available, nullptr) && available > 0 &&
         ::ReadFile(errRead_.get(), block, sizeof block, &read, nullptr) && read > 0) {
    err_.append(block, read);
  }
  run.err = err_;
  run.out = zqtest::ReadText(outPath_);
  return run;
}

// The host gets no stdin. Both output files are removed after reading.
HostRun RunHost(const std::wstring& suite, const std::wstring& arguments, const std::wstring& workingFolder) {
  zqtest::StartDesktopDetached();
  HostRun run;
  const std::wstring outPath = suite + L"\\host.out";
  const std::wstring errPath = suite + L"\\host.err";
  {
    UniqueFile out = CreateInheritableFile(outPath);
    UniqueFile err = CreateInheritableFile(errPath);
    if (!out || !err) return run;
    const std::wstring exe = suite + L"\\ZqScan.exe";
    std::wstring commandLine = L"\"" + exe + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = out.get();
    startup.hStdError = err.get();
    PROCESS_INFORMATION info{};
    const std::wstring cwd = workingFolder.empty() ? suite : workingFolder;
    if (!::CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, cwd.c_str(), &startup,
                          &info)) {
      return run;
    }
    UniqueHandle process(info.hProcess);
    const UniqueHandle thread(info.hThread);  // not needed: closed with this scope
    run.started = true;
    // A guard against a hung host, not a synchronisation: the run ends by itself.
    if (::WaitForSingleObject(process.get(), 120000) != WAIT_OBJECT_0) ::TerminateProcess(process.get(), 99);
    ::GetExitCodeProcess(process.get(), &run.exitCode);
  }
  // Reading happens only after the process has ended or been terminated, so the files hold all its
  // output.
  run.out = zqtest::ReadText(outPath);
  run.err = zqtest::ReadText(errPath);
  ::DeleteFileW(outPath.c_str());
  ::DeleteFileW(errPath.c_str());
  return run;
}

// A process can be attached to only one console, so it leaves its own first. Group 0 targets every
// process on the attached console. The ignore setting stays in force after the call, and the
// process ends with no console.
bool SendCtrlC(DWORD processId) {
  ::FreeConsole();
  if (!::AttachConsole(processId)) return false;
  ::SetConsoleCtrlHandler(nullptr, TRUE);  // the event reaches this process too
  const bool sent = ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != FALSE;
  ::FreeConsole();
  return sent;
}

// Splits on LF and drops one trailing CR. A final line end adds no empty line, "a\n\nb" gives "a",
// "", "b", and empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The first call sizes the buffer and the second fills it. A failed sizing yields length 0 and an
// empty string.
std::string Utf8(const std::wstring& text) {
  const int size = static_cast<int>(text.size());
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(std::max(length, 0)), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, bytes.data(), length, nullptr, nullptr);
  return bytes;
}

}  // namespace hosttest
