// libyara as a peer engine: owners for the library, compiled rules and a
// scanner, reporting matching rule names like our engine reports signatures.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct YR_RULES;
struct YR_SCAN_CONTEXT;

namespace zqtest {

// yr_initialize() for the owner's lifetime.
class YaraLibrary {
 public:
  YaraLibrary();
  ~YaraLibrary();
  YaraLibrary(const YaraLibrary&) = delete;
  YaraLibrary& operator=(const YaraLibrary&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

struct YaraRulesDeleter {
  void operator()(YR_RULES* rules) const;
};
using YaraRules = std::unique_ptr<YR_RULES, YaraRulesDeleter>;

// Compiles YARA source; null and the compiler's messages in `error` on failure.
YaraRules CompileYaraRules(const std::string& source, std::string& error);

class YaraScanner {
 public:
  using ReportFn = std::function<void(std::string_view ruleName)>;

  // Scans with default flags (no fast mode): each matching rule is reported
  // once per buffer, as our engine reports each signature once.
  explicit YaraScanner(YR_RULES* rules);
  ~YaraScanner();
  YaraScanner(const YaraScanner&) = delete;
  YaraScanner& operator=(const YaraScanner&) = delete;
  bool ok() const { return scanner_ != nullptr; }

  // A scan that takes longer than this fails (libyara's own timeout).
  void SetTimeout(int seconds);
  // Returns false when libyara reports an error for the scan.
  bool Scan(std::span<const std::uint8_t> buffer, const ReportFn& report);
  // Strings that hit libyara's per-string match cap during the last scans;
  // their `at`/`in` conditions could then be judged on incomplete data.
  std::size_t tooManyMatches() const { return tooManyMatches_; }

 private:
  static int OnScanMessage(YR_SCAN_CONTEXT* context, int message, void* data, void* user);
  YR_SCAN_CONTEXT* scanner_ = nullptr;  // libyara's YR_SCANNER is this type
  const ReportFn* report_ = nullptr;
  std::size_t tooManyMatches_ = 0;
};

}  // namespace zqtest
