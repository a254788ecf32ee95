// EndingUpdate through the real DLL, on real folders and files. Each test
// copies WyMemScan.dll to <temp>\R\F\, so that R is the installation whose
// "Data" folder and "install\WinInit.ini" the export works on, loads the
// copy and calls the export. Only one copy is loaded at a time: the export
// finds its installation by the module name "WyMemScan.dll".
#include "UpdateTestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using EndingUpdateFn = void(__stdcall*)();

class Installation {
 public:
  explicit Installation(const wchar_t* moduleName = L"WyMemScan.dll") : temp_(L"end") {
    root_ = temp_.path() + L"R\\";
    module_ = root_ + L"F\\" + moduleName;
    EXPECT_TRUE(CopyInto(FromBuildPath(ZQ_PLUGIN_DLL), module_));
  }

  // Loads the module copy, calls its export and unloads it again.
  void CallEndingUpdate() {
    const UniqueLibrary module(::LoadLibraryW(module_.c_str()));
    ASSERT_NE(module.get(), nullptr) << ::GetLastError();
    const auto endingUpdate = GetProc<EndingUpdateFn>(module.get(), "EndingUpdate");
    EXPECT_NE(endingUpdate, nullptr);
    if (endingUpdate) endingUpdate();
  }

  // A file outside the installation that entries name.
  std::wstring File(const std::wstring& name) const { return temp_.path() + name; }
  std::wstring DataFolder() const { return root_ + L"Data"; }
  std::wstring List() const { return root_ + L"install\\WinInit.ini"; }

  void MakeData() {
    ASSERT_TRUE(MakeFolders(DataFolder() + L"\\old\\deeper"));
    ASSERT_TRUE(WriteText(DataFolder() + L"\\old\\deeper\\stale.dat", "stale"));
    ASSERT_TRUE(WriteText(DataFolder() + L"\\top.dat", "top"));
  }
  void WriteList(const std::string& text) {
    ASSERT_TRUE(MakeFolders(root_ + L"install"));
    ASSERT_TRUE(WriteText(List(), text));
  }
  void Put(const std::wstring& name, const std::string& content) { ASSERT_TRUE(WriteText(File(name), content)); }
  std::string Content(const std::wstring& name) const { return ReadText(File(name)); }
  bool Has(const std::wstring& name) const { return Exists(File(name)); }
  // The path of File(name) as narrow text for the list.
  std::string Path(const std::wstring& name) const { return Ansi(File(name)); }

 private:
  TempFolder temp_;
  std::wstring root_;
  std::wstring module_;
};

TEST(EndingUpdate, WithoutDataFolderNothingIsDone) {
  Installation install;
  install.Put(L"victim.txt", "keep");
  install.WriteList("[rename]\r\nNUL=" + install.Path(L"victim.txt") + "\r\n");
  install.CallEndingUpdate();
  EXPECT_TRUE(install.Has(L"victim.txt"));
  EXPECT_TRUE(Exists(install.List()));
}

TEST(EndingUpdate, DataFolderWithoutListIsDeletedWithItsContent) {
  Installation install;
  install.MakeData();
  install.CallEndingUpdate();
  EXPECT_FALSE(Exists(install.DataFolder()));
}

// No "rename" entries: after the pause the list goes, and nothing that
// another section names is touched.
struct ListWithoutEntries {
  const char* name;
  const char* renameSection;  // what stands before the other section
};
void PrintTo(const ListWithoutEntries& c, std::ostream* out) { *out << c.name; }

class NoRenameEntries : public testing::TestWithParam<ListWithoutEntries> {};

TEST_P(NoRenameEntries, OnlyTheListIsDeleted) {
  Installation install;
  install.MakeData();
  install.Put(L"victim.txt", "keep");
  install.WriteList(std::string(GetParam().renameSection) + "[other]\r\nNUL=" + install.Path(L"victim.txt") + "\r\n");
  install.CallEndingUpdate();
  EXPECT_FALSE(Exists(install.DataFolder()));
  EXPECT_FALSE(Exists(install.List()));
  EXPECT_TRUE(install.Has(L"victim.txt"));
}

INSTANTIATE_TEST_SUITE_P(EndingUpdate, NoRenameEntries,
                         testing::Values(ListWithoutEntries{"MissingSection", ""},
                                         ListWithoutEntries{"EmptySection", "[rename]\r\n"}),
                         [](const testing::TestParamInfo<ListWithoutEntries>& info) {
                           return std::string(info.param.name);
                         });

