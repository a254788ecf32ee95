// zqsig: compiles extended (.ndb) and logical (.ldb) signature sources into a
// library, shows a library's summary or signatures, scans files with it, and
// checks it against a corpus of known-clean files.
//
//   zqsig compile SOURCE... -o LIBRARY [--date YYYYMMDD] [--skip-unsupported] [--allow-empty]
//                [--no-index]
//   zqsig info LIBRARY [--list]
//   zqsig scan [-r] [--quiet] LIBRARY PATH...     (PATH "-": standard input)
//   zqsig check LIBRARY --clean DIR...
//   zqsig --version | --help
//
// Exit status, as clamscan gives it: 0 nothing found, 1 something found
// (scan, check; also when some files could not be read), 2 error and nothing
// found.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include "FileView.h"
#include "zqengine.h"

#ifndef ZQ_VERSION
#error "ZQ_VERSION comes from the build (cmake/ZqVersion.cmake)"
#endif

namespace {

// Exit statuses; at the end of Scan and Check, a detection yields kFound even after a read error.
constexpr int kClean = 0;
constexpr int kFound = 1;
constexpr int kError = 2;

constexpr char kUsage[] =
    "usage: zqsig compile SOURCE... -o LIBRARY [--date YYYYMMDD] [--skip-unsupported] [--allow-empty]\n"
    "                     [--no-index]\n"
    "       zqsig info LIBRARY [--list]\n"
    "       zqsig scan [-r] [--quiet] LIBRARY PATH...\n"
    "       zqsig check LIBRARY --clean DIR...\n"
    "       zqsig --version | --help\n";

// Prints the synopsis to standard error and returns kError, so a parser can end with return
// Usage().
int Usage() {
  std::fputs(kUsage, stderr);
  return kError;
}

int Help() {
  std::fputs(kUsage, stdout);
  std::fputs(
      "\n"
      "  compile   compile .ndb/.ldb signature sources into a library (zqdata.vlb);\n"
      "            --allow-empty accepts sources without a signature,\n"
      "            --skip-unsupported lists lines this engine cannot take and compiles the rest,\n"
      "            --no-index leaves the scan index out (smaller file; built on every load)\n"
      "  info      show a library's format version, build date, signature count and\n"
      "            whether its scan index is stored\n"
      "            (--list: every signature)\n"
      "  scan      scan files with a library; prints \"PATH: NAME FOUND\" per match\n"
      "    -r, --recursive  scan the files below a folder PATH\n"
      "    --quiet          print only errors; the exit code tells the result\n"
      "    PATH \"-\"         scan standard input\n"
      "  check     scan every file below clean folders; each detection is a\n"
      "            signature that would harm a clean system\n"
      "\n"
      "Exit status: 0 nothing found, 1 something found (even if some files could\n"
      "not be read), 2 an error and nothing found.\n",
      stdout);
  return kClean;
}

// Small owner for C streams.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// Writes the whole buffer, truncating any existing file. fclose is called through release so that
// the stream is closed exactly once and its result, which reports errors from flushing buffered
// data, is checked. On a short write or a failed close, std::remove is called on the path.
bool WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes, std::string& why) {
  UniqueFile file(std::fopen(path.c_str(), "wb"));
  if (!file) {
    why = std::strerror(errno);
    return false;
  }
  if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size() || std::fclose(file.release()) != 0) {
    why = "write error";
    std::remove(path.c_str());
    return false;
  }
  return true;
}

// The view is unmapped when this function returns; only the database that LoadDatabase produced is
// handed on. Returns null after a message on standard error.
std::shared_ptr<const zq::Database> OpenLibrary(const std::string& path) {
  zqsig::FileView view;
  std::string why;
  if (!view.Open(path, why)) {
    std::fprintf(stderr, "zqsig: cannot read library '%s': %s\n", path.c_str(), why.c_str());
    return nullptr;
  }
  auto db = zq::LoadDatabase(view.bytes(), &why);
  if (!db) std::fprintf(stderr, "zqsig: '%s' is not a usable signature library: %s\n", path.c_str(), why.c_str());
  return db;
}

