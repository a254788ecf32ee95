/*
 * Wraps NarrowFromWide, keeping only its text and passing on its empty result.
 */
#include "common/WideText.h"

#include "record/TextConversion.h"

std::optional<std::string> ToCodePage(std::wstring_view text, UINT codePage) {
  std::optional<NarrowText> narrow = NarrowFromWide(text, codePage);
  if (!narrow) return std::nullopt;
  return std::move(narrow->text);
}
