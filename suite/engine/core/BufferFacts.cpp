#include "BufferFacts.h"

#include <algorithm>
#include <cstring>

namespace zq::detail {
namespace {

std::uint32_t U16At(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8);
}
std::uint32_t U32At(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24;
}

bool IsTextByte(std::uint8_t b) { return (b >= 0x20 && b < 0x7F) || b == '\t' || b == '\n' || b == '\r' || b == '\f'; }

// The Windows loader's reading of a section table (and the reference
// engine's, where they agree):
// * a section's raw data starts at PointerToRawData rounded down to 0x200,
//   the loader's fixed unit whatever a larger FileAlignment says; an image
//   whose FileAlignment is below 0x200 (a low-alignment image) is mapped as
//   the file lies, without rounding;
// * it is SizeOfRawData rounded up to FileAlignment long, but no longer than
//   VirtualSize (SizeOfRawData when 0) rounded up to SectionAlignment, the
//   room the section has in memory; a section without raw data has no bytes;
// * and it ends where the data ends.
// An RVA lies in the last section (in table order) whose data holds it, as
// a loader that maps the sections in order would leave memory and as the
// reference engine looks it up, or else in the headers (below
// SizeOfHeaders), which are mapped as the file holds them; anywhere else
// it is not in the file.
constexpr std::uint32_t kLoaderRawUnit = 0x200;

std::uint64_t AlignDown(std::uint64_t v, std::uint64_t unit) { return unit <= 1 ? v : v / unit * unit; }
std::uint64_t AlignUp(std::uint64_t v, std::uint64_t unit) { return unit <= 1 ? v : (v + unit - 1) / unit * unit; }

struct PeSectionHeader {
  std::uint32_t virtualSize, virtualAddress, rawSize, rawPointer;
};

void ExaminePe(std::span<const std::uint8_t> b, Layout layout, BufferFacts& facts) {
  const std::uint32_t lfanew = U32At(b, 0x3C);
  if (lfanew > b.size() || b.size() - lfanew < 4 || std::memcmp(b.data() + lfanew, "PE\0\0", 4) != 0) return;
  facts.pe = true;
  if (b.size() - lfanew < 24) return;
  const std::uint32_t sectionCount = U16At(b, lfanew + 6);
  const std::uint32_t optionalSize = U16At(b, lfanew + 20);
  const std::uint64_t optional = std::uint64_t{lfanew} + 24;
  const std::uint64_t table = optional + optionalSize;
  // The optional header must hold the fields read from it (up to
  // SizeOfHeaders, at the same place in PE32 and PE32+), and the section
  // table must fit: otherwise the headers are damaged.
  constexpr std::uint32_t kFieldsRead = 64;
  if (optionalSize < kFieldsRead || table + std::uint64_t{sectionCount} * 40 > b.size()) return;
  const auto field = [&](std::uint32_t at) { return U32At(b, static_cast<std::size_t>(optional) + at); };
  const std::uint32_t entryRva = field(16), sectionAlignment = field(32), fileAlignment = field(36);
  const std::uint32_t headersSize = field(60);
  const std::uint64_t rawUnit = fileAlignment >= kLoaderRawUnit ? kLoaderRawUnit : 1;
  std::vector<PeSectionHeader> headers(sectionCount);
  std::vector<PeSection> sections(sectionCount);
  for (std::uint32_t i = 0; i < sectionCount; ++i) {
    const std::size_t at = static_cast<std::size_t>(table) + i * 40;
    const PeSectionHeader h{U32At(b, at + 8), U32At(b, at + 12), U32At(b, at + 16), U32At(b, at + 20)};
    headers[i] = h;
    const std::uint64_t start = layout == Layout::File ? AlignDown(h.rawPointer, rawUnit) : h.virtualAddress;
    std::uint64_t size = 0;
    if (h.rawSize != 0 && start < b.size()) {
      const std::uint64_t room = AlignUp(h.virtualSize != 0 ? h.virtualSize : h.rawSize, sectionAlignment);
      size = std::min({AlignUp(h.rawSize, fileAlignment), room, b.size() - start});
    }
    sections[i] = {start, size};
  }
  // The entry point: an entry point the file does not hold (in no section's
  // data, beyond the headers) makes the headers damaged, and no offset
  // relative to them is resolved.
  bool entryFound = false;
  for (std::uint32_t i = sectionCount; i-- > 0 && !entryFound;) {
    const PeSection& s = sections[i];
    const std::uint32_t va = headers[i].virtualAddress;
    if (entryRva >= va && entryRva - va < s.size) {
      facts.entry = (layout == Layout::File ? s.start : va) + (entryRva - va);
      entryFound = true;
    }
  }
  if (!entryFound && entryRva < headersSize && entryRva < b.size()) {
    facts.entry = entryRva;
    entryFound = true;
  }
  if (!entryFound) {
    facts.entry = 0;
    return;
  }
  facts.entryKnown = true;
  facts.layoutKnown = true;
  facts.sections = std::move(sections);
}

// Reads integers of either byte order from a buffer; callers check Fits first.
class FieldReader {
 public:
  FieldReader(std::span<const std::uint8_t> b, bool big) : b_(b), big_(big) {}
  bool Fits(std::uint64_t at, std::uint64_t n) const { return at <= b_.size() && n <= b_.size() - at; }
  std::uint64_t U(std::uint64_t at, unsigned bytes) const {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < bytes; ++i) {
      const std::uint64_t byte = b_[static_cast<std::size_t>(at + i)];
      v |= big_ ? byte << (8 * (bytes - 1 - i)) : byte << (8 * i);
    }
    return v;
  }

