// LoadDatabase: validates library bytes (layout in ../FORMAT.md) and turns
// them into a Database. Every read goes through Cursor, which refuses to step
// past the end, so no byte pattern can make the loader read outside the input.
// The index is read from the library's index section when it has one of
// this engine's layout (IndexStore.cpp), and built from the patterns
// otherwise.
#include <algorithm>
#include <bit>
#include <cstring>

#include "ByteIO.h"
#include "Crc32.h"
#include "Database.h"
#include "IndexStore.h"
#include "LibraryFormat.h"
#include "NdbParser.h"

namespace zq {
namespace {

using namespace detail;

class LibraryReader {
 public:
  LibraryReader(std::span<const std::uint8_t> bytes, Database& db, bool useStoredIndex)
      : bytes_(bytes), db_(db), useStoredIndex_(useStoredIndex) {}

  bool Read(std::string& why) {
    if (!ReadHeader(why) || !ReadPayload(why)) return false;
    return true;
  }

 private:
  bool ReadHeader(std::string& why) {
    const std::size_t compared = std::min(bytes_.size(), kLibraryMagic.size());
    if (compared != 0 && std::memcmp(bytes_.data(), kLibraryMagic.data(), compared) != 0) {
      why = "not a signature library (bad magic)";
      return false;
    }
    if (bytes_.size() < kHeaderSize) {
      why = bytes_.empty() ? "empty file, not a signature library"
                           : "truncated signature library (" + std::to_string(bytes_.size()) +
                                 " bytes, the header alone has " + std::to_string(kHeaderSize) + ")";
      return false;
    }
    Cursor header(bytes_.subspan(kLibraryMagic.size(), kHeaderSize - kLibraryMagic.size()));
    std::uint32_t payloadSize = 0, checksum = 0;
    header.U32(db_.formatVersion);
    header.U32(db_.buildDate);
    header.U32(signatureCount_);
    header.U32(alternativeCount_);
    header.U32(payloadSize);
    header.U32(checksum);
    if (db_.formatVersion < kOldestReadableVersion || db_.formatVersion > kFormatVersion) {
      why = db_.formatVersion < kOldestReadableVersion
                ? "library format version " + std::to_string(db_.formatVersion) +
                      " is from an older engine; compile its signature sources again with this zqsig"
                : "unsupported library format version " + std::to_string(db_.formatVersion) +
                      " (this engine reads versions " + std::to_string(kOldestReadableVersion) + " to " +
                      std::to_string(kFormatVersion) + ")";
      return false;
    }
    if (payloadSize != bytes_.size() - kHeaderSize) {
      why = payloadSize > bytes_.size() - kHeaderSize
                ? "truncated signature library (" + std::to_string(bytes_.size()) + " bytes, its header says " +
                      std::to_string(std::uint64_t{payloadSize} + kHeaderSize) + ")"
                : "signature library with " + std::to_string(bytes_.size() - kHeaderSize - payloadSize) +
                      " bytes after its end";
      return false;
    }
    if (Crc32(bytes_.subspan(kHeaderSize), Crc32(bytes_.first(kChecksumOffset))) != checksum) {
      why = "library checksum mismatch (corrupted file)";
      return false;
    }
    if (!IsValidDate(db_.buildDate)) {
      why = "library build date is not a valid date";
      return false;
    }
    return true;
  }

  bool ReadPayload(std::string& why) {
    Cursor in(bytes_.subspan(kHeaderSize));
    if (alternativeCount_ > kMaxAlternativeSets || in.Remaining() / 32 < alternativeCount_) {
      why = "bad alternative set count";
      return false;
    }
    db_.alternativeSets.resize(alternativeCount_);
    for (ByteSet& set : db_.alternativeSets) {
      std::span<const std::uint8_t> raw;
      in.Bytes(32, raw);
      for (int i = 0; i < 32; ++i) set[i / 8] |= std::uint64_t{raw[i]} << (8 * (i % 8));
      int members = 0;
      for (std::uint64_t w : set) members += std::popcount(w);
      if (members < 2) return Bad(why, "alternative set with fewer than two members");
    }
    std::uint32_t patternCount = 0;
    if (!in.U32(patternCount)) return Bad(why, "pattern count missing");
    // Each rule record takes at least 4 bytes and each pattern at least 20,
    // so a huge count in a small file is refused before anything is reserved.
    if (signatureCount_ > in.Remaining() / 4) return Bad(why, "signature count larger than the file");
    if (patternCount > in.Remaining() / 20 || patternCount < signatureCount_)
      return Bad(why, "pattern count does not fit the file");
    db_.rules.reserve(signatureCount_);
    db_.names.reserve(signatureCount_);
    for (std::uint32_t i = 0; i < signatureCount_; ++i)
      if (!ReadRule(in)) {
        why = "bad signature record " + std::to_string(i);
        return false;
      }
    if (db_.formatVersion >= kFirstIndexedVersion && !ReadTotals(in, patternCount, why)) return false;
    db_.signatures.reserve(patternCount);
    db_.patternKinds.reserve(patternCount);
    std::vector<std::uint64_t> seen(signatureCount_, 0);  // subsignatures of each rule that have a pattern
    for (std::uint32_t i = 0; i < patternCount; ++i)
      if (!ReadSignature(in, seen)) {
        why = "bad pattern record " + std::to_string(i);
        return false;
      }
    for (std::uint32_t i = 0; i < signatureCount_; ++i) {
      const RuleInfo& rule = db_.rules[i];
      const std::uint64_t all =
          rule.logical
              ? (rule.subsignatureCount == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << rule.subsignatureCount) - 1)
              : 1;
      if (seen[i] != all) return Bad(why, "signature without its patterns");
    }
    if (db_.formatVersion >= kFirstIndexedVersion &&
        (db_.segments.size() != segmentTotal_ || db_.elements.size() != elementTotal_))
      return Bad(why, "segment or element total does not match the patterns");
    if (db_.formatVersion >= kFirstIndexedVersion && !ReadIndexSection(in, why)) return false;
    if (!in.AtEnd()) return Bad(why, "trailing bytes after the last signature");
    return true;
  }

