// The path rules every program shares: which names are refused or made safe,
// and when two spellings name the same path.
#include "TestSupport.h"

#include "win/PathRules.h"

#include <gtest/gtest.h>

namespace {

// Each row names a file name, whether IsReservedDeviceName must flag it, and the exact text
// SafeFileName must return for it.
struct NameCase {
  const wchar_t* name;
  bool device;          // IsReservedDeviceName
  const wchar_t* safe;  // SafeFileName
};

class FileNameRules : public testing::TestWithParam<NameCase> {};

// Beyond the table's expected text, every output of SafeFileName must itself pass all three
// checks. It must not be a device name or a stream name, and it must be accepted by
// PathNameProblem once joined onto a folder.
TEST_P(FileNameRules, DevicesAreRecognisedAndEveryNameIsMadePlain) {
  const NameCase& c = GetParam();
  EXPECT_EQ(IsReservedDeviceName(c.name), c.device);
  const std::wstring safe = SafeFileName(c.name);
  EXPECT_EQ(safe, c.safe);
  EXPECT_FALSE(IsReservedDeviceName(safe));
  EXPECT_FALSE(IsStreamName(safe));
  EXPECT_TRUE(PathNameProblem(L"C:\\q\\" + safe).empty()) << "a safe name passes the path check";
}

// Device names gain a leading underscore, even with a superscript digit or a space before the
// extension, while COM10 and CONSOLE are plain names. Each colon, reserved character, trailing dot
// or space becomes one underscore, so "a<b>|?*\".dll" keeps a, b and .dll around six underscores,
// and the empty name becomes "_".
INSTANTIATE_TEST_SUITE_P(
    Table, FileNameRules,
    testing::Values(NameCase{L"evil.dll", false, L"evil.dll"}, NameCase{L"CON.dll", true, L"_CON.dll"},
                    NameCase{L"con", true, L"_con"}, NameCase{L"Nul .txt", true, L"_Nul .txt"},
                    NameCase{L"COM1.dll", true, L"_COM1.dll"}, NameCase{L"lpt9", true, L"_lpt9"},
                    NameCase{L"COM\u00B9.sys", true, L"_COM\u00B9.sys"}, NameCase{L"CONOUT$.x", true, L"_CONOUT$.x"},
                    NameCase{L"COM10.dll", false, L"COM10.dll"}, NameCase{L"CONSOLE.dll", false, L"CONSOLE.dll"},
                    NameCase{L"x.txt:y.dll", false, L"x.txt_y.dll"}, NameCase{L"a<b>|?*\".dll", false, L"a_b_____.dll"},
                    NameCase{L"trail. ", false, L"trail__"}, NameCase{L"..", false, L"__"}, NameCase{L"", false, L"_"}),
    [](const auto& info) { return zqtest::RowName(info.index, info.param.name); });

struct PathCase {
  const wchar_t* path;
  // Matched as a substring, so the rest of the message's wording is free.
  const char* problem;  // part of PathNameProblem's answer; empty: none
};

class PathProblems : public testing::TestWithParam<PathCase> {};

TEST_P(PathProblems, StreamsAndDevicesAnywhereInThePathAreFound) {
  const std::wstring problem = PathNameProblem(GetParam().path);
  const std::string text(problem.begin(), problem.end());
  // An empty expectation demands no answer at all; otherwise the answer only has to contain the
  // expected word.
  if (*GetParam().problem == '\0') {
    EXPECT_TRUE(problem.empty()) << text;
  } else {
    EXPECT_NE(text.find(GetParam().problem), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PathProblems,
    testing::Values(PathCase{L"C:\\suite\\evil.dll", ""}, PathCase{L"\\\\?\\C:\\suite\\evil.dll", ""},
                    PathCase{L"\\\\server\\share\\evil.dll", ""}, PathCase{L"\\\\?\\UNC\\srv\\share\\a.dll", ""},
                    PathCase{L"relative\\a.dll", ""}, PathCase{L"C:\\a\\x.txt:y.dll", "stream"},
                    PathCase{L"C:\\a\\x.txt::$DATA", "stream"}, PathCase{L"C:\\CON\\a.dll", "device name"},
                    PathCase{L"C:\\a\\nul.txt", "device name"}, PathCase{L"com1", "device name"},
                    PathCase{L"\\\\.\\C:\\a.dll", "device path"}, PathCase{L"\\\\.\\PhysicalDrive0", "device path"},
                    PathCase{L"\\\\?\\GLOBALROOT\\Device\\X", "device path"}),
    [](const auto& info) { return zqtest::RowName(info.index, info.param.path); });

struct SamePathCase {
  const wchar_t* a;
  const wchar_t* b;
  bool same;
};

class SamePathRule : public testing::TestWithParam<SamePathCase> {};

TEST_P(SamePathRule, ComparesNormalizedPathsWithoutCase) {
  // Both argument orders are checked, so the comparison must be symmetric.
  EXPECT_EQ(SamePath(GetParam().a, GetParam().b), GetParam().same);
  EXPECT_EQ(SamePath(GetParam().b, GetParam().a), GetParam().same);
}

INSTANTIATE_TEST_SUITE_P(Table, SamePathRule,
                         testing::Values(SamePathCase{L"C:\\Suite\\Evil.DLL", L"c:\\suite\\evil.dll", true},
                                         SamePathCase{L"C:\\suite\\\u00C4.dll", L"C:\\suite\\\u00E4.dll", true},
                                         SamePathCase{L"\\\\?\\C:\\suite\\a.dll", L"C:/suite/a.dll", true},
                                         SamePathCase{L"C:\\suite\\", L"C:\\suite", true},
                                         SamePathCase{L"C:\\suite\\x\\..\\a.dll", L"C:\\suite\\a.dll", true},
                                         SamePathCase{L"C:\\suite\\a.dll", L"C:\\suite\\a.dl", false},
                                         SamePathCase{L"C:\\suite\\a.dll", L"D:\\suite\\a.dll", false}),
                         [](const auto& info) { return zqtest::RowName(info.index, info.param.a); });

// The folder itself counts as inside, a trailing backslash on the folder changes nothing, and a
// sibling whose name merely starts with the folder's (Anne against Ann) is outside.
TEST(PathRules, InsideMeansTheFolderOrBelowItNeverANamesake) {
  EXPECT_TRUE(PathIsInside(L"C:\\Users\\Ann\\ZqSuite\\log", L"c:\\users\\ann"));
  EXPECT_TRUE(PathIsInside(L"C:\\Users\\Ann", L"C:\\Users\\Ann\\"));
  EXPECT_FALSE(PathIsInside(L"C:\\Users\\Anne\\ZqSuite", L"C:\\Users\\Ann"));
  EXPECT_FALSE(PathIsInside(L"C:\\ZqSuite", L"C:\\Users\\Ann"));
}

TEST(PathRules, LongPathFormRoundTrips) {
  for (const std::wstring path : {L"C:\\a\\b.dll", L"\\\\srv\\share\\b.dll"}) {
    const std::wstring long_form = LongPathForm(path);
    EXPECT_TRUE(long_form.starts_with(L"\\\\?\\")) << long_form.c_str();
    EXPECT_EQ(WithoutLongPathPrefix(long_form), path);
    EXPECT_EQ(LongPathForm(long_form), long_form) << "already long";
  }
  EXPECT_EQ(LongPathForm(L"relative\\b.dll"), L"relative\\b.dll");
}

}  // namespace
