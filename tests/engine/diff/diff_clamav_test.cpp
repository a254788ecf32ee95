// Differential test against ClamAV's own scanner (Debian's clamscan): the
// same generated extended and logical signatures, over Wine's PE DLLs and
// generated text files, must give the same detections from both engines
// (ClamAV appends ".UNOFFICIAL" to names of signatures it loads from files;
// that suffix is dropped). clamscan runs once for the whole batch.
//
// The signatures are cut from the files themselves at every offset form
// (`*`, `n`, `EOF-n`, `EP+n`, `EP-n`, `Sx+n`, `SEx`, `SL+n`, each also
// floating), then blurred with every body construct; about a third are
// made to miss by one byte. Logical signatures combine such subsignatures
// with `&`, `|`, `=0`, `>0,Y`, `<1` and target descriptions.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../MachOFixture.h"
#include "../PeCrafted.h"
#include "IndexEquality.h"
#include "pe_corpus.h"
#include "zqengine.h"

namespace zqtest {
namespace {

namespace fs = std::filesystem;

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::size_t Below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(Next() % n); }
  bool Chance(int percent) { return Below(100) < static_cast<std::size_t>(percent); }

 private:
  std::uint64_t state_;
};

// The file layout of a PE image, read here independently of the engine.
struct PeLayout {
  bool valid = false;
  std::uint32_t entry = 0;                                        // raw offset of the entry point
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sections;  // raw offset, raw size
};

std::uint32_t U32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24;
}

PeLayout ReadLayout(const std::vector<std::uint8_t>& b) {
  PeLayout layout;
  if (!HasPeHeaders(b)) return layout;
  const std::uint32_t pe = U32(b, 0x3C);
  const std::uint32_t count = b[pe + 6] | b[pe + 7] << 8;
  const std::uint32_t optional = b[pe + 20] | b[pe + 21] << 8;
  const std::size_t table = pe + 24 + optional;
  if (table + count * 40 > b.size()) return layout;
  const std::uint32_t entryRva = U32(b, pe + 24 + 16);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = table + i * 40;
    const std::uint32_t va = U32(b, at + 12), rawSize = U32(b, at + 16), raw = U32(b, at + 20);
    layout.sections.emplace_back(raw, rawSize);
    if (entryRva >= va && entryRva - va < rawSize) {
      layout.entry = raw + (entryRva - va);
      layout.valid = true;
    }
  }
  return layout;
}

struct Sample {
  std::string path;
  std::vector<std::uint8_t> bytes;
  PeLayout layout;
  bool text = false;
  bool elf = false;
};

std::uint64_t U64(const std::vector<std::uint8_t>& b, std::size_t at) {
  return U32(b, at) | std::uint64_t{U32(b, at + 4)} << 32;
}

// A 64-bit little-endian ELF file's layout as the reference engine reads it:
// the entry point through its loadable segment, sections from the section
// header table.
PeLayout ReadElfLayout(const std::vector<std::uint8_t>& b) {
  PeLayout layout;
  if (b.size() < 64 || b[0] != 0x7F || b[1] != 'E' || b[4] != 2 || b[5] != 1) return layout;
  const std::uint64_t entry = U64(b, 24), phoff = U64(b, 32), shoff = U64(b, 40);
  const std::size_t phnum = b[56] | b[57] << 8, shnum = b[60] | b[61] << 8;
  if (phoff + phnum * 56 > b.size() || shoff + shnum * 64 > b.size()) return layout;
  for (std::size_t i = 0; i < phnum; ++i) {
    const std::size_t at = phoff + i * 56;
    const std::uint64_t offset = U64(b, at + 8), vaddr = U64(b, at + 16), filesz = U64(b, at + 32);
    if (U32(b, at) == 1 && entry >= vaddr && entry - vaddr < filesz) {
      layout.entry = static_cast<std::uint32_t>(offset + entry - vaddr);
      layout.valid = true;
    }
  }
  for (std::size_t i = 0; i < shnum; ++i) {
    const std::size_t at = shoff + i * 64;
    const bool noBits = U32(b, at + 4) == 8;
    layout.sections.emplace_back(static_cast<std::uint32_t>(U64(b, at + 24)),
                                 noBits ? 0 : static_cast<std::uint32_t>(U64(b, at + 32)));
  }
  return layout;
}

std::string HexByte(std::uint8_t b) {
  static const char* digits = "0123456789abcdef";
  return {digits[b >> 4], digits[b & 15]};
}

