// Fuzzes the compiler on extended (.ndb) and logical (.ldb) lines: any text either compiles into a library that the
// loader accepts, byte for byte the same on a second compile, or fails with
// a located error. A compiled library is then loaded and scanned with.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_scan.h"
#include "zqengine.h"

// One compilation of the text as `name` (.ndb or .ldb syntax).
void CompileAs(const char* name, const std::uint8_t* data, std::size_t size) {
  const std::vector<zq::SignatureSource> sources{{name, std::string(reinterpret_cast<const char*>(data), size)}};
  zq::CompileOptions options;
  options.lengthRule = false;    // matcher tests reach patterns without a fixed pair
  options.buildDate = 20000101;  // a fixed date keeps the output reproducible
  options.allowEmpty = true;     // an empty library must load and scan too
  std::vector<std::uint8_t> library;
  zq::CompileError error;
  if (!zq::CompileSignatures(sources, options, library, error)) {
    if (error.line < 1 || error.column < 1 || error.message.empty()) std::abort();
    return;
  }
  std::vector<std::uint8_t> again;
  if (!zq::CompileSignatures(sources, options, again, error) || again != library) std::abort();
  std::string loadError;
  const auto database = zq::LoadDatabase(library, &loadError);
  if (database == nullptr) std::abort();  // whatever compiles must load
  zqfuzz::ScanAndCheck(database, {data, size}, /*namesUnique=*/true);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CompileAs("fuzz.ndb", data, size);
  CompileAs("fuzz.ldb", data, size);
  return 0;
}
