#pragma once

#include <string>
#include <string_view>

namespace tavrine_core {

/// Lower-cases UTF-8 text for matching against the ASCII words of the word
/// settings. Exact for every text that can match such a word: ASCII letters
/// are lowered, and so is U+212A KELVIN SIGN, the one non-ASCII character
/// whose Unicode lower case is ASCII ("k"). Every other byte is kept as it is;
/// its true lower case is never ASCII (U+0130, for instance, lowers to "i"
/// followed by U+0307), so such a text matches no word either way.
std::string lower_case(std::string_view text);

}  // namespace tavrine_core