// A body for `bytes` (at least 16 of them) using one construct somewhere in
// the middle; the first and last four bytes stay fixed, which keeps every
// pattern within both engines' length rules.
std::string Body(Rng& rng, std::vector<std::uint8_t> bytes, int construct, bool miss) {
  const std::size_t n = bytes.size();
  if (miss) bytes[n - 2] ^= 0x5A;  // inside the fixed tail: the pattern cannot match here
  std::string head, tail;
  for (std::size_t i = 0; i < 4; ++i) head += HexByte(bytes[i]);
  for (std::size_t i = n - 4; i < n; ++i) tail += HexByte(bytes[i]);
  std::string middle;
  const std::size_t mid = n - 8;  // bytes 4 .. n-5
  const std::size_t at = 4 + 1 + rng.Below(mid - 3);
  for (std::size_t i = 4; i < n - 4; ++i) {
    const std::uint8_t b = bytes[i];
    const std::uint8_t other = static_cast<std::uint8_t>(b ^ (1 + rng.Below(255)));
    if (i != at) {
      middle += HexByte(b);
      continue;
    }
    switch (construct) {
      case 1:
        middle += "??";
        break;
      case 2:
        middle += HexByte(b).substr(0, 1) + "?";
        break;
      case 3:
        middle += "?" + HexByte(b).substr(1);
        break;
      case 4:
        middle += "(" + HexByte(other) + "|" + HexByte(b) + ")";
        break;
      case 5:
        middle +=
            "!(" + HexByte(other) + "|" +
            HexByte(static_cast<std::uint8_t>(other ^ 0x80) == b ? other : static_cast<std::uint8_t>(other ^ 0x80)) +
            ")";
        break;
      case 6:  // multi-byte alternatives of the same length
        middle += "(" + HexByte(other) + HexByte(bytes[i + 1]) + "|" + HexByte(b) + HexByte(bytes[i + 1]) + ")";
        ++i;
        break;
      case 7:  // nibble alternatives
        middle += "(" + HexByte(other).substr(0, 1) + "?|" + HexByte(b).substr(0, 1) + "?)";
        break;
      case 16: {  // negated multi-byte alternatives: two pairs, neither the real one
        const std::uint8_t next = bytes[i + 1];
        const std::uint8_t otherNext = static_cast<std::uint8_t>(next ^ (1 + rng.Below(255)));
        middle += "!(" + HexByte(other) + HexByte(next) + "|" + HexByte(b) + HexByte(otherNext) + ")";
        ++i;
        break;
      }
      case 8:  // multi-byte alternatives of different lengths
        middle += "(" + HexByte(other) + "|" + HexByte(b) + HexByte(bytes[i + 1]) + ")";
        ++i;
        break;
      default:
        middle += HexByte(b);
        break;
    }
  }
  // Gap constructs replace the whole middle.
  const std::size_t gap = mid;
  switch (construct) {
    case 9:
      return head + "{" + std::to_string(gap) + "}" + tail;
    case 10:
      return head + "{" + std::to_string(gap - 1) + "-" + std::to_string(gap + 2) + "}" + tail;
    case 11:
      return head + "{-" + std::to_string(gap + 1) + "}" + tail;
    case 12:
      return head + "{" + std::to_string(gap - 2) + "-}" + tail;
    case 13:
      return head + "*" + tail;
    case 14:  // HEXSIG[x-y]aa: the last byte anchored after the rest
      return head + middle + tail.substr(0, 6) + "[0-2]" + tail.substr(6);
    case 15:  // aa[x-y]HEXSIG
      return head.substr(0, 2) + "[0-3]" + head.substr(2) + middle + tail;
    default:
      return head + middle + tail;
  }
}
constexpr int kConstructs = 17;

