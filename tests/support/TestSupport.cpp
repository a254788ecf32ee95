/*
 * Implements the file, folder and process helpers that the tests share. The file helpers read and
 * write whole files in binary mode and build folder chains one backslash at a time, and TempFolder
 * pairs a unique name with MakeFolders and DeleteTree. Victim and RunProgram both start children
 * through ChildPipes and StartChild, which point the child's stdin, stdout and stderr at anonymous
 * pipes and close this process's copies of the child's ends, so a read sees end-of-file once the
 * child's side closes. RunProgram calls StartDesktopDetached first, so the desktop process never
 * inherits its pipes.
 */
#include "TestSupport.h"

#include "win/ModuleFileName.h"

#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <sstream>

namespace zqtest {

// Cuts the executable's path after its last backslash; with no backslash, rfind gives npos, npos +
// 1 wraps to 0, and the result is empty.
std::wstring BinFolder() {
  const std::wstring path = ModuleFileName(nullptr);
  return path.substr(0, path.rfind(L'\\') + 1);
}

std::wstring BinPath(const std::wstring& fileName) { return BinFolder() + fileName; }

TempFolder::TempFolder(const std::wstring& prefix) {
  // The name joins prefix, process id, tick count and this counter, so two folders made in the
  // same tick still differ, e.g. zqtest-1234-5678-0 and zqtest-1234-5678-1.
  static std::atomic<unsigned> counter{0};
  wchar_t temp[MAX_PATH] = {};
  ::GetTempPathW(MAX_PATH, temp);
  path_ = std::wstring(temp) + prefix + L"-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
          std::to_wstring(::GetTickCount()) + L"-" + std::to_wstring(counter++);
  MakeFolders(path_);
}

TempFolder::~TempFolder() { DeleteTree(path_); }

// Any existing entry, file or folder, counts; a path whose attributes cannot be read counts as
// missing.
bool FileExists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::vector<std::wstring> NamesIn(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found{};
  const UniqueFind search(::FindFirstFileW((folder + L"\\*").c_str(), &found));
  // A folder that cannot be searched gives an empty list.
  if (!search) return names;
  do {
    const std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") names.emplace_back(name);
  } while (::FindNextFileW(search.get(), &found));
  // Sorting makes comparisons independent of the order in which the folder is listed.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::uint8_t> ReadBytes(const std::wstring& path) {
  std::ifstream file(path.c_str(), std::ios::binary);
  // A file that cannot be opened yields an empty vector, not an error.
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool WriteBytes(const std::wstring& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream file(path.c_str(), std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // The stream state records a failed open as well as a failed write, so either one gives false.
  return static_cast<bool>(file);
}

bool WriteText(const std::wstring& path, const std::string& text) {
  return WriteBytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::string ReadText(const std::wstring& path) {
  const auto bytes = ReadBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

bool MakeFolders(const std::wstring& path) {
  // Starting at index 3 skips the drive root, so "C:\t\x" first creates "C:\t"; failures of
  // intermediate levels, such as ones that already exist, are ignored and only the last level
  // decides the result.
  for (size_t slash = path.find(L'\\', 3); slash != std::wstring::npos; slash = path.find(L'\\', slash + 1)) {
    ::CreateDirectoryW(path.substr(0, slash).c_str(), nullptr);
  }
  // An already existing final folder counts as success.
  return ::CreateDirectoryW(path.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS;
}

bool CopyTo(const std::wstring& from, const std::wstring& to) {
  // The destination's parent folders are created first; CopyFileW with FALSE overwrites an
  // existing target.
  const auto slash = to.rfind(L'\\');
  if (slash != std::wstring::npos) MakeFolders(to.substr(0, slash));
  return ::CopyFileW(from.c_str(), to.c_str(), FALSE) != FALSE;
}

void DeleteTree(const std::wstring& path) {
  std::wstring from = path;
  from.push_back(L'\0');  // the list ends with a second NUL
  SHFILEOPSTRUCTW operation{};
  operation.wFunc = FO_DELETE;
  operation.pFrom = from.c_str();
  // These flags suppress progress, confirmation and error dialogs; the result is not checked, so a
  // path that is already gone is simply passed over.
  operation.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
  ::SHFileOperationW(&operation);
}

namespace {

std::wstring QuoteArgument(const std::wstring& argument) { return L"\"" + argument + L"\""; }

struct ChildPipes {
  UniqueHandle stdinRead, stdinWrite, stdoutRead, stdoutWrite;
  bool Create() {
    // Both pipes start inheritable; afterwards this process's ends, stdinWrite and stdoutRead,
    // lose inheritance, so the child gets only its own ends and sees stdin close when this process
    // closes stdinWrite.
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    // If the second pipe fails, the first pair is still closed by its UniqueHandles.
    if (!::CreatePipe(&r, &w, &inherit, 0)) return false;
    stdinRead.reset(r);
    stdinWrite.reset(w);
    if (!::CreatePipe(&r, &w, &inherit, 0)) return false;
    stdoutRead.reset(r);
    stdoutWrite.reset(w);
    ::SetHandleInformation(stdinWrite.get(), HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(stdoutRead.get(), HANDLE_FLAG_INHERIT, 0);
    return true;
  }
};

bool StartChild(const std::wstring& exe, const std::wstring& arguments, ChildPipes& pipes, PROCESS_INFORMATION& info) {
  // The executable is quoted so a path with spaces stays one argument; CreateProcessW needs a
  // writable command line, hence data() on this local copy.
  std::wstring commandLine = QuoteArgument(exe) + L" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = pipes.stdinRead.get();
  startup.hStdOutput = pipes.stdoutWrite.get();
  // stderr shares the stdout pipe, so both arrive as one stream in the order written.
  startup.hStdError = pipes.stdoutWrite.get();
  const BOOL created =
      ::CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info);
  // The child holds its own copies; ours would keep the pipes open forever.
  pipes.stdinRead.reset();
  pipes.stdoutWrite.reset();
  return created != FALSE;
}

}  // namespace

Victim::Victim(const std::vector<std::wstring>& dlls, const std::wstring& exe) {
  std::wstring arguments;
  // Each DLL path is quoted and followed by a space, e.g. "a.dll" "b.dll" .
  for (const auto& dll : dlls) arguments += QuoteArgument(dll) + L" ";
  ChildPipes pipes;
  PROCESS_INFORMATION info{};
  // On failure, process_ stays empty and started_ false, so Exited() reports true and the
  // destructor does nothing.
  if (!pipes.Create() || !StartChild(exe, arguments, pipes, info)) return;
  process_.reset(info.hProcess);
  const UniqueHandle thread(info.hThread);  // not needed: closed with this scope
  pid_ = info.dwProcessId;
  // Keeping this write end keeps the victim's stdin open until Release() or destruction.
  stdinWrite_ = std::move(pipes.stdinWrite);
  // Read the first line: "ready <pid>" or "error ...".
  char c = 0;
  DWORD read = 0;
  while (::ReadFile(pipes.stdoutRead.get(), &c, 1, &read, nullptr) && read == 1 && c != '\n') output_.push_back(c);
  // Only a first line beginning with "ready" counts, so "error ..." or an empty line leaves
  // Started() false.
  started_ = output_.rfind("ready", 0) == 0;
}

Victim::~Victim() {
  // A victim that is still running is terminated with exit code 1, then given up to 5 seconds to
  // end.
  if (process_ && !Exited()) {
    ::TerminateProcess(process_.get(), 1);
    ::WaitForSingleObject(process_.get(), 5000);
  }
}

bool Victim::Exited(DWORD milliseconds) const {
  // A missing process counts as ended; the default of 0 ms only polls.
  return !process_ || ::WaitForSingleObject(process_.get(), milliseconds) == WAIT_OBJECT_0;
}

void Victim::Release() {
  // Closing stdin ends the victim's wait, then this waits up to 10 seconds for it to exit.
  stdinWrite_.reset();
  if (process_) ::WaitForSingleObject(process_.get(), 10000);
}

// Under Wine the first process that needs a desktop (COM does) starts the
// desktop process, which inherits that process's standard handles and lives
// as long as the prefix: started by a child whose output we read to its end,
// it would hold the pipe open and the read would never end. Start it here
// first, with no standard handles of ours.
void StartDesktopDetached() {
  // The static local runs the lambda once per process, however many callers there are.
  static const bool started = [] {
    UniqueFile nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
    // NUL stands in for all three standard handles while the desktop is started.
    const DWORD kinds[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    HANDLE saved[3] = {};
    for (int i = 0; i < 3; ++i) {
      saved[i] = ::GetStdHandle(kinds[i]);
      ::SetStdHandle(kinds[i], nul.get());
    }
    ::GetDesktopWindow();
    // Puts back the saved handles once GetDesktopWindow has started the desktop with NUL as its
    // standard handles.
    for (int i = 0; i < 3; ++i) ::SetStdHandle(kinds[i], saved[i]);
    return true;
  }();
  (void)started;
}

ProgramResult RunProgram(const std::wstring& exe, const std::wstring& arguments, DWORD timeoutMs) {
  StartDesktopDetached();
  ProgramResult result;
  ChildPipes pipes;
  PROCESS_INFORMATION info{};
  if (!pipes.Create() || !StartChild(exe, arguments, pipes, info)) return result;
  UniqueHandle process(info.hProcess);
  const UniqueHandle thread(info.hThread);  // not needed: closed with this scope
  // Closing stdin at once gives a child that reads its input end-of-file straight away.
  pipes.stdinWrite.reset();
  result.started = true;
  char buffer[4096];
  DWORD read = 0;
  // The loop ends only when every write end of the pipe is closed, so it waits for the child
  // itself; the timeout below applies only after that.
  while (::ReadFile(pipes.stdoutRead.get(), buffer, sizeof(buffer), &read, nullptr) && read > 0) {
    result.output.append(buffer, read);
  }
  // A child still running after the timeout is ended with exit code 99.
  if (::WaitForSingleObject(process.get(), timeoutMs) != WAIT_OBJECT_0) ::TerminateProcess(process.get(), 99);
  ::GetExitCodeProcess(process.get(), &result.exitCode);
  return result;
}

std::string FixtureLibrary(const std::vector<std::pair<std::string, std::string>>& signatures,
                           const std::string& blockEvent) {
  std::ostringstream text;
  // Each pair becomes one line, e.g. "sig Marker.A 4D5A\n"; a block line is added only for a
  // non-empty event.
  for (const auto& [name, hex] : signatures) text << "sig " << name << " " << hex << "\n";
  if (!blockEvent.empty()) text << "block " << blockEvent << "\n";
  return text.str();
}

std::string ParamName(std::wstring_view text) {
  std::string name;
  bool gap = false;
  for (const wchar_t c : text) {
    const bool kept = (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
    if (!kept) {
      // A gap is marked only after something was kept, and an underscore is written only before
      // the next kept character, so " a--b! " gives "a_b".
      gap = !name.empty();
      continue;
    }
    if (gap) name.push_back('_');
    gap = false;
    name.push_back(static_cast<char>(c));
  }
  return name;
}

// Each byte is widened as it stands; bytes outside ASCII never fall in the kept ranges and act as
// separators.
std::string ParamName(std::string_view text) { return ParamName(std::wstring(text.begin(), text.end())); }

std::string RowName(std::size_t index, std::wstring_view text) {
  const std::string rest = ParamName(text);
  // For example, index 3 with "C:\a b" gives "R3_C_a_b", and text with no letter or digit gives
  // just "R3".
  return "R" + std::to_string(index) + (rest.empty() ? "" : "_" + rest);
}

}  // namespace zqtest
