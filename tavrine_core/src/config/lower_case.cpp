/*
 * Folds text to lower case byte by byte in a single pass, so that word settings match whatever
 * case the user wrote.
 */
#include "config/lower_case.hpp"

namespace tavrine_core {

std::string lower_case(std::string_view text) {
  constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";  // U+212A in UTF-8
  std::string lowered;
  lowered.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The explicit range keeps the result independent of the locale and leaves the bytes of
    // multi-byte characters alone.
    if (c >= 'A' && c <= 'Z') {
      lowered.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (text.substr(i, kKelvinSign.size()) == kKelvinSign) {
      lowered.push_back('k');
      // Skips two bytes and the loop's increment the third: "ackermann" spelt with a Kelvin sign
      // goes from 11 bytes to 9.
      i += kKelvinSign.size() - 1;
    } else {
      lowered.push_back(c);
    }
  }
  return lowered;
}

}  // namespace tavrine_core