// One list covering the entry forms; every entry is independent of the
// others, so one walk shows them all, in order.
TEST(EndingUpdate, CarriesOutEveryEntryInOrder) {
  Installation install;
  install.MakeData();
  for (const wchar_t* doomed : {L"del1.txt", L"del2.txt", L"del3.txt"}) install.Put(doomed, "old");
  install.Put(L"src1.txt", "one");
  install.Put(L"src2.txt", "two");
  install.Put(L"src=3.txt", "three");
  install.Put(L"srcA.txt", "A");
  install.Put(L"srcB.txt", "B");
  install.Put(L"dest1.txt", "old");
  install.Put(L"locked.txt", "held");
  const std::string list =
      "[rename]\r\n"
      "  nul = " +
      install.Path(L"del1.txt") +
      "  \r\n"
      "Nul=" +
      install.Path(L"del2.txt") +
      "\r\n"
      "NUL=" +
      install.Path(L"del3.txt") + "\r\n" + install.Path(L"dest1.txt") + "=" + install.Path(L"src1.txt") +
      "\r\n"
      "an entry without an equals sign\r\n"
      "   " +
      install.Path(L"dest2.txt") + "  =  " + install.Path(L"src2.txt") + "   \r\n" + install.Path(L"dest3.txt") + "=" +
      install.Path(L"src=3.txt") + "\r\n" + install.Path(L"locked.txt") + "=" + install.Path(L"src1.txt") + "\r\n" +
      install.Path(L"after.txt") + "=" + install.Path(L"src2.txt") + "\r\n" + install.Path(L"twice.txt") + "=" +
      install.Path(L"srcA.txt") + "\r\n" + install.Path(L"twice.txt") + "=" + install.Path(L"srcB.txt") + "\r\n";
  install.WriteList(list);
  {
    // Held open without sharing write access for the whole call: every
    // attempt to copy over it fails.
    const UniqueFile held(::CreateFileW(install.File(L"locked.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, 0, nullptr));
    ASSERT_NE(held.get(), INVALID_HANDLE_VALUE);
    install.CallEndingUpdate();
  }
  EXPECT_FALSE(Exists(install.DataFolder()));
  EXPECT_FALSE(Exists(install.List()));
  for (const wchar_t* doomed : {L"del1.txt", L"del2.txt", L"del3.txt"}) EXPECT_FALSE(install.Has(doomed));
  EXPECT_EQ(install.Content(L"dest1.txt"), "one");
  EXPECT_EQ(install.Content(L"src1.txt"), "one") << "a copy leaves its source";
  EXPECT_EQ(install.Content(L"dest2.txt"), "two");
  EXPECT_EQ(install.Content(L"dest3.txt"), "three");
  EXPECT_EQ(install.Content(L"locked.txt"), "held");
  EXPECT_EQ(install.Content(L"after.txt"), "two") << "the walk goes on after a locked destination";
  EXPECT_EQ(install.Content(L"twice.txt"), "B") << "the later entry wins";
}

// About 4,000 characters of entries, far beyond the first read's buffer: the
// last entry, whose destination name is long, must be carried out whole.
TEST(EndingUpdate, LongSectionIsCarriedOutToItsLastEntryWhole) {
  Installation install;
  install.MakeData();
  install.Put(L"src.txt", "payload");
  const std::wstring padding(120, L'p');
  std::string list = "[rename]\r\n";
  std::vector<std::wstring> destinations;
  for (int i = 0; list.size() < 4000; ++i) {
    destinations.push_back(L"copy" + std::to_wstring(i) + L"-" + padding + L".txt");
    list += install.Path(destinations.back()) + "=" + install.Path(L"src.txt") + "\r\n";
  }
  install.WriteList(list);
  install.CallEndingUpdate();
  ASSERT_GT(destinations.size(), 15u);
  for (const std::wstring& destination : destinations) {
    EXPECT_EQ(install.Content(destination), "payload") << testing::PrintToString(destination);
  }
  EXPECT_FALSE(Exists(install.List()));
}

// A copy of the module under another name cannot find its installation:
// it must not guess one, so nothing at all is deleted.
TEST(EndingUpdate, UnderAnotherModuleNameNothingIsDone) {
  Installation install(L"Renamed.dll");
  install.MakeData();
  install.Put(L"victim.txt", "keep");
  install.WriteList("[rename]\r\nNUL=" + install.Path(L"victim.txt") + "\r\n");
  install.CallEndingUpdate();
  EXPECT_TRUE(Exists(install.DataFolder()));
  EXPECT_TRUE(Exists(install.List()));
  EXPECT_TRUE(install.Has(L"victim.txt"));
}

}  // namespace