bool ParseDate(const std::string& text, std::uint32_t& date) {
  // Exactly eight digits means stoul cannot throw and the value, at most 99,999,999, fits in 32
  // bits; whether it is a real day is left to IsValidBuildDate.
  if (text.size() != 8 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  date = static_cast<std::uint32_t>(std::stoul(text));
  return zq::IsValidBuildDate(date);
}

// Options may appear anywhere among the sources, and a repeated -o keeps the last one. An -o or
// --date with nothing after it falls through to the option check below and ends in usage.
int Compile(const std::vector<std::string>& args) {
  std::vector<std::string> sourcePaths;
  std::string output;
  zq::CompileOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-o" && i + 1 < args.size()) {
      output = args[++i];
    } else if (args[i] == "--date" && i + 1 < args.size()) {
      if (!ParseDate(args[++i], options.buildDate)) {
        std::fprintf(stderr, "zqsig: --date expects a real calendar day as YYYYMMDD (1970..9999), got '%s'\n",
                     args[i].c_str());
        return kError;
      }
    } else if (args[i] == "--skip-unsupported") {
      options.skipUnsupported = true;
    } else if (args[i] == "--allow-empty") {
      options.allowEmpty = true;
    } else if (args[i] == "--no-index") {
      options.storeIndex = false;
    } else if (!args[i].empty() && args[i][0] == '-') {
      return Usage();
    } else {
      sourcePaths.push_back(args[i]);
    }
  }
  if (sourcePaths.empty() || output.empty()) return Usage();

  std::vector<zq::SignatureSource> sources;
  for (const std::string& path : sourcePaths) {
    zqsig::FileView view;
    std::string why;
    if (!view.Open(path, why)) {
      std::fprintf(stderr, "zqsig: cannot read '%s': %s\n", path.c_str(), why.c_str());
      return kError;
    }
    // The text is copied out because each view is unmapped at the end of its iteration.
    sources.push_back({path, std::string(view.bytes().begin(), view.bytes().end())});
  }
  std::vector<std::uint8_t> library;
  zq::CompileError error;
  zq::CompileReport report;
  // The library file is written only after a successful compile, so a failed compile leaves any
  // earlier output untouched.
  if (!zq::CompileSignatures(sources, options, library, error, &report)) {
    std::fprintf(stderr, "%s\n", error.ToString().c_str());
    return kError;
  }
  for (const zq::CompileError& skipped : report.skipped)
    std::fprintf(stderr, "skipped %s\n", skipped.ToString().c_str());
  // Skipped lines are printed one by one whatever the options; the total is printed only with
  // --skip-unsupported.
  if (options.skipUnsupported) std::fprintf(stderr, "%zu signatures skipped\n", report.skipped.size());
  if (report.outsideLevel > 0)
    std::fprintf(stderr, "%zu signatures left out: their functionality level range excludes this engine\n",
                 report.outsideLevel);
  if (report.inactiveTarget > 0)
    std::fprintf(stderr, "%zu signatures compiled for target types this engine does not recognise (inactive)\n",
                 report.inactiveTarget);
  std::string why;
  if (!WriteFile(output, library, why)) {
    std::fprintf(stderr, "zqsig: cannot write '%s': %s\n", output.c_str(), why.c_str());
    return kError;
  }
  return kClean;
}

