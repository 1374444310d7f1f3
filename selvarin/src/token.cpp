/*
 * Turns lexer tokens into the text shown in parse errors. token_display chooses a form by kind:
 * quoted_text escapes paths and strings, number_text lays out the floating-point payloads, and
 * kinds without a payload fall back to the fixed spellings of token_kind_display. The functions
 * share no state and each returns a new string, so a result stays valid after the lexed text
 * behind the token is gone.
 */
#include "token.hpp"

#include <array>
#include <charconv>

#include "unicode.hpp"
#include "utf8.hpp"

namespace selvarin {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

void append_unicode_escape(std::string& out, char32_t c) {
  std::array<char, 16> hex{};
  const auto [end, ec] =
      std::to_chars(hex.data(), hex.data() + hex.size(), static_cast<std::uint32_t>(c), 16);
  out += "\\u{";
  if (ec == std::errc{}) out.append(hex.data(), end);
  out += '}';
}

}  // namespace

std::string number_text(double value) {
  // Shortest round-trip digits and decimal exponent, laid out without an
  // exponent: 1e300 becomes a 1 and 300 zeros, 2.5e-3 becomes 0.0025.
  std::array<char, 64> buffer{};
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                       std::chars_format::scientific);
  if (ec != std::errc{}) return "NaN";
  const std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
  const std::size_t e = text.find('e');
  // Only non-finite values lack an 'e' here. Infinities keep the spelling "inf" or "-inf", while a
  // NaN loses its sign.
  if (e == std::string_view::npos)
    return text == "nan" || text == "-nan" ? "NaN" : std::string(text);

  std::string out;
  std::string_view mantissa = text.substr(0, e);
  if (mantissa.starts_with('-')) {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 1);
  // from_chars does not accept a leading plus, which to_chars writes for exponents that are zero
  // or more.
  if (exponent_text.starts_with('+')) exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  // The value is 0.d1d2d3... times 10^(exponent + 1).
  const long point = static_cast<long>(exponent) + 1;
  const long count = static_cast<long>(digits.size());
  // With digits "25" and exponent -3, point is -2, giving "0.", two zeros and "25". Digits "12345"
  // with exponent 3 put the point after four digits, giving 1234.5. When point reaches count,
  // zeros pad the integer and no decimal point is written, so 5.0 shows as 5.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
  return out;
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Step c = decode_utf8(text.substr(pos));
    if (!c.valid) {
      out += kReplacementCharacter;
      // Steps over one byte, not c.length, so a truncated sequence such as E2 82 shows two
      // replacement characters where utf8_lossy gives one.
      ++pos;
      continue;
    }
    const std::string_view bytes = text.substr(pos, c.length);
    pos += c.length;
    switch (c.code_point) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    if (is_grapheme_extend(c.code_point) || !is_printable(c.code_point)) {
      append_unicode_escape(out, c.code_point);
    } else {
      out += bytes;
    }
  }
  out += '"';
  return out;
}

std::string token_kind_display(TokenKind kind) {
  switch (kind) {
    case TokenKind::Error: return "<error>";
    case TokenKind::Plus: return "+";
    case TokenKind::Minus: return "-";
    case TokenKind::Comma: return ",";
    case TokenKind::Newline: return "\\n";
    case TokenKind::LParen: return "(";
    case TokenKind::RParen: return ")";
    case TokenKind::LBrace: return "{";
    case TokenKind::RBrace: return "}";
    case TokenKind::LBracket: return "[";
    case TokenKind::RBracket: return "]";
    case TokenKind::Assign: return "<-";
    case TokenKind::DotDot: return "..";
    case TokenKind::Dot: return ".";
    case TokenKind::Path: return "Path";
    case TokenKind::String: return "String";
    case TokenKind::If: return "if";
    case TokenKind::Tilde: return "~";
    case TokenKind::True: return "true";
    case TokenKind::False: return "false";
    case TokenKind::Length: return "Length";
    case TokenKind::Time: return "Time";
    case TokenKind::Float: return "Float";
    case TokenKind::Integer: return "Integer";
    case TokenKind::Identifier: return "Identifier";
  }
  return "<error>";
}

std::string token_display(const Token& token) {
  switch (token.kind) {
    case TokenKind::Path: return "Path(" + quoted_text(token.text) + ")";
    case TokenKind::String: return "String(" + quoted_text(token.text) + ")";
    // The payload is already in metres, so 50cm shows as 0.5m.
    case TokenKind::Length: return number_text(token.number) + "m";
    case TokenKind::Time: return number_text(token.number) + "s";
    case TokenKind::Float: return number_text(token.number);
    case TokenKind::Integer: return std::to_string(token.integer);
    case TokenKind::Identifier: return std::string(token.text);
    default: return token_kind_display(token.kind);
  }
}

}  // namespace selvarin
