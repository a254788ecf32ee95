// Every program answers --version with the build's version number and
// --help on standard output, and every binary of the suite carries the same
// number in its VERSIONINFO resource.
#include "TestSupport.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A program of the suite, found in the bin folder.
struct Program {
  const wchar_t* file;
  const char* name;  // first word of its --version line
};

class ProgramTest : public testing::TestWithParam<Program> {};

TEST_P(ProgramTest, AnswersVersionAndHelpOnStandardOutput) {
  const std::wstring exe = zqtest::BinPath(GetParam().file);
  const auto version = zqtest::RunProgram(exe, L"--version");
  ASSERT_TRUE(version.started);
  EXPECT_EQ(version.exitCode, 0u);
  // ZQ_VERSION is a string literal joined to its neighbours; rfind at position 0 tests that the
  // output starts with, say, "ZqScan <version> (ZqSuite)".
  EXPECT_EQ(version.output.rfind(std::string(GetParam().name) + " " ZQ_VERSION " (ZqSuite)", 0), 0u) << version.output;
  const auto help = zqtest::RunProgram(exe, L"--help");
  EXPECT_EQ(help.exitCode, 0u);
  // Help is only checked for exit code 0 and a mention of --version.
  EXPECT_NE(help.output.find("--version"), std::string::npos) << help.output;
}

INSTANTIATE_TEST_SUITE_P(Suite, ProgramTest,
                         testing::Values(Program{L"ZqScan.exe", "ZqScan"}, Program{L"zqsig.exe", "zqsig"},
                                         Program{L"ZqUpdate.exe", "ZqUpdate"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Reads one entry of the US English, Unicode (0409, 04b0) string table; length counts the
// terminating null, hence length - 1, and a missing or empty entry gives an empty string.
std::wstring StringValue(const std::vector<std::uint8_t>& block, const wchar_t* name) {
  void* value = nullptr;
  UINT length = 0;
  const std::wstring query = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
  if (!::VerQueryValueW(block.data(), query.c_str(), &value, &length) || length == 0) return {};
  return std::wstring(static_cast<const wchar_t*>(value), length - 1);
}

class BinaryTest : public testing::TestWithParam<const wchar_t*> {};

TEST_P(BinaryTest, CarriesTheVersionInfoOfTheBuild) {
  const std::wstring path = zqtest::BinPath(GetParam());
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no VERSIONINFO";
  std::vector<std::uint8_t> block(size);
  ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, block.data()));
  const std::string expected = ZQ_VERSION;
  // The version string is ASCII, so widening it char by char gives the wide form to compare.
  EXPECT_EQ(StringValue(block, L"FileVersion"), std::wstring(expected.begin(), expected.end()));
  EXPECT_EQ(StringValue(block, L"ProductVersion"), std::wstring(expected.begin(), expected.end()));
  EXPECT_EQ(StringValue(block, L"ProductName"), L"ZqSuite");
  EXPECT_EQ(StringValue(block, L"OriginalFilename"), GetParam());
  EXPECT_FALSE(StringValue(block, L"FileDescription").empty());
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  // The fixed info packs major in the high and minor in the low 16 bits of the MS word, patch in
  // the high half of the LS word: version 1.2.3 gives 0x00010002 and 3.
  EXPECT_EQ(fixed->dwFileVersionMS, (DWORD{ZQ_VERSION_MAJOR} << 16) | ZQ_VERSION_MINOR);
  EXPECT_EQ(fixed->dwFileVersionLS >> 16, DWORD{ZQ_VERSION_PATCH});
}

// The same checks run on all six binaries, the three programs and the three libraries.
INSTANTIATE_TEST_SUITE_P(Suite, BinaryTest,
                         testing::Values(L"ZqScan.exe", L"WyMemScan.dll", L"ZQDataScan.dll", L"ZQolX.dll",
                                         L"ZqUpdate.exe", L"zqsig.exe"));

}  // namespace