  bool ReadIndexSection(Cursor& in, std::string& why) {
    if (!useStoredIndex_) {
      in.SkipRest();
      return true;
    }
    switch (ReadIndex(in, db_, why)) {
      case IndexSection::Loaded:
        db_.indexStored = true;
        return true;
      case IndexSection::Absent:
        return true;
      case IndexSection::Invalid:
        break;
    }
    return false;
  }

  // Totals of the pattern records, so that their tables are allocated once
  // rather than grown (each growth copies them, and on the 32-bit build's
  // heap that is most of reading a large library's patterns).
  bool ReadTotals(Cursor& in, std::uint32_t patternCount, std::string& why) {
    // A segment takes at least 3 bytes, an element at least 1.
    if (!in.U32(segmentTotal_) || !in.U32(elementTotal_)) return Bad(why, "pattern totals missing");
    if (segmentTotal_ < patternCount || segmentTotal_ > in.Remaining() / 3 || elementTotal_ < segmentTotal_ ||
        elementTotal_ > in.Remaining())
      return Bad(why, "pattern totals do not fit the file");
    db_.segments.reserve(segmentTotal_);
    db_.elements.reserve(elementTotal_);
    db_.exactBytes.reserve(elementTotal_);
    return true;
  }

  static bool Bad(std::string& why, const char* what) {
    why = what;
    return false;
  }

  static bool ReadRange(Cursor& in, bool present, Range& range) {
    range.present = present;
    if (!present) return true;
    return in.U32(range.min) && in.U32(range.max) && range.min <= range.max;
  }

  bool ReadRule(Cursor& in) {
    std::uint8_t nameLength = 0, kind = 0;
    std::span<const std::uint8_t> name;
    if (!in.U8(nameLength) || !in.Bytes(nameLength, name)) return false;
    std::string nameText(name.begin(), name.end());
    if (!IsValidSignatureName(nameText)) return false;
    RuleInfo rule;
    if (!in.U8(rule.targetType) || rule.targetType > kLastTargetType || !in.U8(kind) || kind > 1) return false;
    rule.logical = kind == 1;
    if (rule.logical) {
      std::uint8_t ranges = 0;
      std::uint16_t nodes = 0;
      if (!in.U8(rule.subsignatureCount) || rule.subsignatureCount == 0 || rule.subsignatureCount > kMaxSubsignatures ||
          !in.U8(ranges) || ranges > 7)
        return false;
      if (!ReadRange(in, ranges & 1, rule.fileSize) || !ReadRange(in, ranges & 2, rule.entryPoint) ||
          !ReadRange(in, ranges & 4, rule.sectionCount) || !in.U16(nodes) || nodes == 0 || nodes > in.Remaining())
        return false;
      // Postfix form checked as it is read: every operator finds its operands.
      std::size_t depth = 0;
      for (std::uint16_t k = 0; k < nodes; ++k) {
        ExprNode node;
        std::uint8_t op = 0;
        if (!in.U8(op) || op > static_cast<std::uint8_t>(ExprOp::Less)) return false;
        node.op = static_cast<ExprOp>(op);
        if (node.op == ExprOp::Sub) {
          std::uint8_t index = 0;
          if (!in.U8(index) || index >= rule.subsignatureCount) return false;
          node.x = index;
          ++depth;
        } else if (node.op == ExprOp::And || node.op == ExprOp::Or) {
          if (depth < 2) return false;
          --depth;
        } else if (depth < 1 || !in.U32(node.x) || !in.U32(node.y)) {
          return false;
        }
        rule.expression.push_back(node);
      }
      if (depth != 1) return false;
      db_.hasLogicalRules = true;
    }
    db_.names.push_back(std::move(nameText));
    db_.rules.push_back(std::move(rule));
    return true;
  }