int Info(const std::vector<std::string>& args) {
  // Accepts exactly the library, or the library followed by --list; --list given first is a usage
  // error.
  const bool list = args.size() == 2 && args[1] == "--list";
  if (args.size() != 1 && !list) return Usage();
  auto db = OpenLibrary(args[0]);
  if (!db) return kError;
  const zq::LibraryInfo info = zq::GetLibraryInfo(*db);
  std::printf("format version: %u\nbuild date: %08u\nsignatures: %u\nindex: %s\n", info.formatVersion, info.buildDate,
              info.signatureCount, info.indexStored ? "stored" : "built on load");
  if (list)
    for (const zq::SignatureSummary& s : zq::ListSignatures(*db))
      std::printf("%s\t%s\ttarget %u %s\t%s\n", s.name.c_str(), s.type.c_str(), s.targetType, s.target.c_str(),
                  s.offset.c_str());
  return kClean;
}

struct ScanRequest {
  bool recursive = false;
  bool quiet = false;
  std::string library;
  std::vector<std::string> paths;
};

// Options may stand anywhere; the first other argument is the library and every later one is a
// path. A lone "-" is not an option, so it can name standard input. Returns false also when the
// library or every path is missing.
bool ParseScanArguments(const std::vector<std::string>& args, ScanRequest& request) {
  for (const std::string& arg : args) {
    if (arg == "-r" || arg == "--recursive") {
      request.recursive = true;
    } else if (arg == "--quiet") {
      request.quiet = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "zqsig: unknown option '%s' for scan\n", arg.c_str());
      return false;
    } else if (request.library.empty()) {
      request.library = arg;
    } else {
      request.paths.push_back(arg);
    }
  }
  return !request.library.empty() && !request.paths.empty();
}

// The files that PATH stands for: itself, or with -r every regular file below
// it (in name order, so that output is stable). False after an error message.
bool ExpandPath(const std::string& path, bool recursive, std::vector<std::string>& files) {
  namespace fs = std::filesystem;
  std::error_code error;
  // Standard input and anything that is not a directory, including a path that does not exist,
  // pass through unchanged; opening them later reports the error.
  if (path == "-" || !fs::is_directory(path, error)) {
    files.push_back(path);
    return true;
  }
  if (!recursive) {
    std::fprintf(stderr, "zqsig: '%s' is a folder; use -r to scan the files in it\n", path.c_str());
    return false;
  }
  std::vector<std::string> found;
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, error);
  // The walk stops at the first error, while skip_permission_denied passes over subfolders that
  // cannot be opened for lack of permission instead of failing. Sorting afterwards gives a stable
  // output order.
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_regular_file(error)) found.push_back(it->path().string());
  }
  if (error) {
    std::fprintf(stderr, "zqsig: cannot read the folder '%s': %s\n", path.c_str(), error.message().c_str());
    return false;
  }
  std::sort(found.begin(), found.end());
  files.insert(files.end(), found.begin(), found.end());
  return true;
}

bool ReadStandardInput(std::vector<std::uint8_t>& bytes) {
#if defined(_WIN32)
  // Binary mode keeps the C runtime from translating line ends or stopping at Ctrl+Z, so the
  // scanned bytes are the ones that were sent.
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  bytes.clear();
  std::uint8_t chunk[65536];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  // Returns false on a stream error; the bytes read before it stay in the vector, but the caller
  // does not scan them.
  return !std::ferror(stdin);
}

