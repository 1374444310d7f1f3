#include "unicode.hpp"

#include <algorithm>
#include <iterator>

#include "unicode_tables_generated.hpp"

namespace selvarin {
namespace {

template <std::size_t N>
bool in_table(const CodePointRange (&table)[N], char32_t c) noexcept {
  // First range whose end is not below c; c lies in it when its start is not above c.
  const CodePointRange* it = std::lower_bound(
      std::begin(table), std::end(table), c,
      [](const CodePointRange& range, char32_t value) { return range.last < value; });
  return it != std::end(table) && it->first <= c;
}

}  // namespace

bool is_decimal_digit(char32_t c) noexcept {
  if (c < 0x80) return c >= U'0' && c <= U'9';
  return in_table(unicode_tables::kDecimalDigit, c);
}

bool is_alphabetic(char32_t c) noexcept { return in_table(unicode_tables::kAlphabetic, c); }

bool is_grapheme_extend(char32_t c) noexcept {
  return in_table(unicode_tables::kGraphemeExtend, c);
}

bool is_printable(char32_t c) noexcept { return !in_table(unicode_tables::kNotPrintable, c); }

}  // namespace selvarin
