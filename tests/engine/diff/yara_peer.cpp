/*
 * Runs YARA rules for the differential test. YaraLibrary pairs yr_initialize with yr_finalize,
 * CompileYaraRules turns source text into owned rules, and YaraScanner scans memory with them.
 * Each match comes back through OnScanMessage to the report function that Scan holds only while it
 * runs.
 */
#include "yara_peer.h"

#include <yara.h>

namespace zqtest {
namespace {

struct CompilerDeleter {
  void operator()(YR_COMPILER* compiler) const { yr_compiler_destroy(compiler); }
};

void CollectCompilerMessage(int level, const char* fileName, int line, const YR_RULE*, const char* message,
                            void* user) {
  if (level != YARA_ERROR_LEVEL_ERROR) return;  // "may slow down scanning" and the like
  auto& error = *static_cast<std::string*>(user);
  // String sources have no file name, hence "<source>". Messages are appended to whatever `error`
  // already held.
  error +=
      (fileName ? std::string(fileName) : std::string("<source>")) + ":" + std::to_string(line) + ": " + message + "\n";
}

}  // namespace

YaraLibrary::YaraLibrary() : ok_(yr_initialize() == ERROR_SUCCESS) {}

YaraLibrary::~YaraLibrary() {
  if (ok_) yr_finalize();
}

void YaraRulesDeleter::operator()(YR_RULES* rules) const { yr_rules_destroy(rules); }

YaraRules CompileYaraRules(const std::string& source, std::string& error) {
  YR_COMPILER* raw = nullptr;
  if (yr_compiler_create(&raw) != ERROR_SUCCESS) {
    error = "yr_compiler_create failed";
    return nullptr;
  }
  std::unique_ptr<YR_COMPILER, CompilerDeleter> compiler(raw);
  // The callback is set before the source is added, so compile errors land in `error`. A nonzero
  // return from adding the source is the error count, and its messages are already collected by
  // then.
  yr_compiler_set_callback(compiler.get(), CollectCompilerMessage, &error);
  if (yr_compiler_add_string(compiler.get(), source.c_str(), nullptr) != 0) return nullptr;
  YR_RULES* rules = nullptr;
  if (yr_compiler_get_rules(compiler.get(), &rules) != ERROR_SUCCESS) {
    error += "yr_compiler_get_rules failed\n";
    return nullptr;
  }
  return YaraRules(rules);
}

YaraScanner::YaraScanner(YR_RULES* rules) {
  if (rules == nullptr || yr_scanner_create(rules, &scanner_) != ERROR_SUCCESS) {
    scanner_ = nullptr;
    return;
  }
  yr_scanner_set_flags(scanner_, 0);
  // libyara keeps `this` for the callback, so the object must stay at one address while it scans;
  // it cannot be copied.
  yr_scanner_set_callback(scanner_, &YaraScanner::OnScanMessage, this);
}

YaraScanner::~YaraScanner() {
  if (scanner_ != nullptr) yr_scanner_destroy(scanner_);
}

void YaraScanner::SetTimeout(int seconds) { yr_scanner_set_timeout(scanner_, seconds); }

bool YaraScanner::Scan(std::span<const std::uint8_t> buffer, const ReportFn& report) {
  // Cleared after the call, so no later callback can reach the caller's function.
  report_ = &report;
  const int result = yr_scanner_scan_mem(scanner_, buffer.data(), buffer.size());
  report_ = nullptr;
  return result == ERROR_SUCCESS;
}

int YaraScanner::OnScanMessage(YR_SCAN_CONTEXT*, int message, void* data, void* user) {
  auto* self = static_cast<YaraScanner*>(user);
  // Matching rules reach the report function only while Scan runs. Too-many-matches messages are
  // counted across every scan of this scanner and are never reset.
  if (message == CALLBACK_MSG_RULE_MATCHING && self->report_ != nullptr)
    (*self->report_)(static_cast<const YR_RULE*>(data)->identifier);
  else if (message == CALLBACK_MSG_TOO_MANY_MATCHES)
    ++self->tooManyMatches_;
  return CALLBACK_CONTINUE;
}

}  // namespace zqtest
