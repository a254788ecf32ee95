// Differential test: our engine and libyara scan the same real PE images with
// the same randomly drawn signatures (translated to YARA rules) and must
// report the same (buffer, signature) pairs. Signatures are cut from the
// images themselves so that most of them hit, then blurred with wildcards,
// alternatives, gaps, offsets and target types; some are made to miss by one
// byte or one gap length, which is where matchers go wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "IndexEquality.h"
#include "zqengine.h"
#include "pe_corpus.h"
#include "reference_matcher.h"
#include "signature_gen.h"
#include "yara_peer.h"

namespace zqtest {
namespace {

struct Buffer {
  std::string label;
  std::vector<std::uint8_t> bytes;
};

struct DiffCase {
  const char* name;
  std::uint64_t seed;
  int signatureCount;
  DrawProfile profile;
};

constexpr std::uint64_t kCorpusSeed = 20261214;
constexpr int kImageCount = 24;

// Copies the half-open range [begin, end); callers keep begin <= end <= bytes.size().
std::vector<std::uint8_t> Slice(const std::vector<std::uint8_t>& bytes, std::size_t begin, std::size_t end) {
  return {bytes.begin() + static_cast<std::ptrdiff_t>(begin), bytes.begin() + static_cast<std::ptrdiff_t>(end)};
}

// Writes value little-endian into bytes[at..at+3]; the caller keeps at + 4 within the vector.
void SetU32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Whole images first (signatures are drawn from these), then variants that
// move offsets or break the PE headers, then degenerate buffers.
std::vector<Buffer> BuildBuffers() {
  std::vector<Buffer> buffers;
  const auto paths = ListPeImages(PeImageFolder(), 8 * 1024, 768 * 1024);
  // An empty result makes the test's ASSERT_GE report the folder instead of drawing from too few
  // images.
  if (paths.size() < kImageCount) return buffers;
  Rng rng(kCorpusSeed);
  std::vector<std::string> chosen;
  // With the sorted path list and the fixed seed, every run picks the same images in the same
  // order.
  std::sample(paths.begin(), paths.end(), std::back_inserter(chosen), kImageCount, rng);
  for (const auto& path : chosen) buffers.push_back({path, ReadWholeFile(path)});

  auto pick = [&](int i) -> const Buffer& { return buffers[static_cast<std::size_t>(i)]; };
  for (int i = 0; i < 6; ++i) {
    const auto& image = pick(i).bytes;
    // A start of 1 to 4096 shifts every later byte, so fixed-offset signatures drawn from the
    // whole image may land elsewhere; end may equal begin, giving an empty slice.
    const std::size_t begin = std::uniform_int_distribution<std::size_t>(1, 4096)(rng);
    const std::size_t end = std::uniform_int_distribution<std::size_t>(begin, image.size())(rng);
    buffers.push_back({pick(i).label + " [slice]", Slice(image, begin, end)});
  }
  for (int i = 6; i < 10; ++i) {
    const auto& image = pick(i).bytes;
    // Keeps at least 64 bytes, enough for the 0x40-byte MZ header, and always drops the final
    // byte.
    const std::size_t end = std::uniform_int_distribution<std::size_t>(64, image.size() - 1)(rng);
    buffers.push_back({pick(i).label + " [truncated]", Slice(image, 0, end)});
  }
  {
    Buffer broken{pick(10).label + " [PE signature broken]", pick(10).bytes};
    // Reads the low two bytes of the offset stored at 0x3C and overwrites the second byte of the
    // four-byte PE signature there, so a PE header check on this buffer fails.
    const std::uint32_t peOffset = broken.bytes[0x3C] | broken.bytes[0x3D] << 8;
    broken.bytes[peOffset + 1] = 'X';
    buffers.push_back(std::move(broken));
  }
  {
    Buffer outside{pick(11).label + " [e_lfanew past the end]", pick(11).bytes};
    // An offset two bytes before the end leaves no room for the four-byte signature;
    // HasRoom(image, size - 2, 4) is false.
    SetU32(outside.bytes, 0x3C, static_cast<std::uint32_t>(outside.bytes.size() - 2));
    buffers.push_back(std::move(outside));
  }
  {
    Buffer noMz{pick(12).label + " [no MZ]", pick(12).bytes};
    // Replacing the second byte of the MZ pair fails the very first header check.
    noMz.bytes[1] = 'X';
    buffers.push_back(std::move(noMz));
  }
  buffers.push_back({"[empty]", {}});
  buffers.push_back({"[one byte]", {0x4D}});
  // Exactly the 0x40 bytes the MZ check needs, so the offset at 0x3C is readable but points to no
  // PE signature.
  buffers.push_back({"[MZ header only]", Slice(pick(13).bytes, 0, 0x40)});
  return buffers;
}

class DiffAgainstYara : public ::testing::TestWithParam<DiffCase> {
 protected:
  // Built once and shared by all three parameter cases; each case only reads it.
  static void SetUpTestSuite() { buffers_ = new std::vector<Buffer>(BuildBuffers()); }
  static void TearDownTestSuite() {
    delete buffers_;
    buffers_ = nullptr;
  }
  static std::vector<Buffer>* buffers_;
};
std::vector<Buffer>* DiffAgainstYara::buffers_ = nullptr;

// Keeps drawing until signatureCount signatures are accepted; rejected draws are retried with the
// same generator. Names use the accepted count, so they run Diff_0, Diff_1 and so on without gaps.
// Only indices below kImageCount are drawn, which are the whole images.
std::vector<Signature> DrawSignatures(const DiffCase& diffCase, const std::vector<Buffer>& buffers) {
  Rng rng(diffCase.seed);
  std::vector<Signature> signatures;
  while (static_cast<int>(signatures.size()) < diffCase.signatureCount) {
    const std::string name = "Diff_" + std::to_string(signatures.size());
    const auto& image = buffers[std::uniform_int_distribution<std::size_t>(0, kImageCount - 1)(rng)];
    Signature signature;
    if (DrawSignatureFromImage(rng, image.bytes, diffCase.profile, name, signature) && HasDistinctivePieces(signature))
      signatures.push_back(std::move(signature));
  }
  return signatures;
}

struct SourceTexts {
  std::string ndb;
  std::string yara;
};

SourceTexts Translate(const std::vector<Signature>& signatures) {
  SourceTexts texts;
  for (const auto& signature : signatures) {
    // One NDB line per signature, newline-terminated; YARA rules are appended exactly as
    // ToYaraRule returns them.
    texts.ndb += ToNdbLine(signature) + "\n";
    texts.yara += ToYaraRule(signature);
  }
  return texts;
}

// Counts (buffer, signature) pairs, summed over all buffers of one case.
struct Verdicts {
  std::size_t agreedHits = 0;
  std::size_t oursWrong = 0;
  std::size_t yaraWrong = 0;
};

// Where the two engines disagree, the reference matcher decides. Our engine
// being wrong fails the test; YARA being wrong (its chained strings miss some
// matches whose pieces can vary in length) is shown and counted only.
void Arbitrate(const std::vector<Signature>& signatures, const Buffer& buffer, const std::vector<std::size_t>& disputed,
               bool weReported, Verdicts& verdicts) {
  for (std::size_t index : disputed) {
    const Signature& signature = signatures[index];
    const bool truth = ReferenceMatches(signature, buffer.bytes);
    // For onlyOurs weReported is true, so a signature the reference matcher says misses is our
    // error; for onlyTheirs it is false, so a real match is our error.
    const bool oursWrong = truth != weReported;
    (oursWrong ? verdicts.oursWrong : verdicts.yaraWrong)++;
    if (oursWrong)
      ADD_FAILURE() << "our engine " << (weReported ? "reports" : "misses") << " " << signature.name << " on "
                    << buffer.label << " (" << buffer.bytes.size() << " bytes)\n  " << ToNdbLine(signature) << "\n"
                    << ToYaraRule(signature);
    else if (verdicts.yaraWrong <= 5)
      std::printf("YARA %s %s on %s (reference matcher agrees with us):\n  %s\n", weReported ? "misses" : "reports",
                  signature.name.c_str(), buffer.label.c_str(), ToNdbLine(signature).c_str());
  }
}

TEST_P(DiffAgainstYara, ReportsTheSameSignaturesPerBuffer) {
  ASSERT_GE(buffers_->size(), static_cast<std::size_t>(kImageCount)) << "not enough PE images in " << PeImageFolder();
  const auto signatures = DrawSignatures(GetParam(), *buffers_);
  const auto texts = Translate(signatures);
  std::unordered_map<std::string, std::size_t> indexOf;
  // Names are unique by construction, so each maps to exactly one signature index.
  for (std::size_t i = 0; i < signatures.size(); ++i) indexOf[signatures[i].name] = i;

  std::vector<std::uint8_t> library;
  zq::CompileError compileError;
  ASSERT_TRUE(
      zq::CompileSignatures({{"diff.ndb", texts.ndb}}, zq::CompileOptions{.lengthRule = false}, library, compileError))
      << compileError.ToString();
  std::string loadError;
  auto database = zq::LoadDatabase(library, &loadError);
  ASSERT_NE(database, nullptr) << loadError;
  zq::Scanner ours(database);
  // The index stored in the library is the one a load without it builds.
  const auto rebuilt = zq::LoadDatabase(library, nullptr, {.useStoredIndex = false});
  ASSERT_NE(rebuilt, nullptr);
  ExpectSameIndex(*database, *rebuilt);
  zq::Scanner oursRebuilt(rebuilt);

  YaraLibrary yaraLibrary;
  ASSERT_TRUE(yaraLibrary.ok());
  std::string yaraError;
  auto rules = CompileYaraRules(texts.yara, yaraError);
  ASSERT_NE(rules, nullptr) << yaraError;
  YaraScanner peer(rules.get());
  ASSERT_TRUE(peer.ok());

  Verdicts verdicts;
  for (const auto& buffer : *buffers_) {
    std::vector<std::size_t> ourOrder;
    ours.Scan(buffer.bytes, [&](std::string_view name) {
      const auto found = indexOf.find(std::string(name));
      // A name we never drew becomes SIZE_MAX, which sorts last and so fails the back() check
      // below.
      ourOrder.push_back(found == indexOf.end() ? SIZE_MAX : found->second);
    });
    std::vector<std::string> rebuiltNames, storedNames;
    // A second scan with the stored index yields names for a direct comparison with the rebuilt
    // scanner.
    ours.Scan(buffer.bytes, [&](std::string_view name) { storedNames.emplace_back(name); });
    oursRebuilt.Scan(buffer.bytes, [&](std::string_view name) { rebuiltNames.emplace_back(name); });
    EXPECT_EQ(storedNames, rebuiltNames) << buffer.label << ": stored and rebuilt index differ";
    std::set<std::size_t> theirs;
    // at() throws for any name not drawn here, which fails the test.
    ASSERT_TRUE(peer.Scan(buffer.bytes, [&](std::string_view name) { theirs.insert(indexOf.at(std::string(name))); }));
    // Sorted with no adjacent equal values means strictly increasing: each signature at most once,
    // in signature order. For example, with 1500 signatures, [2, 5, SIZE_MAX] passes the first two
    // checks but fails the last because SIZE_MAX >= 1500.
    ASSERT_TRUE(std::is_sorted(ourOrder.begin(), ourOrder.end()) &&
                std::adjacent_find(ourOrder.begin(), ourOrder.end()) == ourOrder.end() &&
                (ourOrder.empty() || ourOrder.back() < signatures.size()))
        << buffer.label << ": reports are not our names, once each, in signature order";
    const std::set<std::size_t> mine(ourOrder.begin(), ourOrder.end());
    std::vector<std::size_t> onlyOurs, onlyTheirs;
    std::set_difference(mine.begin(), mine.end(), theirs.begin(), theirs.end(), std::back_inserter(onlyOurs));
    std::set_difference(theirs.begin(), theirs.end(), mine.begin(), mine.end(), std::back_inserter(onlyTheirs));
    // theirs minus onlyTheirs is the intersection: pairs both engines reported.
    verdicts.agreedHits += theirs.size() - onlyTheirs.size();
    // Each disputed pair is settled independently by the reference matcher; agreed pairs are not
    // rechecked.
    Arbitrate(signatures, buffer, onlyOurs, true, verdicts);
    Arbitrate(signatures, buffer, onlyTheirs, false, verdicts);
  }
  EXPECT_EQ(peer.tooManyMatches(), 0u) << "YARA dropped matches; its verdicts are incomplete";
  // Guards against a generator that drifted into testing only misses.
  EXPECT_GT(verdicts.agreedHits, signatures.size() / 2);
  std::printf("%s: %zu signatures, %zu buffers, %zu agreed hits, %zu YARA errors, %zu ours\n", GetParam().name,
              signatures.size(), buffers_->size(), verdicts.agreedHits, verdicts.yaraWrong, verdicts.oursWrong);
}

DrawProfile WildcardProfile() {
  DrawProfile p;
  p.anyByteRate = 0.08;
  p.nibbleRate = 0.06;
  p.alternativesRate = 0.06;
  p.nearMissRate = 0.25;
  return p;
}

DrawProfile GapProfile() {
  DrawProfile p;
  p.anyByteRate = 0.04;
  p.nibbleRate = 0.03;
  p.alternativesRate = 0.03;
  p.gapRate = 0.10;
  p.bigGapRate = 0.25;
  p.gapMissRate = 0.15;
  p.nearMissRate = 0.10;
  return p;
}

DrawProfile PlacementProfile() {
  // Starts from the gap rates, lowers big gaps, and adds exact offsets, offset ranges and PE-only
  // targets.
  DrawProfile p = GapProfile();
  p.bigGapRate = 0.05;
  p.exactOffsetRate = 0.35;
  p.rangeOffsetRate = 0.45;
  p.peOnlyRate = 0.4;
  return p;
}

INSTANTIATE_TEST_SUITE_P(RandomSignatures, DiffAgainstYara,
                         ::testing::Values(DiffCase{"WildcardsAndAlternatives", 101, 1500, WildcardProfile()},
                                           DiffCase{"Gaps", 202, 1500, GapProfile()},
                                           DiffCase{"OffsetsAndTargetTypes", 303, 1500, PlacementProfile()}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zqtest
