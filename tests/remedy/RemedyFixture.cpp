/*
 * Helpers for the remediation tests: repeatable sample bytes, quarantine copies read back
 * unscrambled, sorted folder listings, files held open, and the CTest fixture folders read from
 * the environment. PrepareContext fills a RemedyContext that Remediate then turns into a
 * TerminationTarget for RemediateDetection, so it must run first. The three engine callbacks stand
 * in for the file scanner.
 */
#include "RemedyFixture.h"

#include "QuarantineFormat.h"
#include "QuarantineIndexFormat.h"

#include <algorithm>

namespace remedytest {

std::vector<std::uint8_t> SampleBytes(std::size_t count, unsigned seed) {
  std::vector<std::uint8_t> bytes(count);
  // A xorshift32 generator (shifts 13, 17, 5) started from a fixed constant plus `seed`; each byte
  // is the low 8 bits of the state after one step.
  std::uint32_t state = 2463534242u + seed;
  for (auto& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<std::uint8_t>(state);
  }
  return bytes;
}

std::vector<std::uint8_t> Unscrambled(const std::wstring& quarantinePath) {
  std::vector<std::uint8_t> bytes = zqtest::ReadBytes(quarantinePath);
  // Running the scramble a second time restores the original bytes; the copy tests rely on this
  // when they compare each copy byte with the original XOR the key.
  ScrambleQuarantineBytes(bytes.data(), bytes.size());
  return bytes;
}

std::vector<std::wstring> FilesIn(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found{};
  const UniqueFind search(::FindFirstFileW((folder + L"\\*").c_str(), &found));
  // A missing or unreadable folder gives an empty list.
  if (!search) return names;
  do {
    // The index beside the copies is checked by tests of its own.
    const bool index = std::wstring_view(found.cFileName) == kQuarantineIndexFileName;
    // The directory test also drops "." and "..".
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !index) names.emplace_back(found.cFileName);
  } while (::FindNextFileW(search.get(), &found));
  // Sorted, so tests can compare against fixed vectors whatever order the search returns.
  std::sort(names.begin(), names.end());
  return names;
}

UniqueFile HoldWithoutDeleteSharing(const std::wstring& path) {
  return UniqueFile(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
}

namespace {
std::wstring FolderFromEnvironment(const wchar_t* name) {
  wchar_t folder[MAX_PATH] = {};
  const DWORD length = ::GetEnvironmentVariableW(name, folder, MAX_PATH);
  // A result of 0 means the variable is unset, and MAX_PATH or more means the buffer was too
  // small; both give an empty string.
  return length > 0 && length < MAX_PATH ? std::wstring(folder, length) : std::wstring();
}
}  // namespace

std::wstring FailingIoFolder() { return FolderFromEnvironment(L"ZQ_FAILING_IO_FOLDER"); }

std::wstring ImmutableFileFolder() {
  const std::wstring failing = FailingIoFolder();
  const size_t slash = failing.rfind(L'\\');
  return slash == std::wstring::npos ? std::wstring() : failing.substr(0, slash) + L"\\immutable";
}

void PrepareContext(RemedyContext& context, const std::wstring& quarantineFolder, const std::wstring& modulePath,
                    std::uint32_t processId) {
  wchar_t folder[MAX_PATH] = {};
  ::GetSystemDirectoryW(folder, MAX_PATH);
  context.systemFolder = folder;
  ::GetWindowsDirectoryW(folder, MAX_PATH);
  context.windowsFolder = folder;
  // A trailing backslash is added because callers pass the folder without one.
  context.quarantine.folder = quarantineFolder + L"\\";
  context.modulePath = modulePath;
  context.processId = processId;
}

std::int32_t Remediate(DetectionRecord* record, RemedyContext& context, const ModuleListing& listing) {
  const TerminationTarget target{context.processId, context.modulePath, listing.Process(), context.systemFolder,
                                 context.windowsFolder};
  // The bool result becomes 1 or 0.
  return RemediateDetection(record, target, context.quarantine, context.engine) ? 1 : 0;
}

std::int32_t ZQ_STDCALL ReportEveryBuffer(ZqScannerHandle, const void*, std::uint32_t, ZqScanCallback callback,
                                          void* context) {
  // Reports one detection for every buffer it is given.
  callback(ZqReportDetection, L"Test.Remedy", context);
  return 1;
}

std::int32_t ZQ_STDCALL ReportNoBuffer(ZqScannerHandle, const void*, std::uint32_t, ZqScanCallback, void*) { return 0; }

std::int32_t ZQ_STDCALL FailEveryBuffer(ZqScannerHandle, const void*, std::uint32_t, ZqScanCallback, void*) {
  return ZqScanError;
}

DetectionRecord MakeRecord(const std::wstring& filePath) {
  DetectionRecord record;
  record.virusName = L"Test.Remedy";
  record.filePath = filePath;
  record.processId = 0;
  return record;
}

}  // namespace remedytest
