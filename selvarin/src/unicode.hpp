#pragma once

// The Unicode properties the configuration language needs, looked up in
// tables generated from the Unicode Character Database
// (unicode_tables_generated.hpp, made by scripts/gen_unicode_tables.py).

#include <cstddef>

namespace selvarin {

/// An inclusive range of code points.
struct CodePointRange {
  char32_t first;
  char32_t last;
};

/// General category Nd (decimal digits of every script).
bool is_decimal_digit(char32_t c) noexcept;
/// Derived property Alphabetic.
bool is_alphabetic(char32_t c) noexcept;
/// Derived property Grapheme_Extend (combining marks and the like).
bool is_grapheme_extend(char32_t c) noexcept;
/// Printable: not a control, format, surrogate, private-use, unassigned,
/// line or paragraph separator, nor a space other than U+0020.
bool is_printable(char32_t c) noexcept;

}  // namespace selvarin