 private:
  std::span<const std::uint8_t> b_;
  bool big_;
};

// ELF (32 or 64 bit, either byte order), file layout: the entry point
// through the loadable segment holding it, sections from the section header
// table (index 0 is its null entry), as the reference engine counts them.
void ExamineElf(std::span<const std::uint8_t> b, BufferFacts& facts) {
  if (b.size() < 0x34 || (b[4] != 1 && b[4] != 2)) return;
  const FieldReader r(b, b[5] == 2);
  const bool is64 = b[4] == 2;
  const unsigned word = is64 ? 8 : 4;
  if (is64 && b.size() < 0x40) return;
  const std::uint64_t entry = r.U(24, word);
  const std::uint64_t phoff = r.U(is64 ? 32 : 28, word), shoff = r.U(is64 ? 40 : 32, word);
  const std::uint64_t base = is64 ? 54 : 42;
  const std::uint64_t phentsize = r.U(base, 2), phnum = r.U(base + 2, 2);
  const std::uint64_t shentsize = r.U(base + 4, 2), shnum = r.U(base + 6, 2);
  const std::uint64_t needPh = is64 ? 56 : 32, needSh = is64 ? 64 : 40;
  if ((phnum && (phentsize < needPh || !r.Fits(phoff, phnum * phentsize))) ||
      (shnum && (shentsize < needSh || !r.Fits(shoff, shnum * shentsize))))
    return;
  facts.layoutKnown = true;
  for (std::uint64_t i = 0; i < phnum && !facts.entryKnown; ++i) {
    const std::uint64_t at = phoff + i * phentsize;
    if (r.U(at, 4) != 1) continue;  // PT_LOAD
    const std::uint64_t offset = r.U(at + (is64 ? 8 : 4), word), vaddr = r.U(at + (is64 ? 16 : 8), word);
    const std::uint64_t filesz = r.U(at + (is64 ? 32 : 16), word);
    if (entry >= vaddr && entry - vaddr < filesz) facts.entry = offset + (entry - vaddr), facts.entryKnown = true;
  }
  facts.sections.reserve(static_cast<std::size_t>(shnum));
  for (std::uint64_t i = 0; i < shnum; ++i) {
    const std::uint64_t at = shoff + i * shentsize;
    const bool noBits = r.U(at + 4, 4) == 8;  // SHT_NOBITS: no bytes in the file
    const std::uint64_t offset = r.U(at + (is64 ? 24 : 16), word), size = r.U(at + (is64 ? 32 : 20), word);
    facts.sections.push_back({offset, noBits ? 0 : size});
  }
}

