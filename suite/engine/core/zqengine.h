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
  // Leave out each line that cannot be compiled (malformed, unsupported or
  // refused by the safety rule) and list it in CompileReport::skipped,
  // instead of stopping at the first.
  bool skipUnsupported = false;
  // Refuse patterns too short to be safe (see FORMAT.md). Only the engine's
  // own tests of the matcher turn this off, to reach patterns with no fixed
  // byte pair at all; zqsig always applies it.
  bool lengthRule = true;
  // Sources without a single signature are refused (a library that finds
  // nothing is almost always a mistake) unless this is set.
  bool allowEmpty = false;
  // Store the scan index in the library, so that loading reads it instead of
  // building it (which takes seconds for hundreds of thousands of
  // signatures). Without it the library holds the patterns alone.
  bool storeIndex = true;
};

// True for a YYYYMMDD number naming a real calendar day, 1970..9999: what
// CompileOptions::buildDate accepts (besides 0).
bool IsValidBuildDate(std::uint32_t yyyymmdd);

// What a compilation left out or compiled without effect.
struct CompileReport {
  std::vector<CompileError> skipped;  // with skipUnsupported only: every line left out and why
  std::size_t outsideLevel = 0;       // signatures whose functionality level range excludes this engine
  std::size_t inactiveTarget = 0;     // compiled for a target type this engine does not recognise
  std::size_t compiled = 0;           // signatures in the library (extended and logical)
};

// Compiles extended (.ndb) and logical (.ldb, told apart by the file name's
// extension) signature sources into library bytes. Returns false and fills
// `error` on the first line that cannot be compiled, unless
// options.skipUnsupported is set.
bool CompileSignatures(const std::vector<SignatureSource>& sources, const CompileOptions& options,
                       std::vector<std::uint8_t>& library, CompileError& error, CompileReport* report = nullptr);

// Summary of a library, as `zqsig info` shows it.
struct LibraryInfo {
  std::uint32_t formatVersion = 0;
  std::uint32_t buildDate = 0;  // YYYYMMDD
  std::uint32_t signatureCount = 0;
  bool indexStored = false;  // the scan index was read from the library rather than built on load
};

// One reported signature as `zqsig info --list` shows it.
struct SignatureSummary {
  std::string name;
  std::string type;  // "extended" or "logical"
  unsigned targetType = 0;
  std::string target;  // target type's name, "(inactive)" appended when this engine never applies it
  std::string offset;  // offset of an extended signature in source form; subsignature count of a logical one
};
class Database;
std::vector<SignatureSummary> ListSignatures(const Database& database);

// How the bytes of a scanned buffer are laid out. PE-relative offsets (EP,
// Sx, SEx, SL) are resolved from the PE headers found in the buffer: on the
// file layout through each section's raw data pointer, on the image layout
// (a module as the loader mapped it) through its virtual address.
enum class Layout { File, Image };

class Database;

struct LoadOptions {
  // Read the scan index stored in the library (after checking it against
  // the patterns) rather than build it; false builds it whatever the
  // library holds, as a reference to compare a stored index with.
  bool useStoredIndex = true;
};

// Loads library bytes. Returns null (and a reason in `error` when given) for
// truncated, corrupted or foreign input, and for a stored index that does
// not match the library's patterns.
std::shared_ptr<const Database> LoadDatabase(std::span<const std::uint8_t> library, std::string* error = nullptr,
                                             const LoadOptions& options = {});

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
  std::size_t Scan(std::span<const std::uint8_t> buffer, const ReportFn& report, Layout layout = Layout::File);

  const Database& GetDatabase() const;

  struct State;  // per-scan scratch space, private to the engine

 private:
  void RunPass(std::span<const std::uint8_t> buffer, bool textPass);

  std::shared_ptr<const Database> database_;
  std::unique_ptr<State> state_;
};

}  // namespace zq
