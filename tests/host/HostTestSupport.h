// Helpers of the host's tests: a suite folder laid out in a temp folder from
// the build's demo suite, a run of ZqScan.exe with its stdout and stderr kept
// apart, and a JSON Schema check of --json output (read with the host's own
// JSON reader).
#pragma once

#include "TestSupport.h"

#include <JsonReader.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hosttest {

// What goes into a test suite folder. The update component and updater are
// left out on purpose: a run must not start an updater from a test.
struct SuiteParts {
  bool plugin = true;
  bool engine = true;
  bool library = true;
  // Replacements from the build's bin folder (empty: the demo suite's own):
  // the engine DLL, the library file; a plug-in of text that is no DLL.
  std::wstring engineFile;
  std::wstring libraryFile;
  bool pluginIsText = false;
};

// Copies ZqScan.exe and the chosen parts from the build's demo suite into
// `folder`; false when a source file is missing (demo_suite not built).
bool LayOutSuite(const zqtest::TempFolder& folder, const SuiteParts& parts = {});

struct HostRun {
  bool started = false;
  DWORD exitCode = 0;
  std::string out;  // stdout bytes (UTF-8 when redirected)
  std::string err;  // stderr bytes
};
// Runs `<suite>\ZqScan.exe arguments` in `workingFolder` (empty: the suite)
// with stdout and stderr redirected to files.
HostRun RunHost(const std::wstring& suite, const std::wstring& arguments, const std::wstring& workingFolder = {});

// ZqScan.exe running in the background, its stdout going to a file and its
// stderr to a pipe that the test reads, so that a test can act on what the
// host says while it runs.
class BackgroundHost {
 public:
  // `ownConsole`: the host gets a console of its own (its output stays
  // redirected), so that Ctrl+C can be sent to it with SendCtrlC. Its stdout
  // goes to `outName` in the suite folder (another name for each of two
  // hosts running at once).
  BackgroundHost(const std::wstring& suite, const std::wstring& arguments, bool ownConsole = false,
                 const std::wstring& outName = L"host.out");
  ~BackgroundHost();
  BackgroundHost(const BackgroundHost&) = delete;
  BackgroundHost& operator=(const BackgroundHost&) = delete;

  bool Started() const { return static_cast<bool>(process_); }
  HANDLE Process() const { return process_.get(); }
  // Reads stderr until a line holding `text` has arrived; false when the
  // host closed stderr (ended) first.
  bool WaitForErrorText(const std::string& text);
  // Waits for the end (2 minutes at most) and collects both outputs.
  HostRun Finish();

 private:
  std::wstring outPath_;
  UniqueHandle process_;
  UniqueFile errRead_;
  std::string err_;
};

// Presses Ctrl+C in the console of process `processId` (started with a
// console of its own); this process ignores it. False when it could not be
// sent.
bool SendCtrlC(DWORD processId);

// Lines of `text` without their line ends.
std::vector<std::string> Lines(const std::string& text);

std::string Utf8(const std::wstring& text);

// A parsed JSON value; numbers are kept as doubles, strings as UTF-8.
// The host's own reader reads the host's output in the tests too.
using Json = JsonValue;
// The one JSON value of `text` (surrounding blanks allowed); empty on any
// syntax error.
std::optional<Json> ParseJson(const std::string& text);

// Checks `value` against a JSON Schema that uses only type, const, enum,
// properties, required, additionalProperties (false), items, minimum and
// pattern; every other keyword is refused, so that the schema cannot promise
// more than is checked. Returns one line per violation, "/path: problem".
std::vector<std::string> ValidateJson(const Json& value, const Json& schema);

// The output schema of `ZqScan --json`, from the source tree.
std::optional<Json> HostResultSchema();

}  // namespace hosttest
