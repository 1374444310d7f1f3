#pragma once

// Small text helpers: UTF-8 checks for file contents and paths shown in
// messages, line splitting and trimming for line windows and annotations.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "selvarin/text.hpp"

namespace selvarin {

/// One step of strict UTF-8 decoding at the start of `bytes` (non-empty).
/// When `valid`, `length` bytes encode `code_point`; otherwise `length` is the
/// size of the longest prefix that could have begun a valid sequence (at
/// least 1), the unit that one replacement character stands for.
struct Utf8Step {
  bool valid = false;
  std::size_t length = 1;
  char32_t code_point = 0;
};
Utf8Step decode_utf8(std::string_view bytes) noexcept;

/// The text with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

/// The text without leading and trailing Unicode white space; ill-formed
/// bytes are never trimmed.
std::string_view trim_unicode_space(std::string_view text) noexcept;

}  // namespace selvarin
