// LoadDatabase: validates library bytes (layout in ../FORMAT.md) and turns
// them into a Database. Every read goes through Cursor, which refuses to step
// past the end, so no byte pattern can make the loader read outside the input.
#include <algorithm>
#include <bit>
#include <cstring>

#include "Crc32.h"
#include "Database.h"
#include "LibraryFormat.h"

namespace zq {
namespace {

using namespace detail;

class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool U8(std::uint8_t& v) {
    if (bytes_.size() - pos_ < 1) return false;
    v = bytes_[pos_++];
    return true;
  }
  bool U16(std::uint16_t& v) {
    if (bytes_.size() - pos_ < 2) return false;
    v = static_cast<std::uint16_t>(bytes_[pos_] | bytes_[pos_ + 1] << 8);
    pos_ += 2;
    return true;
  }
  bool U32(std::uint32_t& v) {
    if (bytes_.size() - pos_ < 4) return false;
    v = bytes_[pos_] | bytes_[pos_ + 1] << 8 | bytes_[pos_ + 2] << 16 | std::uint32_t{bytes_[pos_ + 3]} << 24;
    pos_ += 4;
    return true;
  }
  bool Bytes(std::size_t n, std::span<const std::uint8_t>& out) {
    if (bytes_.size() - pos_ < n) return false;
    out = bytes_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  bool AtEnd() const { return pos_ == bytes_.size(); }
  std::size_t Remaining() const { return bytes_.size() - pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

class LibraryReader {
 public:
  LibraryReader(std::span<const std::uint8_t> bytes, Database& db) : bytes_(bytes), db_(db) {}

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
    if (db_.formatVersion != kFormatVersion) {
      why = "unsupported library format version " + std::to_string(db_.formatVersion);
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
    // Each record takes at least 6 bytes, so a huge count in a small file is
    // refused before anything is reserved for it.
    if (signatureCount_ > in.Remaining() / 6) return Bad(why, "signature count larger than the file");
    db_.signatures.reserve(signatureCount_);
    db_.names.reserve(signatureCount_);
    for (std::uint32_t i = 0; i < signatureCount_; ++i)
      if (!ReadSignature(in)) {
        why = "bad signature record " + std::to_string(i);
        return false;
      }
    if (!in.AtEnd()) return Bad(why, "trailing bytes after the last signature");
    return true;
  }

  static bool Bad(std::string& why, const char* what) {
    why = what;
    return false;
  }

  bool ReadSignature(Cursor& in) {
    std::uint8_t nameLength = 0, target = 0, offsetKind = 0, segmentCount = 0;
    std::span<const std::uint8_t> name;
    if (!in.U8(nameLength) || !in.Bytes(nameLength, name)) return false;
    std::string nameText(name.begin(), name.end());
    if (!IsValidSignatureName(nameText)) return false;
    SignatureInfo info;
    if (!in.U8(target) || target > 1 || !in.U8(offsetKind) || offsetKind > 1) return false;
    info.targetType = target;
    if (offsetKind == 1) {
      std::uint32_t span = 0;
      if (!in.U32(info.offsetMin) || !in.U32(span) || span > 0xFFFFFFFFu - info.offsetMin) return false;
      info.offsetMax = std::uint64_t{info.offsetMin} + span;
      info.anchored = true;
    }
    if (!in.U8(segmentCount) || segmentCount == 0 || segmentCount > kMaxSegments) return false;
    info.firstSegment = static_cast<std::uint32_t>(db_.segments.size());
    info.segmentCount = segmentCount;
    std::size_t elementTotal = 0;
    for (std::uint8_t s = 0; s < segmentCount; ++s)
      if (!ReadSegment(in, s == 0, elementTotal)) return false;
    db_.names.push_back(std::move(nameText));
    db_.signatures.push_back(info);
    return true;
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
    bool allExact = true;
    for (std::uint16_t i = 0; i < count; ++i) {
      Element e;
      if (!ReadElement(in, e)) return false;
      allExact = allExact && IsExact(e);
      db_.elements.push_back(e);
    }
    if (IsExact(db_.elements[segment.firstElement])) segment.leadByte = db_.elements[segment.firstElement].value;
    if (allExact) {
      segment.exactBytes = static_cast<std::uint32_t>(db_.exactBytes.size());
      for (std::uint32_t i = 0; i < count; ++i) db_.exactBytes.push_back(db_.elements[segment.firstElement + i].value);
    }
    db_.segments.push_back(segment);
    return true;
  }

  bool ReadElement(Cursor& in, Element& e) {
    std::uint8_t tag = 0;
    if (!in.U8(tag)) return false;
    switch (tag) {
      case kTagAny:
        return true;
      case kTagAlternatives: {
        std::uint16_t index = 0;
        if (!in.U16(index) || index >= db_.alternativeSets.size()) return false;
        e.alternatives = static_cast<std::uint16_t>(index + 1);
        return true;
      }
      case kTagExact:
      case kTagHighNibble:
      case kTagLowNibble:
        e.mask = tag;
        return in.U8(e.value) && (e.value & ~tag) == 0;
      default:
        return false;
    }
  }

  std::span<const std::uint8_t> bytes_;
  Database& db_;
  std::uint32_t signatureCount_ = 0;
  std::uint32_t alternativeCount_ = 0;
};

}  // namespace

std::shared_ptr<const Database> LoadDatabase(std::span<const std::uint8_t> library, std::string* error) {
  try {
    auto db = std::make_shared<Database>();
    std::string why;
    if (!LibraryReader(library, *db).Read(why)) {
      if (error) *error = why;
      return nullptr;
    }
    BuildIndex(*db);
    return db;
  } catch (const std::bad_alloc&) {
    if (error) *error = "out of memory";
    return nullptr;
  }
}

LibraryInfo GetLibraryInfo(const Database& database) {
  return {database.formatVersion, database.buildDate, static_cast<std::uint32_t>(database.signatures.size())};
}

}  // namespace zq