// Where the thread state of an LC_THREAD / LC_UNIXTHREAD command keeps the
// program counter, by CPU type: register index and width.
bool ProgramCounterSlot(std::uint32_t cpuType, std::uint32_t& index, unsigned& width) {
  switch (cpuType) {
    case 7:  // x86: eax..esi, ebp, esp, ss, eflags, eip
      index = 10, width = 4;
      return true;
    case 0x01000007:  // x86-64: rax..r15, rip
      index = 16, width = 8;
      return true;
    case 12:  // ARM: r0..r12, sp, lr, pc
      index = 15, width = 4;
      return true;
    case 0x0100000C:  // ARM64: x0..x28, fp, lr, sp, pc
      index = 32, width = 8;
      return true;
    case 18:  // PowerPC: srr0 first
      index = 0, width = 4;
      return true;
    case 0x01000012:
      index = 0, width = 8;
      return true;
    default:
      return false;
  }
}

// Mach-O (32 or 64 bit, either byte order; not universal files), file
// layout. Sections are those of all segment commands in order, each starting
// at its file offset and as long as its size rounded up to its alignment, as
// the reference engine counts them; a section without file data (offset 0:
// zero-fill) has no bytes. The entry point is the program counter of a thread
// command, translated through the section holding it, or LC_MAIN's offset
// into the __TEXT segment.
void ExamineMachO(std::span<const std::uint8_t> b, BufferFacts& facts) {
  const std::uint32_t magic = U32At(b, 0);
  const bool is64 = magic == 0xFEEDFACFu || magic == 0xCFFAEDFEu;
  const FieldReader r(b, magic == 0xCEFAEDFEu || magic == 0xCFFAEDFEu);
  const std::uint64_t headerSize = is64 ? 32 : 28;
  if (!r.Fits(0, headerSize)) return;
  const auto cpuType = static_cast<std::uint32_t>(r.U(4, 4));
  const std::uint64_t commandCount = r.U(16, 4);
  struct MachSection {
    std::uint64_t address, size, offset;
  };
  std::vector<MachSection> sections;
  bool threadEntry = false, mainEntry = false;
  std::uint64_t entry = 0, textOffset = 0;
  std::uint64_t at = headerSize;
  // Every command takes at least 8 bytes of the buffer, so the loop is
  // bounded by the buffer's size whatever the count says.
  for (std::uint64_t i = 0; i < commandCount; ++i) {
    if (!r.Fits(at, 8)) return;
    const std::uint64_t command = r.U(at, 4), commandSize = r.U(at + 4, 4);
    if (commandSize < 8 || !r.Fits(at, commandSize)) return;
    if (command == (is64 ? 0x19u : 0x01u)) {  // LC_SEGMENT(_64)
      const std::uint64_t fixed = is64 ? 72 : 56, each = is64 ? 80 : 68;
      if (commandSize < fixed) return;
      const std::uint64_t count = r.U(at + (is64 ? 64 : 48), 4);
      if (count > (commandSize - fixed) / each) return;
      if (std::memcmp(b.data() + at + 8, "__TEXT\0", 7) == 0) textOffset = r.U(at + (is64 ? 40 : 32), is64 ? 8 : 4);
      for (std::uint64_t k = 0; k < count; ++k) {
        const std::uint64_t s = at + fixed + k * each;
        const std::uint64_t address = r.U(s + 32, is64 ? 8 : 4), size = r.U(s + (is64 ? 40 : 36), is64 ? 8 : 4);
        const std::uint64_t offset = r.U(s + (is64 ? 48 : 40), 4), align = r.U(s + (is64 ? 52 : 44), 4);
        if (align > 31) return;
        const std::uint64_t unit = std::uint64_t{1} << align;
        const std::uint64_t rounded = size + (unit - size % unit) % unit;
        sections.push_back({address, offset == 0 ? 0 : rounded, offset});
      }
    } else if (command == 4 || command == 5) {  // LC_THREAD, LC_UNIXTHREAD: flavor, count, registers
      std::uint32_t index = 0;
      unsigned width = 0;
      if (ProgramCounterSlot(cpuType, index, width) && commandSize >= 16 + (index + 1) * width) {
        entry = r.U(at + 16 + index * width, width);
        threadEntry = true;
      }
    } else if (command == 0x80000028u && commandSize >= 16) {  // LC_MAIN: entryoff
      entry = r.U(at + 8, 8);
      mainEntry = true;
    }
    at += commandSize;
  }
  facts.layoutKnown = true;
  for (const MachSection& s : sections) facts.sections.push_back({s.offset, s.size});
  if (mainEntry) {
    facts.entry = textOffset + entry;
    facts.entryKnown = facts.entry < b.size();
  } else if (threadEntry) {
    for (const MachSection& s : sections)
      if (s.size != 0 && entry >= s.address && entry - s.address < s.size) {
        facts.entry = s.offset + (entry - s.address);
        facts.entryKnown = true;
        break;
      }
  }
}

}  // namespace