// Scans every regular file below the given folders; any detection is a
// signature that would harm a clean system, and is named with the file.
int Check(const std::vector<std::string>& args) {
  // Expects the library, then --clean, then at least one folder.
  if (args.size() < 3 || args[1] != "--clean") return Usage();
  auto db = OpenLibrary(args[0]);
  if (!db) return kError;
  zq::Scanner scanner(db);
  std::size_t files = 0, hits = 0;
  int status = kClean;
  for (std::size_t i = 2; i < args.size(); ++i) {
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(args[i],
                                                     std::filesystem::directory_options::skip_permission_denied, ec);
    // A folder that cannot be opened ends the whole check with kError, without the summary.
    if (ec) {
      std::fprintf(stderr, "zqsig: cannot read folder '%s': %s\n", args[i].c_str(), ec.message().c_str());
      return kError;
    }
    for (; it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // A failed step ends this folder's walk; the error is reported after the loop.
      if (ec) break;
      if (!it->is_regular_file(ec)) continue;
      const std::string path = it->path().string();
      zqsig::FileView view;
      std::string why;
      if (!view.Open(path, why)) {
        std::fprintf(stderr, "zqsig: cannot read '%s': %s\n", path.c_str(), why.c_str());
        // An unreadable file is remembered as kError but the walk goes on; a detection elsewhere
        // still gives kFound.
        status = kError;
        continue;
      }
      ++files;
      scanner.Scan(view.bytes(), [&](std::string_view name) {
        ++hits;
        std::printf("%.*s fires on clean file %s\n", static_cast<int>(name.size()), name.data(), path.c_str());
      });
    }
    if (ec) {
      std::fprintf(stderr, "zqsig: cannot walk '%s': %s\n", args[i].c_str(), ec.message().c_str());
      return kError;
    }
  }
  // An empty corpus is an error rather than a clean pass, since nothing was tested.
  if (files == 0) {
    std::fprintf(stderr, "zqsig: no files in the clean corpus\n");
    return kError;
  }
  std::printf("%zu clean files scanned, %zu detections\n", files, hits);
  if (hits > 0) return kFound;
  return status;
}

int Scan(const std::vector<std::string>& args) {
  ScanRequest request;
  if (!ParseScanArguments(args, request)) return Usage();
  auto db = OpenLibrary(request.library);
  if (!db) return kError;
  zq::Scanner scanner(db);
  bool found = false, failed = false;
  // A path that cannot be expanded is reported and skipped, and the other paths are still scanned.
  for (const std::string& path : request.paths) {
    std::vector<std::string> files;
    if (!ExpandPath(path, request.recursive, files)) {
      failed = true;
      continue;
    }
    for (const std::string& file : files) {
      zqsig::FileView view;
      std::vector<std::uint8_t> input;
      // Preset because ReadStandardInput gives no reason of its own; Open overwrites it for files.
      std::string why = "read error";
      if (file == "-" ? !ReadStandardInput(input) : !view.Open(file, why)) {
        std::fprintf(stderr, "zqsig: cannot read '%s': %s\n", file.c_str(), why.c_str());
        failed = true;
        continue;
      }
      // For standard input the view stays unopened and the bytes come from the vector instead.
      const std::span<const std::uint8_t> bytes = file == "-" ? std::span<const std::uint8_t>(input) : view.bytes();
      // The conditional yields a temporary string, a copy of file in the other case, which the
      // const reference keeps alive.
      const std::string& shown = file == "-" ? std::string("stdin") : file;
      // --quiet only silences the lines; the returned count still decides the exit status.
      const std::size_t reports = scanner.Scan(bytes, [&](std::string_view name) {
        if (!request.quiet) {
          std::printf("%s: %.*s FOUND\n", shown.c_str(), static_cast<int>(name.size()), name.data());
        }
      });
      if (reports > 0) found = true;
    }
  }
  // A detection outweighs an error, as clamscan reports it.
  return found ? kFound : failed ? kError : kClean;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Help and version are recognised only as the first argument. A thrown exception, such as one
    // from the file system or from allocation, becomes kError after a message.
    if (argc < 2) return Usage();
    const std::string command = argv[1];
    if (command == "--help" || command == "-h") return Help();
    if (command == "--version") {
      std::printf("zqsig %s (%s), signature tool of the scan engine\n", ZQ_VERSION, ZQ_PRODUCT);
      return kClean;
    }
    // The program name and the command are dropped, so each handler sees its own arguments from
    // index 0.
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "compile") return Compile(args);
    if (command == "info") return Info(args);
    if (command == "scan") return Scan(args);
    if (command == "check") return Check(args);
    return Usage();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zqsig: %s\n", e.what());
    return kError;
  }
}
