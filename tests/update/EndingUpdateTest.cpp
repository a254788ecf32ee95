// EndingUpdate through the real DLL, on real folders and files. Each test
// copies WyMemScan.dll to <temp>\R\F\, so that R is the installation whose
// "Data" folder and "install\WinInit.ini" the export works on, loads the
// copy and calls the export. Only one copy is loaded at a time: the export
// finds its installation by the module name "WyMemScan.dll".
#include "UpdateTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

  // A file inside the installation that entries name, and one outside it.
  std::wstring File(const std::wstring& name) const { return root_ + name; }
  std::wstring Outside(const std::wstring& name) const { return temp_.path() + name; }
  const std::wstring& Root() const { return root_; }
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
  // The entries left in the list (section "rename"), as written there.
  std::vector<std::string> ListedEntries() const {
    std::vector<std::string> entries;
    if (!Exists(List())) return entries;
    wchar_t section[4096] = {};
    const DWORD length = ::GetPrivateProfileSectionW(L"rename", section, 4096, List().c_str());
    for (const wchar_t* entry = section; entry < section + length && *entry; entry += wcslen(entry) + 1) {
      entries.push_back(Ansi(entry));
    }
    return entries;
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
  for (const wchar_t* doomed : {L"del1.txt", L"del2.txt", L"del3.txt"}) EXPECT_FALSE(install.Has(doomed));
  EXPECT_EQ(install.Content(L"dest1.txt"), "one");
  EXPECT_EQ(install.Content(L"src1.txt"), "one") << "a copy leaves its source";
  EXPECT_EQ(install.Content(L"dest2.txt"), "two");
  EXPECT_EQ(install.Content(L"dest3.txt"), "three");
  EXPECT_EQ(install.Content(L"locked.txt"), "held");
  EXPECT_EQ(install.Content(L"after.txt"), "two") << "the walk goes on after a locked destination";
  EXPECT_EQ(install.Content(L"twice.txt"), "B") << "the later entry wins";
  EXPECT_EQ(install.ListedEntries(),
            std::vector<std::string>{install.Path(L"locked.txt") + "=" + install.Path(L"src1.txt")})
      << "only the entry that failed stays, for the next call";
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

// The list may only touch the installation: entries that name a file outside
// it, as what is deleted, copied over or copied from, are passed over; the
// entries around them are carried out. Relative entries are taken from the
// installation root, not from the caller's current folder.
TEST(EndingUpdate, EntriesEscapingTheInstallationAreNotCarriedOutTheOthersAre) {
  Installation install;
  install.MakeData();
  const std::vector<std::wstring> outsideKept = {L"abs.txt", L"dotdot.txt", L"deep.txt", L"over.txt"};
  for (const auto& name : outsideKept) ASSERT_TRUE(WriteText(install.Outside(name), "outside"));
  ASSERT_TRUE(WriteText(install.Outside(L"secret.txt"), "secret"));
  ASSERT_TRUE(MakeFolders(install.Outside(L"caller")));
  ASSERT_TRUE(WriteText(install.Outside(L"caller\\beside.txt"), "caller's"));
  ASSERT_TRUE(MakeFolders(install.File(L"sub")));
  ASSERT_TRUE(MakeFolders(install.File(L"Long Folder Name")));
  for (const wchar_t* name : {L"in1.txt", L"in2.txt", L"beside.txt", L"sub\\in3.txt"}) install.Put(name, "inside");
  install.Put(L"src.txt", "new");
  wchar_t shortForm[MAX_PATH] = {};
  ASSERT_GT(::GetShortPathNameW(install.File(L"Long Folder Name").c_str(), shortForm, MAX_PATH), 0u);
  std::wstring upperRoot = install.Root();
  for (wchar_t& c : upperRoot) c = static_cast<wchar_t>(::towupper(c));

  const std::string root = Ansi(install.Root());
  const std::vector<std::string> entries = {
      // Outside: absolute, climbing out by "..", copying over or from a file outside.
      "NUL=" + Ansi(install.Outside(L"abs.txt")),
      "NUL=..\\dotdot.txt",
      "NUL=sub\\..\\..\\deep.txt",
      Ansi(install.Outside(L"over.txt")) + "=" + root + "src.txt",
      root + "stolen.txt=" + Ansi(install.Outside(L"secret.txt")),
      "stolen2.txt=..\\secret.txt",
      // Inside: relative (from the root, not the current folder), absolute
      // with a ".." that stays inside, ".", other letter case, a short name.
      "NUL=beside.txt",
      "NUL=in1.txt",
      "NUL=" + root + "sub\\..\\in2.txt",
      "NUL=sub\\.\\in3.txt",
      Ansi(upperRoot) + "UPPER.txt=src.txt",
      Ansi(shortForm) + "\\short.txt=src.txt",
  };
  std::string list = "[rename]\r\n";
  for (const std::string& entry : entries) list += entry + "\r\n";
  install.WriteList(list);
  const std::wstring callerFolder = install.Outside(L"caller");
  wchar_t previous[MAX_PATH] = {};
  ::GetCurrentDirectoryW(MAX_PATH, previous);
  ASSERT_TRUE(::SetCurrentDirectoryW(callerFolder.c_str()));
  install.CallEndingUpdate();
  ::SetCurrentDirectoryW(previous);

  for (const auto& name : outsideKept) EXPECT_EQ(ReadText(install.Outside(name)), "outside") << Ansi(name);
  EXPECT_FALSE(install.Has(L"stolen.txt"));
  EXPECT_FALSE(install.Has(L"stolen2.txt"));
  EXPECT_EQ(ReadText(install.Outside(L"caller\\beside.txt")), "caller's");
  for (const wchar_t* name : {L"in1.txt", L"in2.txt", L"beside.txt", L"sub\\in3.txt"}) {
    EXPECT_FALSE(install.Has(name)) << Ansi(name);
  }
  EXPECT_EQ(install.Content(L"UPPER.txt"), "new");
  EXPECT_EQ(install.Content(L"Long Folder Name\\short.txt"), "new");
  EXPECT_EQ(install.ListedEntries(), std::vector<std::string>(entries.begin(), entries.begin() + 6))
      << "the refused entries stay in the list, the others leave it";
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
