/*
 * Decodes UTF-8 strictly and builds validation, lossy copying and trimming on that single step.
 * Callers must pass decode_utf8 at least one byte, and the length it returns is never zero, so
 * loops that advance by it always finish. Trimming and line splitting return views into the
 * caller's text, which must outlive them.
 */
#include "utf8.hpp"

namespace selvarin {
namespace {

bool in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Start of the last well-formed character of `text` (non-empty), if the text
// ends in one.
bool last_char(std::string_view text, std::size_t& start, char32_t& code_point) {
  // No UTF-8 character is longer than four bytes, so a lead byte further back cannot belong to the
  // last one.
  const std::size_t lowest = text.size() >= 4 ? text.size() - 4 : 0;
  for (std::size_t i = text.size(); i-- > lowest;) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) == 0x80) continue;
    const Utf8Step step = decode_utf8(text.substr(i));
    // Rejects a stray tail: for 'a' followed by byte 80, the character found ends before the text
    // does, so trimming stops there.
    if (!step.valid || i + step.length != text.size()) return false;
    start = i;
    code_point = step.code_point;
    return true;
  }
  return false;
}

}  // namespace

Utf8Step decode_utf8(std::string_view bytes) noexcept {
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  if (b0 < 0x80) return {true, 1, b0};
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  char32_t cp = 0;
  if (in(b0, 0xC2, 0xDF)) {
    need = 1;
    cp = b0 & 0x1Fu;
  } else if (in(b0, 0xE0, 0xEF)) {
    need = 2;
    cp = b0 & 0x0Fu;
    // E0 followed by less than A0, like F0 followed by less than 90, would be an overlong form of
    // a shorter encoding.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (in(b0, 0xF0, 0xF4)) {
    need = 3;
    cp = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {false, 1, 0};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (k >= bytes.size()) return {false, k, 0};
    const auto b = static_cast<unsigned char>(bytes[k]);
    // Here k equals the number of bytes accepted so far, so E2 82 41 fails with length 2 and the
    // 41 is decoded afresh as a character.
    if (k == 1 ? !in(b, lo, hi) : !in(b, 0x80, 0xBF)) return {false, k, 0};
    cp = (cp << 6) | (b & 0x3Fu);
  }
  return {true, need + 1, cp};
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const Utf8Step step = decode_utf8(bytes);
    if (!step.valid) return false;
    bytes.remove_prefix(step.length);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Utf8Step step = decode_utf8(bytes);
    if (step.valid) {
      out.append(bytes.substr(0, step.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    bytes.remove_prefix(step.length);
  }
  return out;
}

std::string_view trim_unicode_space(std::string_view text) noexcept {
  while (!text.empty()) {
    const Utf8Step step = decode_utf8(text);
    if (!step.valid || !is_unicode_space(step.code_point)) break;
    text.remove_prefix(step.length);
  }
  std::size_t start = 0;
  char32_t cp = 0;
  while (!text.empty() && last_char(text, start, cp) && is_unicode_space(cp)) {
    text = text.substr(0, start);
  }
  return text;
}

// A final newline adds no empty line, and empty text gives no lines. "a\r\n\nb\r" gives "a", ""
// and "b\r": a carriage return is dropped only before a newline.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end == std::string_view::npos) {
      text = {};
    } else {
      text.remove_prefix(end + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    lines.push_back(line);
  }
  return lines;
}

}  // namespace selvarin