// Runs of zeros and other padding make patterns that hit almost everywhere,
// which only slows both scanners down.
bool Distinctive(const Sample& s, std::size_t at, std::size_t length) {
  std::set<std::uint8_t> distinct(s.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                  s.bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
  return distinct.size() >= length / 2;
}

std::vector<std::uint8_t> Slice(const Sample& s, std::size_t at, std::size_t length) {
  return {s.bytes.begin() + static_cast<std::ptrdiff_t>(at),
          s.bytes.begin() + static_cast<std::ptrdiff_t>(at + length)};
}

// An offset form and where in `s` a pattern of `length` bytes sits for it;
// false when the file has no room for that form.
bool PlaceOffset(Rng& rng, const Sample& s, int form, std::size_t length, std::string& offset, std::size_t& at) {
  const std::size_t size = s.bytes.size();
  const bool floating = rng.Chance(40);
  const std::size_t shift = floating ? 1 + rng.Below(8) : 0;
  const std::size_t within = floating ? rng.Below(shift + 1) : 0;
  const std::string suffix = floating ? "," + std::to_string(shift) : "";
  const auto& sections = s.layout.sections;
  switch (form) {
    case 0:
      offset = "*";
      at = rng.Below(size - length);
      return true;
    case 1: {
      const std::size_t n = rng.Below(size - length - 16);
      offset = std::to_string(n) + suffix;
      at = n + within;
      return true;
    }
    case 2: {
      const std::size_t n = length + 16 + rng.Below(std::min<std::size_t>(size - length - 16, 4096));
      offset = "EOF-" + std::to_string(n) + suffix;
      at = size - n + within;
      return at + length <= size;
    }
    case 3: {
      if (!s.layout.valid) return false;
      const std::size_t n = rng.Below(256);
      offset = "EP+" + std::to_string(n) + suffix;
      at = s.layout.entry + n + within;
      return at + length <= size;
    }
    case 4: {
      if (!s.layout.valid || s.layout.entry < 64) return false;
      const std::size_t n = 1 + rng.Below(48);
      offset = "EP-" + std::to_string(n) + suffix;
      at = s.layout.entry - n + within;
      return at + length <= size;
    }
    case 5: {
      if (sections.empty()) return false;
      const std::size_t x = rng.Below(sections.size());
      if (sections[x].second < 512) return false;
      const std::size_t n = rng.Below(sections[x].second - 64);
      offset = "S" + std::to_string(x) + "+" + std::to_string(n) + suffix;
      at = sections[x].first + n + within;
      return at + length <= size;
    }
    case 6: {
      if (sections.empty()) return false;
      const std::size_t x = rng.Below(sections.size());
      if (sections[x].second < 512) return false;
      offset = "SE" + std::to_string(x);
      at = sections[x].first + rng.Below(sections[x].second - length);
      return at + length <= size;
    }
    default: {
      if (sections.empty() || sections.back().second < 512) return false;
      const std::size_t n = rng.Below(sections.back().second - 64);
      offset = "SL+" + std::to_string(n) + suffix;
      at = sections.back().first + n + within;
      return at + length <= size;
    }
  }
}

struct Corpus {
  fs::path dir;
  std::vector<Sample> samples;
};

// Lowercase words, blanks, dashes and line ends: ASCII text to both engines
// (no commas or full stops: see the word boundary note below).
std::string TextFile(Rng& rng) {
  static const char* words[] = {"alpha", "bravo",  "charlie", "delta", "echo", "foxtrot",  "golf",  "hotel",
                                "india", "juliet", "kilo",    "lima",  "mike", "november", "oscar", "papa"};
  std::string text;
  for (int i = 0; i < 600; ++i) {
    text += words[rng.Below(16)];
    text += rng.Chance(10) ? "\r\n" : rng.Chance(10) ? "\n" : rng.Chance(10) ? " - " : " ";
  }
  return text;
}

Corpus MakeCorpus(const fs::path& dir) {
  Corpus corpus{dir, {}};
  Rng rng(20261214);
  auto images = ListPeImages(PeImageFolder(), 16 * 1024, 400 * 1024);
  for (std::size_t i = 0; i < images.size() && corpus.samples.size() < 10; i += 1 + images.size() / 10) {
    Sample s{images[i], ReadWholeFile(images[i]), {}, false};
    s.layout = ReadLayout(s.bytes);
    if (s.layout.valid && s.layout.sections.size() >= 2) corpus.samples.push_back(std::move(s));
  }
  if (corpus.samples.empty()) return corpus;
  // ELF programs of this machine: EP and section offsets apply to them too.
  for (const char* path : {"/usr/bin/ls", "/usr/bin/cat", "/usr/bin/find"}) {
    Sample elf{path, ReadWholeFile(path), {}, false, true};
    elf.layout = ReadElfLayout(elf.bytes);
    if (elf.layout.valid && elf.layout.sections.size() >= 2) corpus.samples.push_back(std::move(elf));
  }
  // A copy whose section table runs past the end of the file: still a PE
  // file to both, but no PE-relative offset may match in it.
  Sample broken = corpus.samples.front();
  broken.path = (dir / "broken.dll").string();
  const std::uint32_t pe = U32(broken.bytes, 0x3C);
  broken.bytes[pe + 6] = 0xFF, broken.bytes[pe + 7] = 0xFF;
  std::ofstream(broken.path, std::ios::binary)
      .write(reinterpret_cast<const char*>(broken.bytes.data()), static_cast<std::streamsize>(broken.bytes.size()));
  broken.layout = {};
  corpus.samples.push_back(std::move(broken));
  for (int i = 0; i < 4; ++i) {
    Sample s;
    s.path = (dir / ("text" + std::to_string(i) + ".txt")).string();
    const std::string text = TextFile(rng);
    s.bytes.assign(text.begin(), text.end());
    s.text = true;
    std::ofstream(s.path, std::ios::binary) << text;
    corpus.samples.push_back(std::move(s));
  }
  return corpus;
}

struct SignatureSets {
  std::string ndb, ldb, text;
  std::map<std::string, std::string> lines;  // name -> line, for failure messages
};

void AddExtended(Rng& rng, const Corpus& corpus, int index, SignatureSets& sets) {
  const Sample& s = corpus.samples[rng.Below(corpus.samples.size() - 5)];  // a whole PE image
  const std::size_t length = 16 + rng.Below(8);
  const int form = index % 8;
  std::string offset;
  std::size_t at = 0;
  if (!PlaceOffset(rng, s, form, length, offset, at) || !Distinctive(s, at, length)) return;
  const int construct = static_cast<int>(rng.Below(kConstructs));
  const bool miss = rng.Chance(30);
  const int target = form >= 3 || rng.Chance(50) ? (s.elf ? 6 : 1) : 0;
  std::string level;
  if (rng.Chance(15)) level = rng.Chance(50) ? ":51" : rng.Chance(50) ? ":51:255" : ":300";
  const std::string name = "Zq.Ext." + std::to_string(index);
  const std::string line = name + ":" + std::to_string(target) + ":" + offset + ":" +
                           Body(rng, Slice(s, at, length), construct, miss) + level;
  sets.ndb += line + "\n";
  sets.lines[name] = line;
}

// Text signatures: words with boundaries, line ends and the text target.
void AddText(Rng& rng, const Corpus& corpus, int index, SignatureSets& sets) {
  const Sample& s = corpus.samples[corpus.samples.size() - 1 - rng.Below(4)];
  const std::string text(s.bytes.begin(), s.bytes.end());
  const int kind = index % 7;
  // Now and then the first word, whose leading boundary is the start of the data.
  std::size_t start = kind == 5 && rng.Chance(50) ? 0 : text.find(' ', rng.Below(text.size() - 64)) + 1;
  // A pattern ends before a blank or line end, where both engines see a
  // word boundary. Before a comma or full stop they differ: ClamAV 1.4's
  // (B) takes only some punctuation ('-', '/', '=', '_', quotes, ...) as a
  // boundary, which its documentation ("match word boundary") does not
  // say; this engine takes every byte that is not a letter or digit.
  std::size_t end = text.find_first_of(" \r\n", start + 12);
  if (end == std::string::npos || end - start > 40) return;
  std::string hex;
  for (std::size_t i = start; i < end; ++i) hex += HexByte(static_cast<std::uint8_t>(text[i]));
  if (rng.Chance(30)) hex[hex.size() - 3] = hex[hex.size() - 3] == '1' ? '2' : '1';  // a miss
  std::string offset = "*", body;
  if (kind == 0) body = "(B)" + hex;
  if (kind == 1) body = hex + "(B)";
  if (kind == 2) body = hex.substr(0, 8) + "(W)" + hex.substr(10);
  if (kind == 3) body = hex + (text[end] == ' ' ? "(B)" : "(L)");
  if (kind == 4) {
    offset = "EOF-" + std::to_string(text.size() - start);
    body = hex;
  }
  // Boundaries at the edge of a signature with an offset: the offset places
  // the first byte after the boundary.
  if (kind == 5) {
    offset = std::to_string(start) + (rng.Chance(50) ? ",3" : "");
    body = "(B)" + hex;
  }
  if (kind == 6) {
    offset = "EOF-" + std::to_string(text.size() - start);
    body = hex + (text[end] == ' ' ? "(B)" : "(L)");
  }
  const int target = rng.Chance(50) ? 7 : 0;
  const std::string name = "Zq.Text." + std::to_string(index);
  const std::string line = name + ":" + std::to_string(target) + ":" + offset + ":" + body;
  sets.text += line + "\n";
  sets.lines[name] = line;
}

// Subsignature modifiers: `::i` on words written in upper case, `::f` on
// whole words (and on words inside longer ones, which must not match),
// `::w` on the UTF-16 strings of PE images, `::wa` on both.
void AddModified(Rng& rng, const Corpus& corpus, int index, SignatureSets& sets) {
  std::string hex, modifiers;
  const int kind = index % 4;
  if (kind < 2) {
    const Sample& s = corpus.samples[corpus.samples.size() - 1 - rng.Below(4)];
    const std::string text(s.bytes.begin(), s.bytes.end());
    const std::size_t start = text.find(' ', rng.Below(text.size() - 64)) + 1;
    const std::size_t end = text.find_first_of(" \r\n", start + (kind == 0 ? 10 : 1));
    if (end == std::string::npos || end - start > 40 || end - start < 4) return;
    const std::size_t from = kind == 1 && rng.Below(3) == 0 ? start + 1 : start;  // part of a word: no fullword match
    if (end - from < 4) return;
    for (std::size_t i = from; i < end; ++i) {
      const char c = text[i];
      hex += HexByte(static_cast<std::uint8_t>(kind == 0 && c >= 'a' && c <= 'z' ? c - 32 : c));
    }
    modifiers = kind == 0 ? "i" : rng.Chance(50) ? "f" : "fi";
  } else {
    // A run of at least six ASCII letters each followed by a zero byte.
    const Sample& s = corpus.samples[rng.Below(corpus.samples.size() - 5)];
    const auto& b = s.bytes;
    for (std::size_t at = rng.Below(b.size() / 2) * 2, tries = 0; tries < b.size() && hex.empty(); ++tries) {
      at = (at + 2) % (b.size() - 32);
      std::size_t n = 0;
      while (n < 12 && std::isalpha(b[at + 2 * n]) && b[at + 2 * n + 1] == 0) ++n;
      if (n >= 6)
        for (std::size_t i = 0; i < n; ++i) hex += HexByte(b[at + 2 * i]);
    }
    if (hex.empty()) return;
    modifiers = kind == 2 ? "w" : "wa";
  }
  const std::string name = "Zq.Mod." + std::to_string(index);
  const std::string line = name + ";Engine:81-255,Target:0;0;" + hex + "::" + modifiers;
  sets.ldb += line + "\n";
  sets.lines[name] = line;
}

void AddLogical(Rng& rng, const Corpus& corpus, int index, SignatureSets& sets) {
  const Sample& s = corpus.samples[rng.Below(corpus.samples.size() - 5)];
  static const char* expressions[] = {"((0&1)&2)|3", "(0|3)&(1|2)", "((0&1)&2)&(3=0)", "(0|1|2|3)>0,2", "(0|1|2|3)>0,3",
                                      "(0&2)&((1|3)<1)", "((1|3)=0)&(0&2)", "((0&1)|3)&2", "(0|1)&(2|3)", "0&1&2&3",
                                      "1&2|0|3", "0|1&2|3", "3&0|1&2",
                                      // match counts: every subsignature below is of one fixed length
                                      "(0=1)&(1|2|3)", "(0|1|2|3)>1,2", "(0|1)=2,2&(2|3)", "(0>1)|(1&2&3)"};
  constexpr std::size_t kFirstCounting = 13;
  const std::size_t expression = rng.Below(std::size(expressions));
  std::vector<std::string> subsigs;
  for (int k = 0; k < 4; ++k) {
    const int form = static_cast<int>(rng.Below(8));
    std::string offset;
    std::size_t at = 0;
    const std::size_t length = 16;
    int tries = 0;
    while (!PlaceOffset(rng, s, form, length, offset, at) || !Distinctive(s, at, length))
      if (++tries == 16) return;
    const bool miss = k == 3 || rng.Chance(15);
    int construct = static_cast<int>(rng.Below(kConstructs));
    // Counted subsignatures: one pattern of one fixed length (no multi-byte
    // alternatives, no variable gap).
    static const int kFixedLength[] = {0, 1, 2, 3, 4, 5, 7, 9};
    if (expression >= kFirstCounting) construct = kFixedLength[rng.Below(std::size(kFixedLength))];
    const std::string body = Body(rng, Slice(s, at, length), construct, miss);
    subsigs.push_back(offset == "*" ? body : offset + ":" + body);
  }
  // ClamAV wants the Engine key with FileSize, EntryPoint and NumberOfSections.
  const bool keys = rng.Chance(60);
  const std::string target = s.elf ? "Target:6" : "Target:1";
  std::string description = keys || rng.Chance(30) ? "Engine:51-255," + target : target;
  const std::size_t size = s.bytes.size();
  if (keys && rng.Chance(50))
    description += ",FileSize:" + (rng.Chance(50) ? std::to_string(size - 10) + "-" + std::to_string(size + 10)
                                                  : std::to_string(size + 1) + "-" + std::to_string(size + 100));
  if (keys && rng.Chance(50)) {
    const std::size_t count = s.layout.sections.size() + (rng.Chance(50) ? 0 : 1);
    description += ",NumberOfSections:" + std::to_string(count) + "-" + std::to_string(count);
  }
  if (keys && rng.Chance(50)) {
    const std::size_t ep = s.layout.entry + (rng.Chance(50) ? 0 : 64);
    description += ",EntryPoint:" + std::to_string(ep) + "-" + std::to_string(ep + 32);
  }
  const std::string name = "Zq.Logic." + std::to_string(index);
  std::string line = name + ";" + description + ";" + expressions[expression];
  for (const auto& subsig : subsigs) line += ";" + subsig;
  sets.ldb += line + "\n";
  sets.lines[name] = line;
}

using Detections = std::set<std::pair<std::string, std::string>>;  // (file, signature)

// clamscan over every sample at once; its detections without name suffixes.
bool RunClamscan(const Corpus& corpus, const std::vector<fs::path>& databases, Detections& found, std::string& output) {
  std::string command =
      "clamscan --no-summary --allmatch --bytecode=no --heuristic-alerts=no --scan-archive=no "
      "--scan-ole2=no --scan-pdf=no --scan-mail=no";
  for (const fs::path& database : databases) command += " -d '" + database.string() + "'";
  for (const Sample& s : corpus.samples) command += " '" + s.path + "'";
  command += " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return false;
  char line[4096];
  while (fgets(line, sizeof line, pipe)) {
    std::string text(line);
    output += text;
    const std::size_t colon = text.rfind(": ");
    const std::size_t found_at = text.rfind(" FOUND");
    if (colon == std::string::npos || found_at == std::string::npos || found_at < colon) continue;
    std::string name = text.substr(colon + 2, found_at - colon - 2);
    if (name.size() > 11 && name.compare(name.size() - 11, 11, ".UNOFFICIAL") == 0) name.resize(name.size() - 11);
    found.emplace(text.substr(0, colon), name);
  }
  const int status = pclose(pipe);
  return WIFEXITED(status) && WEXITSTATUS(status) <= 1;
}

// A folder of the test's own in the temporary folder, removed when the test
// ends unless `keep` (to look at what clamscan was given).
struct ScratchFolder {
  explicit ScratchFolder(const std::string& prefix, bool keep = false)
      : path(fs::temp_directory_path() / (prefix + std::to_string(::getpid()))), keep(keep) {
    fs::create_directories(path);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (!keep) fs::remove_all(path, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  fs::path path;
  bool keep;
};

TEST(DiffAgainstClamAV, SameDetectionsForEveryConstructAndOffsetForm) {
  if (std::system("clamscan --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "clamscan is not installed";
  const ScratchFolder scratch("zq_diff_clamav_", std::getenv("ZQ_KEEP_DIFF") != nullptr);
  const fs::path& dir = scratch.path;
  const Corpus corpus = MakeCorpus(dir);
  if (corpus.samples.size() < 8) GTEST_SKIP() << "too few PE images in " << PeImageFolder();

  Rng rng(0x5157);
  SignatureSets sets;
  for (int i = 0; i < 800; ++i) AddExtended(rng, corpus, i, sets);
  for (int i = 0; i < 120; ++i) AddText(rng, corpus, i, sets);
  for (int i = 0; i < 200; ++i) AddLogical(rng, corpus, i, sets);
  for (int i = 0; i < 80; ++i) AddModified(rng, corpus, i, sets);
  const fs::path ndb = dir / "set.ndb", ldb = dir / "set.ldb", text = dir / "text.ndb";
  std::ofstream(ndb) << sets.ndb;
  std::ofstream(ldb) << sets.ldb;
  std::ofstream(text) << sets.text;

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::uint8_t> library;
  zq::CompileError error;
  zq::CompileReport report;
  ASSERT_TRUE(zq::CompileSignatures({{"set.ndb", sets.ndb}, {"text.ndb", sets.text}, {"set.ldb", sets.ldb}}, {},
                                    library, error, &report))
      << error.ToString();
  auto db = zq::LoadDatabase(library);
  ASSERT_TRUE(db);
  zq::Scanner scanner(db);
  Detections ours;
  for (const Sample& s : corpus.samples)
    scanner.Scan(s.bytes, [&](std::string_view name) { ours.emplace(s.path, std::string(name)); });
  // The index stored in the library is the one a load without it builds.
  const auto rebuilt = zq::LoadDatabase(library, nullptr, {.useStoredIndex = false});
  ASSERT_TRUE(rebuilt);
  ExpectSameIndex(*db, *rebuilt);
  zq::Scanner rebuiltScanner(rebuilt);
  Detections oursRebuilt;
  for (const Sample& s : corpus.samples)
    rebuiltScanner.Scan(s.bytes, [&](std::string_view name) { oursRebuilt.emplace(s.path, std::string(name)); });
  EXPECT_TRUE(ours == oursRebuilt) << "stored and rebuilt index find different signatures";

  const auto ourEnd = std::chrono::steady_clock::now();
  // HTML scanning stays on: ClamAV normalizes text in that module, and with
  // it off, text-target signatures with (B) or (W) stop matching there.
  Detections theirs;
  std::string output;
  ASSERT_TRUE(RunClamscan(corpus, {ndb, text, ldb}, theirs, output)) << output;
  std::printf("ours %.1f s, clamscan %.1f s\n", std::chrono::duration<double>(ourEnd - start).count(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - ourEnd).count());

  // Where the engines disagree by design: on a PE file whose section table
  // does not fit, ClamAV resolves no offset but `*` and `n`, EOF-n included
  // (its offsets all go through the failed PE parse). The documentation
  // defines EOF-n as the end of the file minus n bytes, whatever the file
  // holds, and so does this engine; only PE-relative offsets need headers.
  const auto byDesign = [&](const std::string& file, const std::string& name) {
    const std::string& line = sets.lines[name];
    return fs::path(file).filename() == "broken.dll" && line.find(":EOF-") != std::string::npos;
  };
  std::size_t designed = 0;
  for (const auto& [file, name] : theirs)
    EXPECT_TRUE(ours.count({file, name})) << "only ClamAV: " << name << " in " << file << "\n  " << sets.lines[name];
  for (const auto& [file, name] : ours) {
    if (theirs.count({file, name})) continue;
    if (byDesign(file, name)) {
      ++designed;
      continue;
    }
    ADD_FAILURE() << "only ours: " << name << " in " << file << "\n  " << sets.lines[name];
  }
  // A test that found nothing would prove nothing.
  std::map<std::string, std::size_t> byKind;
  for (const auto& [file, name] : ours) ++byKind[name.substr(0, name.rfind('.'))];
  EXPECT_GT(byKind["Zq.Ext"], 200u);
  EXPECT_GT(byKind["Zq.Text"], 50u);
  EXPECT_GT(byKind["Zq.Logic"], 10u);
  EXPECT_GT(byKind["Zq.Mod"], 10u);
  std::size_t inElf = 0;
  for (const auto& [file, name] : ours) inElf += file.rfind("/usr/bin/", 0) == 0;
  EXPECT_GT(inElf, 10u) << "ELF programs: EP and section offsets";
  std::printf(
      "%zu signatures, %zu detections (extended %zu, text %zu, logical %zu, modifiers %zu), "
      "%zu left out by level, %zu EOF-n detections in the broken PE, %zu in ELF programs\n",
      report.compiled, ours.size(), byKind["Zq.Ext"], byKind["Zq.Text"], byKind["Zq.Logic"], byKind["Zq.Mod"],
      report.outsideLevel, designed, inElf);
}

// Hand-made files and signatures for the cases the generator cannot reach:
// a file that is exactly the pattern, edge boundaries under offsets at both
// edges of the data, negated multi-byte alternatives next to the start.
TEST(DiffAgainstClamAV, SameDetectionsOnEdgeCases) {
  if (std::system("clamscan --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "clamscan is not installed";
  const ScratchFolder scratch("zq_diff_edges_");
  const fs::path& dir = scratch.path;
  const std::pair<const char*, std::string> files[] = {
      {"exact.bin", "abcdefgh"},    {"spaced.bin", " abcdefgh"}, {"trailing.bin", "xxabcdefgh "},
      {"other.bin", "abeeefgh"},    {"pair.bin", "abccefgh"},    {"line.bin", "abcdefgh\n"},
      {"inword.bin", "zabcdefghz"},
  };
  const std::string ndb =
      "Start0:0:0:(B)6162636465666768\n"
      "Start1:0:1:(B)6162636465666768\n"
      "StartFloat:0:0,2:(B)6162636465666768\n"
      "End0:0:0:6162636465666768(B)\n"
      "End2:0:2:6162636465666768(B)\n"
      "EndEof9:0:EOF-9:6162636465666768(B)\n"
      "EndEof8:0:EOF-8:6162636465666768(B)\n"
      "EndLine:0:0:6162636465666768(L)\n"
      "Whole:0:*:(B)6162636465666768(B)\n"
      "WholeLine:0:*:(L)6162636465666768(L)\n"
      "NotPair:0:*:6162!(6364|6565)65666768\n"
      "MachEp:9:EP+0:e1e2e3e4e5e6\n"
      "MachEpMinus:9:EP-16:b1b2b3b4b5b6\n"
      "MachS0:9:S0+16:b1b2b3b4b5b6\n"
      "MachS1:9:S1+8,2:c1c2c3c4c5c6\n"
      "MachWhole:9:SE1:c1c2c3c4c5c6\n"
      "MachLast:9:SL+8:c1c2c3c4c5c6\n";
  Corpus corpus{dir, {}};
  for (const auto& [name, text] : files) {
    Sample s;
    s.path = (dir / name).string();
    s.bytes.assign(text.begin(), text.end());
    std::ofstream(s.path, std::ios::binary) << text;
    corpus.samples.push_back(std::move(s));
  }
  // Mach-O files: x86 and ARM by LC_UNIXTHREAD, x86-64 by LC_MAIN, PowerPC
  // (big-endian) by LC_UNIXTHREAD.
  const std::pair<const char*, MachOShape> machO[] = {{"x86.macho", {7, false, false, false}},
                                                      {"arm.macho", {12, false, false, false}},
                                                      {"x64.macho", {0x01000007, false, true, true}},
                                                      {"ppc.macho", {18, true, false, false}}};
  for (const auto& [name, shape] : machO) {
    Sample s;
    s.path = (dir / name).string();
    s.bytes = MachOFile(shape);
    std::ofstream(s.path, std::ios::binary)
        .write(reinterpret_cast<const char*>(s.bytes.data()), static_cast<std::streamsize>(s.bytes.size()));
    corpus.samples.push_back(std::move(s));
  }
  std::ofstream(dir / "edges.ndb") << ndb;
  std::vector<std::uint8_t> library;
  zq::CompileError error;
  ASSERT_TRUE(zq::CompileSignatures({{"edges.ndb", ndb}}, {}, library, error)) << error.ToString();
  zq::Scanner scanner(zq::LoadDatabase(library));
  Detections ours, theirs;
  for (const Sample& s : corpus.samples)
    scanner.Scan(s.bytes, [&](std::string_view name) { ours.emplace(s.path, std::string(name)); });
  std::string output;
  ASSERT_TRUE(RunClamscan(corpus, {dir / "edges.ndb"}, theirs, output)) << output;
  for (const auto& [file, name] : theirs)
    EXPECT_TRUE(ours.count({file, name})) << "only ClamAV: " << name << " in " << file;
  // Where the engines disagree by design: the documentation defines EP as
  // the entry point of PE, ELF and Mach-O files. ClamAV 1.4 takes it on
  // Mach-O only from PowerPC thread states: it reads an x86 thread state
  // without taking eip from it, and skips ARM and x86-64 thread states and
  // LC_MAIN; its EP offsets then do not match. This engine finds the entry
  // point in all of them.
  const auto byDesign = [](const std::string& file, const std::string& name) {
    return name.rfind("MachEp", 0) == 0 && fs::path(file).filename() != "ppc.macho";
  };
  std::size_t designed = 0;
  for (const auto& [file, name] : ours) {
    if (theirs.count({file, name})) continue;
    if (byDesign(file, name)) {
      ++designed;
      continue;
    }
    ADD_FAILURE() << "only ours: " << name << " in " << file;
  }
  EXPECT_EQ(designed, 6u) << "EP and EP-16 on the x86, ARM and x86-64 files";
  EXPECT_TRUE(theirs.count({(dir / "ppc.macho").string(), "MachEp"})) << "ClamAV's own Mach-O entry point";
  for (const char* name : {"x86.macho", "arm.macho", "x64.macho", "ppc.macho"})
    for (const char* signature : {"MachS0", "MachS1", "MachWhole", "MachLast"})
      EXPECT_TRUE(ours.count({(dir / name).string(), signature})) << signature << " in " << name;
  EXPECT_TRUE(ours.count({(dir / "exact.bin").string(), "Whole"})) << "a file that is exactly the pattern";
  EXPECT_TRUE(ours.count({(dir / "pair.bin").string(), "NotPair"}));
}

// The crafted section tables of PeCrafted.h, one file each: how each
// engine reads PointerToRawData, SizeOfRawData, an entry point the file
// does not hold and overlapping sections. The engines agree but where the
// table says the reference engine finds more, by design (FORMAT.md, "PE
// layouts").
TEST(DiffAgainstClamAV, SameLayoutOfCraftedPeHeaders) {
  if (std::system("clamscan --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "clamscan is not installed";
  const ScratchFolder scratch("zq_diff_pe_");
  const fs::path& dir = scratch.path;
  const auto cases = CraftedPeCases();
  Corpus corpus{dir, {}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Sample s;
    s.path = (dir / ("crafted" + std::to_string(i) + ".exe")).string();
    s.bytes = cases[i].pe.Bytes();
    std::ofstream(s.path, std::ios::binary)
        .write(reinterpret_cast<const char*>(s.bytes.data()), static_cast<std::streamsize>(s.bytes.size()));
    corpus.samples.push_back(std::move(s));
  }
  std::ofstream(dir / "crafted.ndb") << kCraftedPeSignatures;
  std::vector<std::uint8_t> library;
  zq::CompileError error;
  ASSERT_TRUE(zq::CompileSignatures({{"crafted.ndb", kCraftedPeSignatures}}, {}, library, error)) << error.ToString();
  zq::Scanner scanner(zq::LoadDatabase(library));
  Detections theirs;
  std::string output;
  ASSERT_TRUE(RunClamscan(corpus, {dir / "crafted.ndb"}, theirs, output)) << output;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string& path = corpus.samples[i].path;
    std::set<std::string> ours, theirsHere;
    scanner.Scan(corpus.samples[i].bytes, [&](std::string_view name) { ours.emplace(name); });
    for (const auto& [file, name] : theirs)
      if (file == path) theirsHere.insert(name);
    std::set<std::string> expected(cases[i].expected.begin(), cases[i].expected.end());
    EXPECT_EQ(ours, expected) << cases[i].name;
    expected.insert(cases[i].onlyClamAV.begin(), cases[i].onlyClamAV.end());
    EXPECT_EQ(theirsHere, expected) << cases[i].name;
  }
}

}  // namespace
}  // namespace zqtest
