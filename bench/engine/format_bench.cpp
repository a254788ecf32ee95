// Figures for the extended and logical signature formats:
//  1. compile and load time, library size and memory of a generated database
//     of 100,000 mixed extended and logical signatures using every construct
//     and offset form;
//  2. scan speed on real PE images with signatures that use the new
//     constructs and PE-relative offsets, beside libyara with the same
//     signatures translated to YARA rules (`at pe.entry_point + n`, ...),
//     and beside the same signatures written as plain byte strings.
//
//   format_bench [--mib N] [--signatures N] [--reps N]
//
// Prints a table; never a test.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pe_corpus.h"
#include "yara_peer.h"
#include "zqengine.h"

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed milliseconds on the steady clock, as a fraction; callers divide by 1000 where they need
// seconds.
double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Bytes the glibc allocator reports as in use, from arena chunks (uordblks) plus separately mapped
// blocks (hblkhd), in MiB. Only the difference of two readings taken around a load is printed, so
// the figure is that step's net heap growth.
double HeapMiB() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

// Deterministic 64-bit generator: each Next adds a fixed increment to the state and scrambles the
// sum with xor-shifts and multiplies. One seed therefore always yields the same sequence, and so
// the same generated signatures.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Value in [0, n), taken by modulo of the next draw; an n of 0 returns 0 without drawing, which
  // avoids a division by zero.
  std::size_t Below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(Next() % n); }

 private:
  std::uint64_t state_;
};

// Two lowercase hex digits, high nibble first: 0x4d gives "4d".
std::string Hex(std::uint8_t b) {
  static const char* digits = "0123456789abcdef";
  return {digits[b >> 4], digits[b & 15]};
}

// A PE file, with its entry point turned into a file offset and each section's raw file range, as
// filled in by ReadLayout.
struct Image {
  std::vector<std::uint8_t> bytes;
  std::uint32_t entry = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sections;  // raw offset, raw size
};

// Little-endian 32-bit read at `at`; the caller must keep at + 3 inside the vector. The top byte
// is widened before its shift so the shift stays unsigned: bytes 01 02 03 04 give 0x04030201.
std::uint32_t U32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24;
}

// Parses just enough of the PE headers to place signatures. e_lfanew at 0x3C locates the PE
// signature, the 20-byte file header after it gives the section count and optional header size,
// and the 40-byte section entries follow the optional header. Returns false when the table or any
// section's raw range runs past the file, or when no section's raw data holds the entry point.
bool ReadLayout(Image& image) {
  const auto& b = image.bytes;
  if (!zqtest::HasPeHeaders(b)) return false;
  const std::uint32_t pe = U32(b, 0x3C);
  // NumberOfSections at pe+6 and SizeOfOptionalHeader at pe+20, both 16-bit little-endian.
  const std::uint32_t count = b[pe + 6] | b[pe + 7] << 8, optional = b[pe + 20] | b[pe + 21] << 8;
  const std::size_t table = pe + 24 + optional;
  if (table + count * 40 > b.size()) return false;
  // AddressOfEntryPoint, 16 bytes into the optional header; it is an RVA and is turned into a file
  // offset below.
  const std::uint32_t entryRva = U32(b, pe + 24 + 16);
  bool entry = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = table + i * 40;
    // VirtualAddress, SizeOfRawData and PointerToRawData sit at 12, 16 and 20 within the section
    // entry.
    const std::uint32_t va = U32(b, at + 12), rawSize = U32(b, at + 16), raw = U32(b, at + 20);
    // Summed in 64 bits so a huge raw offset cannot wrap past the size check.
    if (std::uint64_t{raw} + rawSize > b.size()) return false;
    image.sections.emplace_back(raw, rawSize);
    // The entry RVA is mapped through the section whose raw size covers it: RVA 0x1200 in a
    // section at VA 0x1000 with raw offset 0x400 gives file offset 0x600. A later matching section
    // overwrites an earlier one.
    if (entryRva >= va && entryRva - va < rawSize) image.entry = raw + (entryRva - va), entry = true;
  }
  return entry && !image.sections.empty();
}

