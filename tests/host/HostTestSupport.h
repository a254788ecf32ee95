// Helpers of the host's tests: a suite folder laid out in a temp folder from
// the build's demo suite, a run of ZqScan.exe with its stdout and stderr kept
// apart, and a small JSON reader to check --json output.
#pragma once

#include "TestSupport.h"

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

// Lines of `text` without their line ends.
std::vector<std::string> Lines(const std::string& text);

std::string Utf8(const std::wstring& text);

// A parsed JSON value; numbers are kept as doubles, strings as UTF-8.
struct Json {
  enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<Json> array;
  std::map<std::string, Json> object;

  // Member `name` of an object; a null value when absent.
  const Json& operator[](const std::string& name) const;
};
// The one JSON value of `text` (surrounding blanks allowed); empty on any
// syntax error.
std::optional<Json> ParseJson(const std::string& text);

}  // namespace hosttest
