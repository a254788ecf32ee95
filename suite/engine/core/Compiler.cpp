// CompileSignatures: .ndb/.ldb text -> library bytes (layout in FORMAT.md).
#include <chrono>

#include "ByteIO.h"
#include "Crc32.h"
#include "Database.h"
#include "IndexStore.h"
#include "LibraryFormat.h"
#include "NdbParser.h"

namespace zq {
namespace detail {
namespace {

// An element with alternatives is written as its tag and its nonzero alternatives value less one,
// so the stored 16-bit number starts at 0. Any other element is written as its mask, then its
// value only when the mask is nonzero, so a byte that matches anything takes a single byte.
void WriteElement(ByteWriter& out, const Element& e) {
  if (e.alternatives) {
    out.U8(TagAlternatives);
    out.U16(static_cast<std::uint16_t>(e.alternatives - 1));
    return;
  }
  out.U8(e.mask);  // the tags for exact, nibble and any bytes are their masks
  if (e.mask != 0) out.U8(e.value);
}

// An absent range writes nothing; the reader learns which ranges follow from the flag byte that
// WriteRule writes before them.
void WriteRange(ByteWriter& out, const Range& range) {
  if (!range.present) return;
  out.U32(range.min);
  out.U32(range.max);
}

// A rule that is not logical ends right after its logical flag. A logical rule goes on with its
// subsignature count, a flag byte (1 file size, 2 entry point, 4 section count) and the present
// ranges in that same order.
void WriteRule(ByteWriter& out, const RuleDef& rule) {
  out.U8(static_cast<std::uint8_t>(rule.name.size()));
  out.Bytes(rule.name.data(), rule.name.size());
  out.U8(rule.targetType);
  out.U8(rule.logical ? 1 : 0);
  if (!rule.logical) return;
  out.U8(rule.subsignatureCount);
  out.U8(static_cast<std::uint8_t>((rule.fileSize.present ? 1 : 0) | (rule.entryPoint.present ? 2 : 0) |
                                   (rule.sectionCount.present ? 4 : 0)));
  WriteRange(out, rule.fileSize);
  WriteRange(out, rule.entryPoint);
  WriteRange(out, rule.sectionCount);
  out.U16(static_cast<std::uint16_t>(rule.expression.size()));
  // A Sub node carries one byte of subsignature index, And and Or carry no operands, and every
  // other operator carries two 32-bit operands.
  for (const ExprNode& node : rule.expression) {
    out.U8(static_cast<std::uint8_t>(node.op));
    if (node.op == ExprOp::Sub) {
      out.U8(static_cast<std::uint8_t>(node.x));
    } else if (node.op != ExprOp::And && node.op != ExprOp::Or) {
      out.U32(node.x);
      out.U32(node.y);
    }
  }
}

void WritePattern(ByteWriter& out, const SignatureDef& def) {
  out.U32(def.rule);
  out.U8(def.subsignature);
  const bool back = def.offset.back != 0;
  // The back distance is written only when it is nonzero, and PatternBack in this flag byte tells
  // the reader that it follows the section and shift fields.
  out.U8(static_cast<std::uint8_t>((def.counted ? PatternCounted : 0) | (def.offset.atStart ? PatternAtStart : 0) |
                                   (def.offset.atEnd ? PatternAtEnd : 0) | (back ? PatternBack : 0)));
  out.U8(static_cast<std::uint8_t>(def.offset.kind));
  out.U32(def.offset.value);
  out.U16(def.offset.section);
  out.U32(def.offset.shift);
  if (back) out.U32(def.offset.back);
  out.U8(static_cast<std::uint8_t>(def.segments.size()));
  for (std::size_t i = 0; i < def.segments.size(); ++i) {
    const Segment& segment = def.segments[i];
    // A gap lies between a segment and the one before it, so the first segment has none and each
    // later one is preceded by its minimum and maximum gap.
    if (i > 0) {
      out.U32(segment.gapMin);
      out.U32(segment.gapMax);
    }
    out.U16(static_cast<std::uint16_t>(segment.elements.size()));
    for (const Element& e : segment.elements) WriteElement(out, e);
  }
}

// Header and patterns; then the index section `index` (without it the
// section says that no index is stored).
void WritePatterns(ByteWriter& out, const SignatureSet& set, std::uint32_t buildDate) {
  out.Bytes(kLibraryMagic.data(), kLibraryMagic.size());
  out.U32(kFormatVersion);
  out.U32(buildDate);
  out.U32(static_cast<std::uint32_t>(set.rules.size()));
  out.U32(static_cast<std::uint32_t>(set.alternativeSets.size()));
  // Both zeros are placeholders that Seal overwrites once the whole library, index included, has
  // been written.
  out.U32(0);  // payload size, set by Seal
  out.U32(0);  // checksum, set by Seal
  // Each alternative set is written as its 64-bit words in order, each word little-endian, one
  // byte at a time.
  for (const ByteSet& alternatives : set.alternativeSets)
    for (std::uint64_t word : alternatives)
      for (int i = 0; i < 8; ++i) out.U8(static_cast<std::uint8_t>(word >> (8 * i)));
  out.U32(static_cast<std::uint32_t>(set.signatures.size()));
  // Totals over all patterns, written after the rules and before the first pattern record.
  std::size_t segments = 0, elements = 0;
  for (const SignatureDef& def : set.signatures) {
    segments += def.segments.size();
    for (const Segment& segment : def.segments) elements += segment.elements.size();
  }
  for (const RuleDef& rule : set.rules) WriteRule(out, rule);
  out.U32(static_cast<std::uint32_t>(segments));
  out.U32(static_cast<std::uint32_t>(elements));
  for (const SignatureDef& def : set.signatures) WritePattern(out, def);
}

// Fills in the header's payload size and checksum.
void Seal(std::vector<std::uint8_t>& bytes) {
  auto patch = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  patch(24, static_cast<std::uint32_t>(bytes.size() - kHeaderSize));
  std::span<const std::uint8_t> all(bytes);
  // The checksum covers the bytes before its own field and every byte after the header. The CRC of
  // the first part seeds the CRC of the second, so the checksum field is never part of its own
  // input.
  patch(kChecksumOffset, Crc32(all.subspan(kHeaderSize), Crc32(all.first(kChecksumOffset))));
}

// The index is built by loading the library without one, so that it is
// built from exactly what a loader reads.
bool WriteLibrary(const SignatureSet& set, std::uint32_t buildDate, bool storeIndex, std::vector<std::uint8_t>& library,
                  CompileError& error) {
  ByteWriter out;
  WritePatterns(out, set, buildDate);
  // Remembered so that the index can later replace the kNoStoredIndex marker written next.
  const std::size_t patternsEnd = out.bytes().size();
  out.U32(kNoStoredIndex);
  Seal(out.bytes());
  if (storeIndex) {
    std::string why;
    const auto db = LoadDatabase(out.bytes(), &why);
    if (db == nullptr) {
      error = {"", 0, 0, "the library written does not load: " + why};
      return false;
    }
    // Cuts off the marker, appends the index built from the loaded database, and seals again
    // because both the payload size and the checksum change.
    out.bytes().resize(patternsEnd);
    WriteIndex(*db, out);
    Seal(out.bytes());
  }
  library = std::move(out.bytes());
  return true;
}

}  // namespace

bool IsValidDate(std::uint32_t yyyymmdd) {
  using namespace std::chrono;
  const int y = static_cast<int>(yyyymmdd / 10000);
  const unsigned m = yyyymmdd / 100 % 100, d = yyyymmdd % 100;
  // std::chrono rejects a month or day of 0, a month over 12 and a day past the month's end, so
  // day 30 of month 2 fails in any year.
  return y >= 1970 && y <= 9999 && year_month_day{year{y}, month{m}, day{d}}.ok();
}

std::uint32_t TodayUtc() {
  using namespace std::chrono;
  // Floors the system clock to whole days since the epoch, giving the UTC calendar date, which is
  // then packed as year*10000 + month*100 + day.
  const year_month_day today{floor<days>(system_clock::now())};
  return static_cast<std::uint32_t>(static_cast<int>(today.year())) * 10000 +
         static_cast<unsigned>(today.month()) * 100 + static_cast<unsigned>(today.day());
}

}  // namespace detail

std::string CompileError::ToString() const {
  // A line of 0 marks an error with no source position, such as a bad build date, so only the
  // message is shown.
  if (line == 0) return message;
  return fileName + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + message;
}

bool IsValidBuildDate(std::uint32_t yyyymmdd) { return detail::IsValidDate(yyyymmdd); }

bool CompileSignatures(const std::vector<SignatureSource>& sources, const CompileOptions& options,
                       std::vector<std::uint8_t>& library, CompileError& error, CompileReport* report) {
  // A build date of 0 in the options means today's UTC date.
  const std::uint32_t date = options.buildDate ? options.buildDate : detail::TodayUtc();
  if (!detail::IsValidDate(date)) {
    error = {"", 0, 0, "build date " + std::to_string(date) + " is not a valid YYYYMMDD date"};
    return false;
  }
  detail::SignatureSet set;
  CompileReport ignored;
  // When no report is asked for, the parser fills a local one that is then discarded.
  if (!detail::ParseSignatureSources(sources, options, set, error, report ? *report : ignored)) return false;
  if (set.rules.empty() && !options.allowEmpty) {
    error = {sources.empty() ? "" : sources.front().fileName, sources.empty() ? 0 : 1, 1,
             "no signatures in the source" + std::string(sources.size() > 1 ? "s" : "") +
                 " (an empty library must be asked for explicitly)"};
    return false;
  }
  return detail::WriteLibrary(set, date, options.storeIndex, library, error);
}

}  // namespace zq