bool BufferFacts::Applies(std::uint8_t targetType) const {
  switch (targetType) {
    case kTargetAny:
      return true;
    case kTargetPe:
      return pe;
    case kTargetElf:
      return elf;
    case kTargetText:
      return text;
    case kTargetMachO:
      return machO;
    default:
      return false;  // types this engine does not recognise never match
  }
}

void ExamineBuffer(std::span<const std::uint8_t> b, Layout layout, BufferFacts& facts) {
  facts = {};
  if (b.size() >= 4) {
    const std::uint32_t magic = U32At(b, 0);
    facts.elf = std::memcmp(b.data(),
                            "\x7F"
                            "ELF",
                            4) == 0;
    facts.machO = magic == 0xFEEDFACEu || magic == 0xFEEDFACFu || magic == 0xCEFAEDFEu || magic == 0xCFFAEDFEu;
  }
  if (b.size() >= 0x40 && b[0] == 'M' && b[1] == 'Z') ExaminePe(b, layout, facts);
  // ELF and Mach-O headers describe files; a Windows process maps neither,
  // so their offsets are resolved on the file layout only.
  if (facts.elf && layout == Layout::File) ExamineElf(b, facts);
  if (facts.machO && layout == Layout::File) ExamineMachO(b, facts);
  facts.text = !b.empty() && std::all_of(b.begin(), b.end(), IsTextByte);
}

namespace {

bool ResolveBase(const OffsetSpec& offset, std::size_t bufferSize, const BufferFacts& facts, std::uint64_t& first,
                 std::uint64_t& last) {
  const std::uint64_t n = offset.value;
  switch (offset.kind) {
    case OffsetKind::Anywhere:
      first = 0, last = UINT64_MAX;
      return true;
    case OffsetKind::Absolute:
      first = n;
      break;
    case OffsetKind::EndOfFile:
      if (n > bufferSize) return false;
      first = bufferSize - n;
      break;
    case OffsetKind::EntryPlus:
    case OffsetKind::EntryMinus:
      if (!facts.layoutKnown || !facts.entryKnown) return false;
      if (offset.kind == OffsetKind::EntryMinus && n > facts.entry) return false;
      first = offset.kind == OffsetKind::EntryPlus ? facts.entry + n : facts.entry - n;
      break;
    case OffsetKind::SectionStart:
    case OffsetKind::SectionWhole:
      if (!facts.layoutKnown || offset.section >= facts.sections.size()) return false;
      first = facts.sections[offset.section].start + (offset.kind == OffsetKind::SectionStart ? n : 0);
      if (offset.kind == OffsetKind::SectionWhole) {
        const PeSection& s = facts.sections[offset.section];
        if (s.size == 0) return false;
        last = s.start + s.size - 1 + offset.shift;
        return true;
      }
      break;
    case OffsetKind::LastSection:
      if (!facts.layoutKnown || facts.sections.empty()) return false;
      first = facts.sections.back().start + n;
      break;
  }
  last = first + offset.shift;
  return true;
}

}  // namespace

bool ResolveWindow(const OffsetSpec& offset, std::size_t bufferSize, const BufferFacts& facts, std::uint64_t& first,
                   std::uint64_t& last) {
  if (!ResolveBase(offset, bufferSize, facts, first, last)) return false;
  if (offset.back != 0) {
    if (last < offset.back) return false;
    first = first < offset.back ? 0 : first - offset.back;
    last -= offset.back;
  }
  if (offset.atStart) {
    if (first > 0) return false;
    last = 0;
  }
  if (offset.atEnd) {
    if (offset.length > bufferSize) return false;
    const std::uint64_t start = bufferSize - offset.length;
    if (start < first || start > last) return false;
    first = last = start;
  }
  return true;
}

}  // namespace zq::detail
