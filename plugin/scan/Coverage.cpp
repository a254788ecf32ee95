#include "scan/Coverage.h"

#include "win/UniqueHandle.h"

#include <windows.h>

#include <cstdio>

namespace {

constexpr const char* kProcessSkipNames[] = {"couldNotOpen",    "couldNotListModules", "otherBitness",
                                             "endedDuringScan", "beyondListLimit",     "outOfMemory",
                                             "noSystemFolder"};
constexpr const char* kModuleSkipNames[] = {"noModuleInformation", "readFailed",   "shortRead",
                                            "emptyImage",          "processEnded", "noMemory",
                                            "engineFailed",        "notAnImage",   "tooLarge"};
constexpr const char* kCompanionSkipNames[] = {"companionMissing",  "companionNotX64", "companionNotStarted",
                                               "companionNoAnswer", "companionBroken", "notOpened",
                                               "processGone",       "noMemory",        "stopped",
                                               "noSystemFolder"};
constexpr const char* kProcessViewNames[] = {"own", "wow64", "companion"};
static_assert(std::size(kProcessViewNames) == static_cast<std::size_t>(ProcessView::Count));
static_assert(std::size(kProcessSkipNames) == static_cast<std::size_t>(ProcessSkip::Count));
static_assert(std::size(kCompanionSkipNames) == static_cast<std::size_t>(CompanionSkip::Count));
static_assert(std::size(kModuleSkipNames) == static_cast<std::size_t>(ModuleSkip::Count));

void AppendUtf8(std::string& out, std::uint32_t codePoint) {
  if (codePoint < 0x80) {
    out.push_back(static_cast<char>(codePoint));
  } else if (codePoint < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else if (codePoint < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  }
}

void AppendEscape(std::string& out, unsigned value) {
  char escape[8];
  std::snprintf(escape, sizeof(escape), "\\u%04x", value);
  out += escape;
}

bool IsHighSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// A JSON string: UTF-16 text as UTF-8, with quotes, backslashes and control
// characters escaped. An unpaired surrogate cannot be UTF-8, so it is kept
// as its \u escape rather than replaced: the path stays exact.
std::string JsonString(std::wstring_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c == L'"' || c == L'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      AppendEscape(out, c);
    } else if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      AppendUtf8(out, 0x10000 + ((static_cast<std::uint32_t>(c) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
      AppendEscape(out, c);
    } else {
      AppendUtf8(out, c);
    }
  }
  out.push_back('"');
  return out;
}

// Members of one JSON object, written one per line at a given depth.
class JsonObject {
 public:
  JsonObject(std::string& out, int depth) : out_(out), depth_(depth) { out_ += "{"; }
  void Member(const char* name, const std::string& value) {
    out_ += first_ ? "\n" : ",\n";
    first_ = false;
    out_.append(static_cast<std::size_t>(depth_ + 1) * 2, ' ');
    out_ += "\"";
    out_ += name;
    out_ += "\": ";
    out_ += value;
  }
  void Member(const char* name, std::uint32_t value) { Member(name, std::to_string(value)); }
  void Close() {
    out_ += "\n";
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
    out_ += "}";
  }

 private:
  std::string& out_;
  int depth_;
  bool first_ = true;
};

template <typename Names, typename Counts>
std::string CountsObject(const Names& names, const Counts& counts, int depth) {
  std::string out;
  JsonObject object(out, depth);
  for (std::size_t i = 0; i < counts.size(); ++i) object.Member(names[i], counts[i]);
  object.Close();
  return out;
}

// A JSON array, one item a line at a given depth, each written by `format`.
template <typename Item, typename Format>
std::string JsonList(const std::vector<Item>& items, int depth, Format format) {
  if (items.empty()) return "[]";
  std::string out = "[";
  const std::string indent(static_cast<std::size_t>(depth + 1) * 2, ' ');
  for (std::size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "\n" : ",\n") + indent + format(items[i]);
  out += "\n" + std::string(static_cast<std::size_t>(depth) * 2, ' ') + "]";
  return out;
}

std::string UnreadList(const std::vector<UnreadModule>& modules, int depth) {
  return JsonList(modules, depth, [](const UnreadModule& module) {
    return "{\"processId\": " + std::to_string(module.processId) + ", \"path\": " + JsonString(module.path) +
           ", \"reason\": \"" + kModuleSkipNames[static_cast<std::size_t>(module.reason)] + "\"}";
  });
}

std::string ViewList(const std::vector<ProcessRead>& processes, int depth) {
  return JsonList(processes, depth, [](const ProcessRead& process) {
    return "{\"processId\": " + std::to_string(process.processId) + ", \"view\": \"" +
           kProcessViewNames[static_cast<std::size_t>(process.view)] + "\"}";
  });
}

std::string RewrittenList(const std::vector<RewrittenLoaderEntry>& entries, int depth) {
  return JsonList(entries, depth, [](const RewrittenLoaderEntry& entry) {
    return "{\"processId\": " + std::to_string(entry.processId) + ", \"loaderPath\": " + JsonString(entry.loaderPath) +
           ", \"kernelPath\": " + JsonString(entry.kernelPath) +
           ", \"loaderSize\": " + std::to_string(entry.loaderSize) +
           ", \"kernelSize\": " + std::to_string(entry.kernelSize) + "}";
  });
}

// The 64-bit processes of a 64-bit Windows and the companion that reads them.
std::string CompanionObject(const ScanCoverage& coverage, int depth) {
  std::string out;
  JsonObject object(out, depth);
  object.Member("started", coverage.companionStarted ? "true" : "false");
  object.Member("scanned", coverage.processesScannedThroughCompanion);
  object.Member("notScanned",
                CountsObject(kCompanionSkipNames, coverage.processesNotScannedThroughCompanion, depth + 1));
  object.Close();
  return out;
}

std::string ProcessesObject(const ScanCoverage& coverage, int depth) {
  std::string out;
  JsonObject object(out, depth);
  object.Member("listed", coverage.processesListed);
  object.Member("scanned", coverage.processesScanned);
  object.Member("skipped", CountsObject(kProcessSkipNames, coverage.processesSkipped, depth + 1));
  object.Member("notReachedAfterStop", coverage.processesNotReached);
  object.Member("companion", CompanionObject(coverage, depth + 1));
  object.Member("readThrough", CountsObject(kProcessViewNames, coverage.processesReadThrough, depth + 1));
  object.Member("readThroughList", ViewList(coverage.processViews, depth + 1));
  object.Close();
  return out;
}

std::string ModulesObject(const ScanCoverage& coverage, int depth) {
  std::string out;
  JsonObject object(out, depth);
  object.Member("scanned", coverage.modulesScanned);
  object.Member("notReadable", coverage.ModulesNotReadable());
  object.Member("notReadableByReason", CountsObject(kModuleSkipNames, coverage.modulesNotReadable, depth + 1));
  object.Member("notReadableList", UnreadList(coverage.unreadModules, depth + 1));
  object.Member("notReadableListComplete",
                coverage.unreadModules.size() == coverage.ModulesNotReadable() ? "true" : "false");
  object.Member("loaderDataRewritten", coverage.loaderEntriesRewritten);
  object.Member("loaderDataRewrittenList", RewrittenList(coverage.rewrittenLoaderEntries, depth + 1));
  object.Close();
  return out;
}

bool WriteWhole(HANDLE file, const std::string& text) {
  DWORD written = 0;
  return ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
}

}  // namespace

void ScanCoverage::Reset() noexcept {
  std::vector<UnreadModule> keep = std::move(unreadModules);
  keep.clear();
  *this = ScanCoverage{};
  unreadModules = std::move(keep);
}

void ScanCoverage::NoteProcessSkipped(ProcessSkip why) noexcept { ++processesSkipped[static_cast<std::size_t>(why)]; }

void ScanCoverage::NoteProcessRead(std::uint32_t processId, ProcessView view) noexcept {
  ++processesReadThrough[static_cast<std::size_t>(view)];
  try {
    processViews.push_back({processId, view});
  } catch (...) {
  }
}

void ScanCoverage::NoteModuleUnread(std::wstring_view path, std::uint32_t processId, ModuleSkip why) noexcept {
  ++modulesNotReadable[static_cast<std::size_t>(why)];
  if (unreadModules.size() >= kListedUnreadModules) return;
  try {
    unreadModules.push_back({std::wstring(path), processId, why});
  } catch (...) {
  }
}

void ScanCoverage::NoteLoaderEntryRewritten(RewrittenLoaderEntry entry) noexcept {
  ++loaderEntriesRewritten;
  if (rewrittenLoaderEntries.size() >= kListedUnreadModules) return;
  try {
    rewrittenLoaderEntries.push_back(std::move(entry));
  } catch (...) {
  }
}

std::uint32_t ScanCoverage::ModulesNotReadable() const noexcept {
  std::uint32_t total = 0;
  for (const std::uint32_t count : modulesNotReadable) total += count;
  return total;
}

std::string CoverageJson(const ScanCoverage& coverage) {
  std::string out;
  JsonObject root(out, 0);
  root.Member("engineLibraryDate",
              coverage.engineLibraryDate ? std::to_string(coverage.engineLibraryDate) : std::string("null"));
  root.Member("stopped", coverage.stopped ? "true" : "false");
  root.Member("processes", ProcessesObject(coverage, 1));
  root.Member("modules", ModulesObject(coverage, 1));
  root.Member("distinctFilesScanned", coverage.distinctFilesScanned);
  root.Close();
  out += "\n";
  return out;
}

bool WriteCoverageRecord(const std::wstring& folder, const ScanCoverage& coverage) noexcept {
  try {
    const std::string text = CoverageJson(coverage);
    if (::GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES) ::CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring path = folder + L"\\memScan.coverage.json";
    // Named after this process and thread, so that two runs writing at once
    // never share a temporary file; the later move wins whole.
    const std::wstring temporary = path + L"." + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                   std::to_wstring(::GetCurrentThreadId()) + L".tmp";
    bool written = false;
    {
      UniqueFile file(
          ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
      if (!file) return false;
      written = WriteWhole(file.get(), text);
    }
    // The move is what makes the replacement whole for readers. Nothing is
    // flushed to disk first: that costs a run tens of milliseconds on a busy
    // disk, for a record that the next run writes afresh anyway.
    if (written && ::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      return true;
    }
    ::DeleteFileW(temporary.c_str());
    return false;
  } catch (...) {
    return false;
  }
}