// One signature in three spellings: with the new constructs, as YARA, and
// as the plain bytes it was cut from.
struct Triple {
  // ours is an .ndb line, or an .ldb line when logical is set. plain keeps target 0 and offset `*`
  // over the unaltered bytes, so it measures the same bytes without any construct or offset.
  std::string ours, yara, plain;
  bool logical = false;
};

// 16..23 bytes of `image` at `at` with one construct in the middle.
void Body(Rng& rng, const std::vector<std::uint8_t>& bytes, std::string& ours, std::string& yara) {
  // The construct goes at a position in [6, n - 7]. With n from 16 to 23 there are always bytes on
  // both sides, and bytes[i + 1], which three of the constructs consume, exists. other always
  // differs from b because b is xored with a value from 1 to 255, and each construct keeps a form
  // that matches the cut bytes.
  const std::size_t n = bytes.size(), at = 6 + rng.Below(n - 12);
  const int construct = static_cast<int>(rng.Below(4));
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = bytes[i];
    const std::uint8_t other = static_cast<std::uint8_t>(b ^ (1 + rng.Below(255)));
    if (i != at) {
      ours += Hex(b);
      yara += Hex(b) + " ";
      continue;
    }
    switch (construct) {
      case 0:  // multi-byte alternatives
        // Two 2-byte alternatives, the second being the real pair; ++i skips the pair's second
        // byte, which is already written.
        ours += "(" + Hex(other) + Hex(bytes[i + 1]) + "|" + Hex(b) + Hex(bytes[i + 1]) + ")";
        yara += "( " + Hex(other) + " " + Hex(bytes[i + 1]) + " | " + Hex(b) + " " + Hex(bytes[i + 1]) + " ) ";
        ++i;
        break;
      case 1:  // nibble alternatives
        // Alternatives on the high nibble only. other may share b's high nibble, and then both
        // alternatives are the same.
        ours += "(" + Hex(other).substr(0, 1) + "?|" + Hex(b).substr(0, 1) + "?)";
        yara += "( " + Hex(other).substr(0, 1) + "? | " + Hex(b).substr(0, 1) + "? ) ";
        break;
      case 2:  // a bounded gap in the middle
        // The gap stands for bytes i and i + 1, so two bytes are dropped and a span of 1 to 3
        // covers them.
        ours += "{1-3}";
        yara += "[1-3] ";
        ++i;
        break;
      default:  // different-length alternatives
        // A one-byte alternative beside the real two-byte pair, so the alternatives differ in
        // length.
        ours += "(" + Hex(other) + "|" + Hex(b) + Hex(bytes[i + 1]) + ")";
        yara += "( " + Hex(other) + " | " + Hex(b) + " " + Hex(bytes[i + 1]) + " ) ";
        ++i;
        break;
    }
  }
}

// Bytes as unseparated hex, the .ndb body form with no constructs; also used for the second
// subsignature of logical signatures.
std::string PlainHex(const std::vector<std::uint8_t>& bytes) {
  std::string hex;
  for (std::uint8_t b : bytes) hex += Hex(b);
  return hex;
}

