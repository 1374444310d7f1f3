#pragma once

// Tokens of the configuration language and the way a token is shown inside
// parse error texts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "selvarin/text.hpp"

namespace selvarin {

/// Token kinds, in their fixed order.
enum class TokenKind : std::uint8_t {
  Error,
  Plus,
  Minus,
  Comma,
  Newline,
  LParen,
  RParen,
  LBrace,
  RBrace,
  LBracket,
  RBracket,
  Assign,
  DotDot,
  Dot,
  Path,
  String,
  If,
  Tilde,
  True,
  False,
  Length,
  Time,
  Float,
  Integer,
  Identifier,
};

/// Byte offsets [start, end) into the text that was lexed.
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

/// One token with its span. The payload field that matters depends on the
/// kind: `text` for Path (the whole token), String (between the quotes) and
/// Identifier, a view into the lexed text that lives no longer than it;
/// `number` for Length (metres), Time (seconds) and Float; `integer` for
/// Integer.
struct Token {
  TokenKind kind = TokenKind::Error;
  Span span;
  std::string_view text;
  double number = 0.0;
  std::int64_t integer = 0;
};

/// The text that stands for a token inside an error text: "<-" for Assign,
/// a backslash and n for Newline, Path("...") and String("...") with their
/// text quoted, numbers as number text (Length with "m", Time with "s").
std::string token_display(const Token& token);

/// token_display of a token of this kind without payload (the punctuation
/// that the grammar names as expected items).
std::string token_kind_display(TokenKind kind);

/// The text between double quotation marks, with a backslash before '"' and
/// the backslash; \n, \r, \t and \0 for those characters; \u{hex} for
/// combining marks and other non-printable characters. A byte that is not
/// UTF-8 shows as the replacement character U+FFFD.
std::string quoted_text(std::string_view text);

}  // namespace selvarin
