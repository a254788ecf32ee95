#include "HostTestSupport.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace hosttest {

namespace {

std::wstring DemoSuiteFile(const std::wstring& relative) {
  return zqtest::BinFolder() + L"..\\demo-suite\\" + relative;
}

UniqueFile CreateInheritableFile(const std::wstring& path) {
  SECURITY_ATTRIBUTES security{sizeof(security), nullptr, TRUE};
  return UniqueFile(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &security, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
}

class JsonReader {
 public:
  explicit JsonReader(const std::string& text) : text_(text) {}

  std::optional<Json> Document() {
    auto value = Value();
    SkipBlanks();
    if (!value || at_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  void SkipBlanks() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r' || text_[at_] == '\n')) {
      ++at_;
    }
  }
  bool Take(char c) {
    SkipBlanks();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool TakeWord(const char* word) {
    const std::size_t length = std::strlen(word);
    if (text_.compare(at_, length, word) != 0) return false;
    at_ += length;
    return true;
  }

  std::optional<Json> Value() {
    SkipBlanks();
    if (at_ >= text_.size()) return std::nullopt;
    Json value;
    const char c = text_[at_];
    if (c == '{') return Object();
    if (c == '[') return Array();
    if (c == '"') {
      auto text = String();
      if (!text) return std::nullopt;
      value.kind = Json::Kind::String;
      value.string = *text;
      return value;
    }
    if (TakeWord("null")) return value;
    if (TakeWord("true") || TakeWord("false")) {
      value.kind = Json::Kind::Bool;
      value.boolean = text_[at_ - 1] == 'e' && text_[at_ - 2] == 'u';
      return value;
    }
    char* end = nullptr;
    value.number = std::strtod(text_.c_str() + at_, &end);
    if (end == text_.c_str() + at_) return std::nullopt;
    at_ = static_cast<std::size_t>(end - text_.c_str());
    value.kind = Json::Kind::Number;
    return value;
  }

  std::optional<std::string> String() {
    if (!Take('"')) return std::nullopt;
    std::string text;
    while (at_ < text_.size() && text_[at_] != '"') {
      char c = text_[at_++];
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c == '\\') {
        if (at_ >= text_.size()) return std::nullopt;
        const char escaped = text_[at_++];
        const char* from = "\"\\/bfnrt";
        const char* to = "\"\\/\b\f\n\r\t";
        if (const char* p = std::strchr(from, escaped); p != nullptr && escaped != '\0') {
          c = to[p - from];
        } else if (escaped == 'u' && at_ + 4 <= text_.size()) {
          const long code = std::strtol(text_.substr(at_, 4).c_str(), nullptr, 16);
          at_ += 4;
          if (code >= 0x80) return std::nullopt;  // the host only escapes control characters
          c = static_cast<char>(code);
        } else {
          return std::nullopt;
        }
      }
      text.push_back(c);
    }
    if (at_ >= text_.size()) return std::nullopt;
    ++at_;
    return text;
  }

  std::optional<Json> Array() {
    Json value;
    value.kind = Json::Kind::Array;
    Take('[');
    if (Take(']')) return value;
    do {
      auto element = Value();
      if (!element) return std::nullopt;
      value.array.push_back(std::move(*element));
    } while (Take(','));
    if (!Take(']')) return std::nullopt;
    return value;
  }

  std::optional<Json> Object() {
    Json value;
    value.kind = Json::Kind::Object;
    Take('{');
    if (Take('}')) return value;
    do {
      SkipBlanks();
      auto name = String();
      if (!name || !Take(':')) return std::nullopt;
      auto member = Value();
      if (!member || value.object.count(*name) != 0) return std::nullopt;
      value.object.emplace(*name, std::move(*member));
    } while (Take(','));
    if (!Take('}')) return std::nullopt;
    return value;
  }

  const std::string& text_;
  std::size_t at_ = 0;
};

}  // namespace

const Json& Json::operator[](const std::string& name) const {
  static const Json absent;
  const auto found = object.find(name);
  return found == object.end() ? absent : found->second;
}

std::optional<Json> ParseJson(const std::string& text) { return JsonReader(text).Document(); }

bool LayOutSuite(const zqtest::TempFolder& folder, const SuiteParts& parts) {
  bool ok = zqtest::CopyTo(DemoSuiteFile(L"ZqScan.exe"), folder / L"ZqScan.exe");
  if (parts.plugin) ok = ok && zqtest::CopyTo(DemoSuiteFile(L"WyMemScan.dll"), folder / L"WyMemScan.dll");
  ok = ok && zqtest::MakeFolders(folder / L"zq\\kernel");
  if (parts.engine) {
    ok = ok && zqtest::CopyTo(DemoSuiteFile(L"zq\\kernel\\ZQDataScan.dll"), folder / L"zq\\kernel\\ZQDataScan.dll");
  }
  if (parts.library) {
    ok = ok && zqtest::CopyTo(DemoSuiteFile(L"zq\\kernel\\zqdata.vlb"), folder / L"zq\\Kernel\\zqdata.vlb");
  }
  return ok;
}

HostRun RunHost(const std::wstring& suite, const std::wstring& arguments, const std::wstring& workingFolder) {
  HostRun run;
  const std::wstring outPath = suite + L"\\host.out";
  const std::wstring errPath = suite + L"\\host.err";
  {
    UniqueFile out = CreateInheritableFile(outPath);
    UniqueFile err = CreateInheritableFile(errPath);
    if (!out || !err) return run;
    const std::wstring exe = suite + L"\\ZqScan.exe";
    std::wstring commandLine = L"\"" + exe + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = out.get();
    startup.hStdError = err.get();
    PROCESS_INFORMATION info{};
    const std::wstring cwd = workingFolder.empty() ? suite : workingFolder;
    if (!::CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, cwd.c_str(), &startup,
                          &info)) {
      return run;
    }
    UniqueHandle process(info.hProcess);
    const UniqueHandle thread(info.hThread);  // not needed: closed with this scope
    run.started = true;
    // A guard against a hung host, not a synchronisation: the run ends by itself.
    if (::WaitForSingleObject(process.get(), 120000) != WAIT_OBJECT_0) ::TerminateProcess(process.get(), 99);
    ::GetExitCodeProcess(process.get(), &run.exitCode);
  }
  run.out = zqtest::ReadText(outPath);
  run.err = zqtest::ReadText(errPath);
  ::DeleteFileW(outPath.c_str());
  ::DeleteFileW(errPath.c_str());
  return run;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string Utf8(const std::wstring& text) {
  const int size = static_cast<int>(text.size());
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(std::max(length, 0)), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, bytes.data(), length, nullptr, nullptr);
  return bytes;
}

}  // namespace hosttest