// Cuts signatures from random spots of the images until count are kept. Each try that lands out of
// range, in a too-small section or on repetitive bytes is dropped with continue, so the loop ends
// only once enough tries succeed. Forms 0 to 2 anchor the cut at EP+n, at section x plus n, or at
// back bytes before the end. Forms 3 and 4 take a random spot in section x with offset `*`, and
// form 4 becomes a logical signature.
std::vector<Triple> MakeFormatSet(Rng& rng, const std::vector<Image>& images, std::size_t count) {
  std::vector<Triple> set;
  while (set.size() < count) {
    const Image& image = images[rng.Below(images.size())];
    const std::size_t length = 16 + rng.Below(8);
    const std::size_t form = rng.Below(5);
    std::size_t at = 0;
    std::string offset = "*", condition;
    // n, from 0 to 199, is the shift past the entry point or the section start.
    const std::size_t n = rng.Below(200);
    const auto& sections = image.sections;
    const std::size_t x = rng.Below(sections.size());
    switch (form) {
      case 0:
        at = image.entry + n;
        // EP+n,8 lets the match start anywhere from EP+n to EP+n+8. The YARA condition gives the
        // same window, and the cut at exactly EP+n lies inside both.
        offset = "EP+" + std::to_string(n) + ",8";
        condition =
            "$a in (pe.entry_point + " + std::to_string(n) + " .. pe.entry_point + " + std::to_string(n + 8) + ")";
        break;
      case 1:
        // A raw size of at least 256 keeps n (under 200) plus the longest cut (23 bytes) inside
        // the section.
        if (sections[x].second < 256) continue;
        at = sections[x].first + n;
        offset = "S" + std::to_string(x) + "+" + std::to_string(n);
        condition = "$a at pe.sections[" + std::to_string(x) + "].raw_data_offset + " + std::to_string(n);
        break;
      case 2: {
        // back ranges from 64 to 4159 bytes before the end of the file.
        const std::size_t back = 64 + rng.Below(4096);
        if (back > image.bytes.size()) continue;
        at = image.bytes.size() - back;
        offset = "EOF-" + std::to_string(back);
        condition = "$a at filesize - " + std::to_string(back);
        break;
      }
      default:
        // Any spot in the section; the end check below drops cuts that run past the file.
        at = sections[x].first + rng.Below(sections[x].second);
        condition = "$a";
        break;
    }
    // Guards every form against a cut that reaches past the end of the file, such as EP+n near the
    // end.
    if (at + length > image.bytes.size()) continue;
    const std::vector<std::uint8_t> bytes(image.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                          image.bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
    // Skip padding: it would hit everywhere in both engines alike.
    if (std::count(bytes.begin(), bytes.end(), bytes[0]) > static_cast<std::ptrdiff_t>(length / 3)) continue;
    // Names use the count already kept, so they run F0, F1, ... without gaps despite the skipped
    // tries.
    const std::string name = "F" + std::to_string(set.size());
    Triple t;
    std::string body, yaraHex;
    // Body fills both spellings from the same draws, so ours and the YARA hex carry the same
    // construct at the same spot.
    Body(rng, bytes, body, yaraHex);
    if (form == 4) {  // a logical signature: two subsignatures from the same image
      if (sections[x].second < 64) continue;
      // The second piece starts at most size - 33 bytes into the section, so its 16 bytes stay
      // inside the raw data; the 64-byte minimum keeps that bound positive.
      const std::size_t other = sections[x].first + rng.Below(sections[x].second - 32);
      const std::vector<std::uint8_t> second(image.bytes.begin() + static_cast<std::ptrdiff_t>(other),
                                             image.bytes.begin() + static_cast<std::ptrdiff_t>(other + 16));
      // More than 5 copies of its first byte among the 16 counts as padding, the same test as for
      // the main cut.
      if (std::count(second.begin(), second.end(), second[0]) > 5) continue;
      t.logical = true;
      // The .ldb line holds the name, target 1 and the expression 0&1, which needs both
      // subsignatures. Subsignature 0 is the cut with its construct and subsignature 1 is the
      // plain second piece.
      t.ours = name + ";Target:1;0&1;" + body + ";" + PlainHex(second);
      // The uint16(0) == 0x5a4d test limits the YARA rules to files that start with the MZ header.
      t.yara = "rule " + name + " { strings: $a = { " + yaraHex + "} $b = { " + PlainHex(second) +
               " } condition: uint16(0) == 0x5a4d and $a and $b }";
      t.plain = name + ":0:*:" + PlainHex(bytes);
    } else {
      // Target 1 with the offset chosen above; form 3 keeps the default `*`.
      t.ours = name + ":1:" + offset + ":" + body;
      t.yara =
          "rule " + name + " { strings: $a = { " + yaraHex + "} condition: uint16(0) == 0x5a4d and " + condition + " }";
      t.plain = name + ":0:*:" + PlainHex(bytes);
    }
    set.push_back(std::move(t));
  }
  return set;
}

// A synthetic database of `count` signatures: 80% extended with every
// construct and offset form, 20% logical with 2..4 subsignatures.
void MakeLargeDatabase(Rng& rng, std::size_t count, std::string& ndb, std::string& ldb) {
  // `*` fills three of the eleven slots, so about 27% of extended signatures float; the other
  // slots cover the remaining offset forms.
  static const char* offsets[] = {"*",     "*",      "*",     "100", "100,20", "EOF-300",
                                  "EP+16", "EP-8,4", "S1+64", "SE0", "SL+12"};
  // Half of the entries add no level; the others append a minimum, or a minimum:maximum pair,
  // after the body.
  static const char* levels[] = {"", "", "", ":51", ":51:255", ":300"};
  auto random = [&](std::size_t bytes) {
    std::string hex;
    // Each hex byte is the low 8 bits of one draw.
    for (std::size_t i = 0; i < bytes; ++i) hex += Hex(static_cast<std::uint8_t>(rng.Next()));
    return hex;
  };
  // head and tail are drawn before the case is chosen, so every body starts with 4 random bytes.
  // Cases 7 to 9 (30%) give a plain 12-byte body.
  auto body = [&]() {
    const std::string head = random(4), tail = random(4);
    switch (rng.Below(10)) {
      case 0:
        return head + "(" + random(2) + "|" + random(2) + ")" + tail;
      case 1:
        return head + "(6?|7?)" + random(1) + "!(00|ff)" + tail;
      case 2:
        return head + "{4-12}" + tail + "*" + random(3);
      case 3:
        return head + random(3) + "[1-4]" + tail.substr(0, 2);
      case 4:
        return head + "??" + random(1) + "4?" + tail;
      case 5:
        return head + "(W)" + tail + "(B)";
      case 6:
        return head + "(" + random(1) + "|" + random(3) + ")" + tail;
      default:
        return head + random(4) + tail;
    }
  };
  for (std::size_t i = 0; i < count; ++i) {
    // i % 5 == 4 picks indices 4, 9, 14, ..., so exactly count / 5 lines are logical when count is
    // a multiple of 5.
    if (i % 5 == 4) {
      // 2 to 4 subsignatures; the expression below refers to exactly that many indices.
      const std::size_t subsigs = 2 + rng.Below(3);
      std::string line = "L" + std::to_string(i) + ";Engine:51-255,Target:" + (rng.Below(2) ? "1" : "0") + ";";
      static const char* expressions[] = {"0&1", "0|1", "(0|1)>0,2", "0&(1=0)"};
      if (subsigs == 2) {
        line += expressions[rng.Below(4)];
      } else {
        line += subsigs == 3 ? "(0&1)|2" : "((0|1)&2)&(3=0)";
      }
      for (std::size_t k = 0; k < subsigs; ++k) {
        const std::string b = body();
        const bool edge = b.find("(B)") != std::string::npos;  // edge boundaries need offset `*`
        // Non-edge subsignatures get an EP+0,64 offset one time in three, when Below(3) is 0. Edge
        // ones skip that draw because || stops early.
        line += ";" + std::string(edge || rng.Below(3) ? "" : "EP+0,64:") + b;
      }
      ldb += line + "\n";
    } else {
      const char* offset = offsets[rng.Below(std::size(offsets))];
      std::string b = body();
      if (b.find("(B)") != std::string::npos) offset = "*";
      // Offsets starting with `*` or `1` (that is, *, 100 and 100,20) get target 0; the EOF, EP
      // and section offsets get target 1.
      ndb += "N" + std::to_string(i) + ":" + (offset[0] == '*' || offset[0] == '1' ? "0" : "1") + ":" + offset + ":" +
             b + levels[rng.Below(std::size(levels))] + "\n";
    }
  }
}

// One scanner's result: throughput from the median pass, and the report count of the last pass.
struct Scanned {
  double mbps = 0;
  std::size_t reports = 0;
};

// Times reps passes over every image and takes the median of the sorted pass times. When reps is
// even this is the upper middle value: of 4 passes, the third fastest. reps must be at least 1,
// since the median indexes the vector.
template <typename Scan>
Scanned Measure(const std::vector<Image>& images, std::size_t totalBytes, int reps, Scan&& scan) {
  std::vector<double> seconds;
  Scanned result;
  for (int r = 0; r < reps; ++r) {
    std::size_t reports = 0;
    const auto start = Clock::now();
    // scan returns the number of reports for one buffer; the sum covers one whole pass.
    for (const Image& image : images) reports += scan(image.bytes);
    seconds.push_back(MsSince(start) / 1000.0);
    result.reports = reports;
  }
  std::sort(seconds.begin(), seconds.end());
  result.mbps = static_cast<double>(totalBytes) / 1e6 / seconds[seconds.size() / 2];
  return result;
}

// Compiles the sources with unsupported signatures skipped, then loads the library. It fills the
// out parameters with compile time, library size, load time and the heap growth across the load. A
// compile failure returns null with compileMs and libraryBytes left as they were; a failed load
// prints the loader's reason and returns null after the timings are set.
std::shared_ptr<const zq::Database> Build(const std::vector<zq::SignatureSource>& sources, double& compileMs,
                                          double& loadMs, std::size_t& libraryBytes, double& heapMiB,
                                          zq::CompileReport& report) {
  std::vector<std::uint8_t> library;
  zq::CompileError error;
  zq::CompileOptions options;
  options.skipUnsupported = true;
  auto start = Clock::now();
  if (!zq::CompileSignatures(sources, options, library, error, &report)) {
    std::fprintf(stderr, "compile failed: %s\n", error.ToString().c_str());
    return nullptr;
  }
  compileMs = MsSince(start);
  libraryBytes = library.size();
  // The heap reading is taken after compilation, so the growth counts only what loading keeps
  // allocated.
  const double before = HeapMiB();
  start = Clock::now();
  std::string why;
  auto db = zq::LoadDatabase(library, &why);
  loadMs = MsSince(start);
  heapMiB = HeapMiB() - before;
  if (!db) std::fprintf(stderr, "load failed: %s\n", why.c_str());
  return db;
}

}  // namespace

