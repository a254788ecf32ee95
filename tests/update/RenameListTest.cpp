// The replacement list's entries as the section reader hands them over, and
// the retry policy, without the file system.
#include "update/EndingUpdate.h"
#include "update/RenameList.h"
#include "update/UpdateTiming.h"

#include <gtest/gtest.h>

#include <vector>

// Found by argument-dependent lookup, so beside PendingRename.
bool operator==(const PendingRename& a, const PendingRename& b) {
  // Compares all four fields, text included, so each case checks the trimmed original entry as
  // well as its parsed parts.
  return a.kind == b.kind && a.destination == b.destination && a.source == b.source && a.text == b.text;
}

// Gives gtest a readable form of an entry in failure messages: Delete or Copy, then destination,
// source and text.
void PrintTo(const PendingRename& entry, std::ostream* out) {
  *out << (entry.kind == PendingRename::Kind::Delete ? "Delete(" : "Copy(") << testing::PrintToString(entry.destination)
       << ", " << testing::PrintToString(entry.source) << ", " << testing::PrintToString(entry.text) << ")";
}

namespace {

using Kind = PendingRename::Kind;
using namespace std::string_view_literals;

// One raw section paired with the entries expected from it, in order.
struct SectionCase {
  const char* name;
  // A string_view with an explicit length, so the embedded NULs survive; the sv literals keep
  // them, where a plain literal would stop at the first one.
  std::wstring_view section;  // as GetPrivateProfileSectionW returns it, n characters
  std::vector<PendingRename> entries;
};

void PrintTo(const SectionCase& c, std::ostream* out) { *out << c.name; }

// The whole vector is compared, so both the count and the order of the entries matter.
class ParsePendingRenamesTest : public testing::TestWithParam<SectionCase> {};

TEST_P(ParsePendingRenamesTest, YieldsEachEntryOnceInOrder) {
  EXPECT_EQ(ParsePendingRenames(GetParam().section), GetParam().entries);
}

// Delete entries keep the name after '=' as destination with an empty source. In NulWithBlanks the
// leading blanks and trailing \r\n are trimmed from text, the key "nul" matches whatever its
// letter case, and the destination is "C:\x.dll". StopsAtTheEmptyEntry drops c=d after the first
// empty entry. NeverReadsPastTheLength ends without the double NUL, so the parser must stop at the
// view's end.
const SectionCase kSections[] = {
    {"Empty", L""sv, {}},
    {"NulInAnyAsciiCase",
     L"NUL=a\0nul=b\0Nul=c\0nUl=d\0\0"sv,
     {{Kind::Delete, L"a", {}, L"NUL=a"},
      {Kind::Delete, L"b", {}, L"nul=b"},
      {Kind::Delete, L"c", {}, L"Nul=c"},
      {Kind::Delete, L"d", {}, L"nUl=d"}}},
    {"NulWithBlanks", L"  nul \t= C:\\x.dll \r\n\0\0"sv, {{Kind::Delete, L"C:\\x.dll", {}, L"nul \t= C:\\x.dll"}}},
    {"NulIsTheWholeKey",
     L"NULL=a\0NU=b\0\0"sv,
     {{Kind::Copy, L"NULL", L"a", L"NULL=a"}, {Kind::Copy, L"NU", L"b", L"NU=b"}}},
    {"CopyDestinationEqualsSource",
     L"C:\\new.dll=C:\\tmp\\new.dll\0\0"sv,
     {{Kind::Copy, L"C:\\new.dll", L"C:\\tmp\\new.dll", L"C:\\new.dll=C:\\tmp\\new.dll"}}},
    {"SecondEqualsStaysInTheValue", L"d=s=t\0\0"sv, {{Kind::Copy, L"d", L"s=t", L"d=s=t"}}},
    {"EntryWithoutEqualsIsSkipped", L"nothing here\0d=s\0\0"sv, {{Kind::Copy, L"d", L"s", L"d=s"}}},
    {"BlanksAroundEntryDoNotLoseTheNext",
     L"  d1 = s1  \0d2=s2\0\0"sv,
     {{Kind::Copy, L"d1", L"s1", L"d1 = s1"}, {Kind::Copy, L"d2", L"s2", L"d2=s2"}}},
    {"EmptyKeyAndEmptyValueAreKept", L"=s\0d=\0\0"sv, {{Kind::Copy, L"", L"s", L"=s"}, {Kind::Copy, L"d", L"", L"d="}}},
    {"SameDestinationTwiceInOrder",
     L"d=a\0d=b\0\0"sv,
     {{Kind::Copy, L"d", L"a", L"d=a"}, {Kind::Copy, L"d", L"b", L"d=b"}}},
    {"StopsAtTheEmptyEntry", L"a=b\0\0c=d\0\0"sv, {{Kind::Copy, L"a", L"b", L"a=b"}}},
    {"NeverReadsPastTheLength", L"a=b\0c=d"sv, {{Kind::Copy, L"a", L"b", L"a=b"}, {Kind::Copy, L"c", L"d", L"c=d"}}},
};

INSTANTIATE_TEST_SUITE_P(RenameList, ParsePendingRenamesTest, testing::ValuesIn(kSections),
                         [](const testing::TestParamInfo<SectionCase>& info) { return std::string(info.param.name); });

struct RetryCase {
  // ++attempts starts at 1, so 0 never matches and the action always fails.
  int succeedsAtAttempt;  // 0: never
  bool result;
  int attempts;
};

void PrintTo(const RetryCase& c, std::ostream* out) { *out << "succeeds at attempt " << c.succeedsAtAttempt; }

class AttemptWithRetriesTest : public testing::TestWithParam<RetryCase> {};

// The action counts its calls and reports success only on the numbered attempt; the pause records
// its argument instead of sleeping.
TEST_P(AttemptWithRetriesTest, RetriesAfterAPauseUntilSuccessOrTheLimit) {
  int attempts = 0;
  std::vector<DWORD> pauses;
  const bool result = AttemptWithRetries([&] { return ++attempts == GetParam().succeedsAtAttempt; },
                                         [&](DWORD ms) { pauses.push_back(ms); });
  EXPECT_EQ(result, GetParam().result);
  EXPECT_EQ(attempts, GetParam().attempts);
  // A pause before every retry and none before the first attempt.
  EXPECT_EQ(pauses, std::vector<DWORD>(GetParam().attempts - 1, updatetiming::kPauseBeforeRetryMs));
}

// The cases pin the limit at 21 attempts: success at 21 still counts, while 22 is never reached,
// so it fails after 21 attempts and 20 pauses.
INSTANTIATE_TEST_SUITE_P(RenameList, AttemptWithRetriesTest,
                         testing::Values(RetryCase{1, true, 1}, RetryCase{2, true, 2}, RetryCase{21, true, 21},
                                         RetryCase{22, false, 21}, RetryCase{0, false, 21}),
                         [](const testing::TestParamInfo<RetryCase>& info) {
                           // The test name comes from the attempt number, or NeverSucceeds for 0.
                           return info.param.succeedsAtAttempt
                                      ? "SucceedsAt" + std::to_string(info.param.succeedsAtAttempt)
                                      : std::string("NeverSucceeds");
                         });

// The installation is the folder above the module's folder; a path that
// has none gives no installation, never the root of the current drive.
TEST(InstallationRootOf, IsTwoFoldersUpOrNothing) {
  // The root is the parent of the module's folder. "C:\plugins\x.dll" gives "C:", a share gives
  // "\\server\share", and a module with no folder above its own gives an empty root.
  const std::pair<std::wstring_view, std::wstring_view> cases[] = {
      {L"C:\\Suite\\plugins\\WyMemScan.dll", L"C:\\Suite"},
      {L"C:\\plugins\\WyMemScan.dll", L"C:"},
      {L"\\\\server\\share\\F\\WyMemScan.dll", L"\\\\server\\share"},
      {L"C:\\WyMemScan.dll", L""},
      {L"WyMemScan.dll", L""},
      {L"", L""},
  };
  for (const auto& [path, root] : cases) EXPECT_EQ(InstallationRootOf(path), root) << testing::PrintToString(path);
}

}  // namespace