  bool ReadSignature(Cursor& in, std::vector<std::uint64_t>& seen) {
    std::uint8_t offsetKind = 0, segmentCount = 0;
    SignatureInfo info;
    std::uint8_t flags = 0;
    if (!in.U32(info.rule) || info.rule >= db_.rules.size() || !in.U8(info.subsignature) || !in.U8(flags) ||
        (flags & ~kPatternFlags) != 0)
      return false;
    const RuleInfo& rule = db_.rules[info.rule];
    if (info.subsignature >= (rule.logical ? rule.subsignatureCount : 1)) return false;
    seen[info.rule] |= std::uint64_t{1} << info.subsignature;
    info.targetType = rule.targetType;
    if (!in.U8(offsetKind) || offsetKind > kLastOffsetKind || !in.U32(info.offset.value) ||
        !in.U16(info.offset.section) || !in.U32(info.offset.shift))
      return false;
    info.offset.kind = static_cast<OffsetKind>(offsetKind);
    info.offset.atStart = (flags & PatternAtStart) != 0;
    info.offset.atEnd = (flags & PatternAtEnd) != 0;
    if ((flags & PatternBack) != 0 && (!in.U32(info.offset.back) || info.offset.back == 0)) return false;
    const bool refined = info.offset.atStart || info.offset.atEnd || info.offset.back != 0;
    if (refined) {
      info.relative = true;
    } else if (info.offset.kind == OffsetKind::Absolute) {
      if (info.offset.shift > 0xFFFFFFFFu - info.offset.value) return false;
      info.offsetMin = info.offset.value;
      info.offsetMax = std::uint64_t{info.offset.value} + info.offset.shift;
      info.anchored = true;
    } else if (info.offset.kind != OffsetKind::Anywhere) {
      info.relative = true;
    }
    if (!in.U8(segmentCount) || segmentCount == 0 || segmentCount > kMaxSegments) return false;
    info.firstSegment = static_cast<std::uint32_t>(db_.segments.size());
    info.segmentCount = segmentCount;
    std::size_t elementTotal = 0;
    for (std::uint8_t s = 0; s < segmentCount; ++s)
      if (!ReadSegment(in, s == 0, elementTotal)) return false;
    if (!AddSegmentChecks(db_, info)) return false;  // verification would cost more than kMaxChecks
    // A counted pattern belongs to a logical signature and has one segment,
    // so each of its matches has its own start; it holds two adjacent fixed
    // bytes, so it is found through an atom rather than tried at every start
    // (each start costs a comparison of the whole segment).
    if (info.offset.atEnd && !FixedLength(info, info.offset.length)) return false;
    if ((flags & PatternCounted) != 0) {
      if (!rule.logical || segmentCount != 1 || !HasFixedPair(db_.segments.back())) return false;
      info.countedSlot = db_.countedCount++;
    }
    if (info.relative) db_.relativeSignatures.push_back(static_cast<std::uint32_t>(db_.signatures.size()));
    db_.patternKinds.push_back(static_cast<std::uint8_t>(info.targetType | (info.relative ? kPatternRelative : 0)));
    db_.signatures.push_back(info);
    return true;
  }

  // Length of a pattern without variable gaps (one that ends at the end of the data).
  bool FixedLength(const SignatureInfo& info, std::uint32_t& length) const {
    std::uint64_t total = 0;
    for (std::uint32_t s = 0; s < info.segmentCount; ++s) {
      const SegmentInfo& segment = db_.segments[info.firstSegment + s];
      if (segment.gapMin != segment.gapMax) return false;
      total += std::uint64_t{segment.gapMin} + segment.length;
    }
    if (total > 0xFFFFFFFFu) return false;
    length = static_cast<std::uint32_t>(total);
    return true;
  }

  bool HasFixedPair(const SegmentInfo& segment) const {
    for (std::uint32_t i = 1; i < segment.length; ++i)
      if (IsExact(db_.elements[segment.firstElement + i - 1]) && IsExact(db_.elements[segment.firstElement + i]))
        return true;
    return false;
  }