// Flags are read in name-value pairs; an unknown name, or a last name without a value, is ignored.
// --signatures sets only the size of the scan set, and the large database stays at 100,000.
int main(int argc, char** argv) {
  std::size_t mib = 128, signatures = 10000, large = 100000;
  int reps = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--mib")) mib = std::strtoul(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--signatures")) signatures = std::strtoul(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--reps")) reps = std::atoi(argv[i + 1]);
  }
  // Fixed seed: the generated database and the cuts come out the same from run to run on the same
  // image folder.
  Rng rng(20261214);

  // 1. The large mixed database.
  std::string ndb, ldb;
  MakeLargeDatabase(rng, large, ndb, ldb);
  double compileMs = 0, loadMs = 0, heapMiB = 0;
  std::size_t libraryBytes = 0;
  zq::CompileReport report;
  // The .ndb and .ldb text go in as two sources of one library.
  auto largeDb = Build({{"large.ndb", ndb}, {"large.ldb", ldb}}, compileMs, loadMs, libraryBytes, heapMiB, report);
  if (!largeDb) return 1;
  std::printf(
      "Database of %zu generated signatures (%.1f MB of source): %zu compiled, %zu skipped, %zu outside the "
      "level\n  compile %.0f ms, load %.0f ms, library %.1f MB, loaded heap %.1f MiB\n\n",
      large, static_cast<double>(ndb.size() + ldb.size()) / 1e6, report.compiled, report.skipped.size(),
      report.outsideLevel, compileMs, loadMs, static_cast<double>(libraryBytes) / 1e6, heapMiB);

  // 2. Scan speed on real PE images.
  std::vector<Image> images;
  std::size_t total = 0;
  for (const std::string& path : zqtest::ListPeImages(zqtest::PeImageFolder(), 16 * 1024, 4 * 1024 * 1024)) {
    Image image{zqtest::ReadWholeFile(path), 0, {}};
    if (!ReadLayout(image)) continue;
    total += image.bytes.size();
    images.push_back(std::move(image));
    // Images are added until the total reaches mib MiB, so the last one can overshoot by up to its
    // own size.
    if (total >= mib * 1024 * 1024) break;
  }
  if (images.empty()) {
    std::fprintf(stderr, "no PE images in %s\n", zqtest::PeImageFolder().c_str());
    return 1;
  }
  // The same rng continues on from the large database, so the scan set depends on that generation
  // too.
  const std::vector<Triple> set = MakeFormatSet(rng, images, signatures);
  std::string ours, oursLogical, plain, yara = "import \"pe\"\n";
  for (const Triple& t : set) {
    (t.logical ? oursLogical : ours) += t.ours + "\n";
    plain += t.plain + "\n";
    yara += t.yara + "\n";
  }
  auto formatsDb = Build({{"f.ndb", ours}, {"f.ldb", oursLogical}}, compileMs, loadMs, libraryBytes, heapMiB, report);
  // Kept now because the next Build overwrites compileMs and loadMs, along with the size, heap and
  // report figures.
  const double formatsCompile = compileMs, formatsLoad = loadMs;
  auto plainDb = Build({{"p.ndb", plain}}, compileMs, loadMs, libraryBytes, heapMiB, report);
  zqtest::YaraLibrary yaraLibrary;
  std::string yaraError;
  auto start = Clock::now();
  auto rules = zqtest::CompileYaraRules(yara, yaraError);
  const double yaraCompile = MsSince(start);
  if (!formatsDb || !plainDb || !rules) {
    std::fprintf(stderr, "build failed: %s\n", yaraError.c_str());
    return 1;
  }
  zq::Scanner formats(formatsDb), plainScanner(plainDb);
  zq::Scanner large100k(largeDb);
  zqtest::YaraScanner yaraScanner(rules.get());
  // Wraps a scanner in a callable that returns Scan's count and discards the names. It holds a
  // reference, so the scanner must outlive it, as these locals in main do.
  auto scanWith = [](zq::Scanner& s) {
    return [&s](const std::vector<std::uint8_t>& b) { return s.Scan(b, [](std::string_view) {}); };
  };
  const Scanned f = Measure(images, total, reps, scanWith(formats));
  const Scanned p = Measure(images, total, reps, scanWith(plainScanner));
  // The 100,000 generated signatures run over the same images, to measure scan speed with a large
  // database.
  const Scanned l = Measure(images, total, reps, scanWith(large100k));
  // YARA is counted through its callback, one per reported name.
  const Scanned y = Measure(images, total, reps, [&](const std::vector<std::uint8_t>& b) {
    std::size_t n = 0;
    yaraScanner.Scan(b, [&](std::string_view) { ++n; });
    return n;
  });
  std::printf("Scan of %zu PE images (%.0f MB), %zu signatures cut from them, median of %d runs\n", images.size(),
              static_cast<double>(total) / 1e6, set.size(), reps);
  std::printf("  %-58s %9s %9s %12s\n", "set", "MB/s", "reports", "compile ms");
  std::printf("  %-58s %9.0f %9zu %12.0f (load %.0f ms)\n", "ours: new constructs, EP/S/EOF offsets, logical", f.mbps,
              f.reports, formatsCompile, formatsLoad);
  std::printf("  %-58s %9.0f %9zu %12.0f\n", "YARA: same signatures (pe.entry_point, sections, filesize)", y.mbps,
              y.reports, yaraCompile);
  std::printf("  %-58s %9.0f %9zu\n", "ours: the same bytes as plain `*` signatures", p.mbps, p.reports);
  std::printf("  %-58s %9.0f %9zu\n", "ours: the 100,000-signature database above", l.mbps, l.reports);
  return 0;
}
