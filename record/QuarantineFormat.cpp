/*
 * Adds and strips the copy number in a quarantine file name, so that stripping undoes exactly what
 * was added.
 */
#include "QuarantineFormat.h"

namespace {

// True when `name` ends in a dot followed by at least one ASCII digit.
bool EndsWithCopyNumber(std::wstring_view name) noexcept {
  std::size_t digits = 0;
  while (digits < name.size() && name[name.size() - 1 - digits] >= L'0' && name[name.size() - 1 - digits] <= L'9') {
    ++digits;
  }
  return digits > 0 && digits < name.size() && name[name.size() - 1 - digits] == L'.';
}

}  // namespace

std::wstring QuarantineCopyName(std::wstring_view originalName, std::uint32_t copyNumber) {
  std::wstring name(originalName);
  // A first copy gets no number unless the name already ends in one: log.1 with copy 1 becomes
  // log.1.1, so stripping removes only the added .1.
  if (copyNumber > 1 || EndsWithCopyNumber(originalName)) {
    name += L'.';
    name += std::to_wstring(copyNumber);
  }
  name += kQuarantineFileExtension;
  return name;
}

std::wstring_view StripQuarantineCopySuffix(std::wstring_view name) noexcept {
  if (!EndsWithCopyNumber(name)) return name;
  return name.substr(0, name.find_last_of(L'.'));
}
