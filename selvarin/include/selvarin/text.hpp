#pragma once

// Text helpers of the configuration language that other subsystems reading
// text files share.

#include <string>
#include <string_view>
#include <vector>

namespace selvarin {

/// True when the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes) noexcept;

/// The lines of a text: split at each "\n", one "\r" directly before it
/// removed; a piece after the last "\n" is a last line, kept unchanged; a
/// "\n" at the very end starts no further line; an empty text has none.
std::vector<std::string_view> split_lines(std::string_view text);

/// The shortest decimal text that reads back as `value`, never in exponent
/// form, without a point when the value is whole ("0.5", "2", "1500", "-0",
/// "inf").
std::string number_text(double value);

}  // namespace selvarin
