// Portable core of the suite's scan engine: signature compiler, compiled
// signature library (zqdata.vlb) loader and buffer scanner.
//
// Never includes <windows.h>; the same code is built into ZQDataScan.dll, the
// zqsig tool, and natively for tests, fuzzing and benchmarks.
//
// Split of responsibilities:
//   - CompileSignatures(): .ndb source text -> library bytes (the .vlb format).
//   - Database::Load(): library bytes -> immutable, shareable compiled form;
//     validates everything before use, never reads outside the given bytes.
//   - Scanner: per-scan state over one Database; one scan at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zq {

// One signature source file: its name (for error messages) and its text.
struct SignatureSource {
  std::string fileName;
  std::string text;
};

// Where and why compilation stopped: "file:line:column: message", or just
// the message when it is about no line (line 0: the options, say).
struct CompileError {
  std::string fileName;
  int line = 0;
  int column = 0;
  std::string message;
  std::string ToString() const;
};

struct CompileOptions {
  // Build date written into the library, YYYYMMDD; 0 means today (UTC).
  std::uint32_t buildDate = 0;
  // Sources without a single signature are refused (a library that finds
  // nothing is almost always a mistake) unless this is set.
  bool allowEmpty = false;
};

// True for a YYYYMMDD number naming a real calendar day, 1970..9999: what
// CompileOptions::buildDate accepts (besides 0).
bool IsValidBuildDate(std::uint32_t yyyymmdd);

// Compiles .ndb signature sources into library bytes. Returns false and fills
// `error` on the first line outside the supported syntax.
bool CompileSignatures(const std::vector<SignatureSource>& sources, const CompileOptions& options,
                       std::vector<std::uint8_t>& library, CompileError& error);

// Summary of a library, as `zqsig info` shows it.
struct LibraryInfo {
  std::uint32_t formatVersion = 0;
  std::uint32_t buildDate = 0;  // YYYYMMDD
  std::uint32_t signatureCount = 0;
};

class Database;

// Loads library bytes. Returns null (and a reason in `error` when given) for
// truncated, corrupted or foreign input.
std::shared_ptr<const Database> LoadDatabase(std::span<const std::uint8_t> library, std::string* error = nullptr);

LibraryInfo GetLibraryInfo(const Database& database);

// Per-scan state over one database. Each signature that matches a buffer is
// reported once per Scan call, in signature order, with its name.
class Scanner {
 public:
  explicit Scanner(std::shared_ptr<const Database> database);
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  using ReportFn = std::function<void(std::string_view signatureName)>;
  // Returns the number of reports made.
  std::size_t Scan(std::span<const std::uint8_t> buffer, const ReportFn& report);

  const Database& GetDatabase() const;

  struct State;  // per-scan scratch space, private to the engine

 private:
  std::shared_ptr<const Database> database_;
  std::unique_ptr<State> state_;
};

}  // namespace zq