  bool ReadSegment(Cursor& in, bool first, std::size_t& elementTotal) {
    SegmentInfo segment;
    if (!first) {
      if (!in.U32(segment.gapMin) || !in.U32(segment.gapMax)) return false;
      if (segment.gapMin > kMaxGap || segment.gapMin > segment.gapMax ||
          (segment.gapMax > kMaxGap && segment.gapMax != kUnbounded))
        return false;
    }
    std::uint16_t count = 0;
    if (!in.U16(count) || count == 0 || (elementTotal += count) > kMaxElements) return false;
    // Two bytes per element at most: a count beyond the rest of the file is
    // refused before the element table grows for it.
    if (count > in.Remaining()) return false;
    segment.firstElement = static_cast<std::uint32_t>(db_.elements.size());
    segment.length = count;
    // The segment's bytes go to exactBytes as they are read, and are taken
    // back if some element turns out not to be a fixed byte.
    const std::size_t firstByte = db_.exactBytes.size();
    db_.elements.resize(segment.firstElement + std::size_t{count});
    db_.exactBytes.resize(firstByte + count);
    bool allExact = true;
    if (!ReadElements(in, db_.elements.data() + segment.firstElement, db_.exactBytes.data() + firstByte, count,
                      allExact))
      return false;
    if (IsExact(db_.elements[segment.firstElement])) segment.leadByte = db_.elements[segment.firstElement].value;
    if (allExact)
      segment.exactBytes = static_cast<std::uint32_t>(firstByte);
    else
      db_.exactBytes.resize(firstByte);
    db_.segments.push_back(segment);
    return true;
  }

  // Reads `count` elements into their places (built on the side and copied
  // whole, an element's fields, written one by one, would be read back in
  // one load that waits for the writes), and each one's byte into `bytes`.
  // Fixed bytes, nearly every element, are decoded straight from the input.
  // `allExact` is cleared when one is not a fixed byte.
  bool ReadElements(Cursor& in, Element* elements, std::uint8_t* bytes, std::uint32_t count, bool& allExact) {
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::span<const std::uint8_t> rest = in.Rest();
      if (rest.size() >= 2 && rest[0] == TagExact) {
        elements[i].value = rest[1];
        elements[i].mask = TagExact;
        in.Skip(2);
      } else if (!ReadElement(in, elements[i])) {
        return false;
      } else {
        allExact = allExact && IsExact(elements[i]);
      }
      bytes[i] = elements[i].value;
    }
    return true;
  }

  bool ReadElement(Cursor& in, Element& e) {
    std::uint8_t tag = 0;
    if (!in.U8(tag)) return false;
    switch (tag) {
      case TagAny:
        return true;
      case TagAlternatives: {
        std::uint16_t index = 0;
        if (!in.U16(index) || index >= db_.alternativeSets.size()) return false;
        e.alternatives = static_cast<std::uint16_t>(index + 1);
        return true;
      }
      case TagExact:
      case TagHighNibble:
      case TagLowNibble:
        e.mask = tag;
        return in.U8(e.value) && (e.value & ~tag) == 0;
      default:
        return false;
    }
  }

  std::span<const std::uint8_t> bytes_;
  Database& db_;
  const bool useStoredIndex_;
  std::uint32_t signatureCount_ = 0;
  std::uint32_t alternativeCount_ = 0;
  std::uint32_t segmentTotal_ = 0;
  std::uint32_t elementTotal_ = 0;
};

}  // namespace

std::shared_ptr<const Database> LoadDatabase(std::span<const std::uint8_t> library, std::string* error,
                                             const LoadOptions& options) {
  try {
    auto db = std::make_shared<Database>();
    std::string why;
    if (!LibraryReader(library, *db, options.useStoredIndex).Read(why)) {
      if (error) *error = why;
      return nullptr;
    }
    if (!db->indexStored) BuildIndex(*db);
    BuildKeyFilters(*db);
    return db;
  } catch (const std::bad_alloc&) {
    if (error) *error = "out of memory";
    return nullptr;
  }
}

LibraryInfo GetLibraryInfo(const Database& database) {
  return {database.formatVersion, database.buildDate, static_cast<std::uint32_t>(database.rules.size()),
          database.indexStored};
}

std::vector<SignatureSummary> ListSignatures(const Database& database) {
  std::vector<SignatureSummary> list(database.rules.size());
  for (std::uint32_t i = 0; i < database.rules.size(); ++i) {
    const RuleInfo& rule = database.rules[i];
    SignatureSummary& entry = list[i];
    entry.name = database.names[i];
    entry.type = rule.logical ? "logical" : "extended";
    entry.targetType = rule.targetType;
    entry.target = TargetTypeName(rule.targetType);
    if (!IsActiveTarget(rule.targetType)) entry.target += " (inactive)";
    if (rule.logical) entry.offset = std::to_string(rule.subsignatureCount) + " subsignatures";
  }
  for (const SignatureInfo& sig : database.signatures)
    if (!database.rules[sig.rule].logical && list[sig.rule].offset.empty())
      list[sig.rule].offset = OffsetText(sig.offset);
  return list;
}

}  // namespace zq
