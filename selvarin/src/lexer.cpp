/*
 * Cuts the text into tokens on demand: lex_token skips what separates tokens, looks up the class
 * of the next byte and hands over to the function for that class. Those functions share one
 * LexerState; each takes the token's start and leaves pos just after the token. Malformed input
 * becomes an Error token with a span, not a failure, so lexing can go on behind it.
 * TokenStream::at keeps the tokens already read, so a parser can step back without lexing again.
 */
#include "lexer.hpp"

#include <array>
#include <charconv>
#include <system_error>

#include "unicode.hpp"
#include "units.hpp"
#include "utf8.hpp"

namespace selvarin {
namespace {

enum class ByteClass : std::uint8_t {
  // Must stay the first enumerator: the table in make_byte_classes starts zero-filled, and bytes
  // it does not assign keep this class.
  Other,      // starts no token: a lexical error
  Blank,      // space, tab, carriage return, form feed
  LineBreak,  // "\n"
  Hash,
  Quote,
  Slash,
  Dot,
  Sign,
  Digit,
  NameStart,  // ASCII letter, "_", ":"
  Single,     // , ( ) { } [ ] = ~
  NonAscii,   // a multi-byte character, or a byte that is not UTF-8
};

constexpr std::array<ByteClass, 256> make_byte_classes() {
  std::array<ByteClass, 256> table{};
  for (std::size_t b = 0x80; b < 256; ++b) table[b] = ByteClass::NonAscii;
  for (const char c : std::string_view(" \t\r\f"))
    table[static_cast<unsigned char>(c)] = ByteClass::Blank;
  table['\n'] = ByteClass::LineBreak;
  table['#'] = ByteClass::Hash;
  table['"'] = ByteClass::Quote;
  table['/'] = ByteClass::Slash;
  table['.'] = ByteClass::Dot;
  table['+'] = ByteClass::Sign;
  table['-'] = ByteClass::Sign;
  for (char c = '0'; c <= '9'; ++c) table[static_cast<unsigned char>(c)] = ByteClass::Digit;
  for (char c = 'a'; c <= 'z'; ++c) table[static_cast<unsigned char>(c)] = ByteClass::NameStart;
  for (char c = 'A'; c <= 'Z'; ++c) table[static_cast<unsigned char>(c)] = ByteClass::NameStart;
  table['_'] = ByteClass::NameStart;
  table[':'] = ByteClass::NameStart;
  for (const char c : std::string_view(",(){}[]=~"))
    table[static_cast<unsigned char>(c)] = ByteClass::Single;
  return table;
}

constexpr std::array<ByteClass, 256> kByteClass = make_byte_classes();

// The letter ł, U+0142, skipped wherever a token could start.
constexpr std::string_view kLWithStroke = "\xC5\x82";

ByteClass byte_class(std::string_view text, std::size_t pos) noexcept {
  // The cast matters where char is signed: bytes from 0x80 up would otherwise become negative
  // indexes.
  return kByteClass[static_cast<unsigned char>(text[pos])];
}

bool is_ascii_letter_or_underscore(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Byte length of the decimal digit (of any script) at pos, 0 when none.
std::size_t digit_length(std::string_view text, std::size_t pos) noexcept {
  // Lets callers ask about the byte after the current one without checking the end first. A result
  // of exactly 1 means an ASCII digit, which consume_digits relies on.
  if (pos >= text.size()) return 0;
  const ByteClass cls = byte_class(text, pos);
  if (cls == ByteClass::Digit) return 1;
  if (cls != ByteClass::NonAscii) return 0;
  const Utf8Step c = decode_utf8(text.substr(pos));
  return c.valid && is_decimal_digit(c.code_point) ? c.length : 0;
}

Token make_token(TokenKind kind, std::size_t start, std::size_t end) noexcept {
  Token token;
  token.kind = kind;
  token.span = Span{start, end};
  return token;
}

// Blanks and ł may alternate in any number, so the loop runs until neither matches. Line breaks
// are not skipped, because they are tokens. Since ł also ends a name, "ałb" gives the two
// identifiers a and b.
void skip(LexerState& s) noexcept {
  const std::string_view text = s.text;
  while (s.pos < text.size()) {
    if (byte_class(text, s.pos) == ByteClass::Blank) {
      ++s.pos;
    } else if (text.substr(s.pos).starts_with(kLWithStroke)) {
      s.pos += kLWithStroke.size();
      // "ł@name" is skipped as a whole; "ł@" without a letter after it leaves the "@".
      if (s.pos + 1 < text.size() && text[s.pos] == '@' &&
          is_ascii_letter_or_underscore(text[s.pos + 1])) {
        // The name takes letters and underscores only, so in "ł@ab1" the 1 is left to start a
        // number.
        s.pos += 2;
        while (s.pos < text.size() && is_ascii_letter_or_underscore(text[s.pos])) ++s.pos;
      }
    } else {
      return;
    }
  }
}

// start may lie before pos, which lets lex_comment include its comment in the token. Only adjacent
// line breaks merge: with a blank or a carriage return between them, two Newline tokens result.
Token lex_newlines(LexerState& s, std::size_t start) noexcept {
  while (s.pos < s.text.size() && s.text[s.pos] == '\n') ++s.pos;
  return make_token(TokenKind::Newline, start, s.pos);
}

// A comment and the line breaks after it form a single Newline token: "# a\n\nb" gives one over
// bytes 0 to 5. A comment that runs to the end of the text without a line break is an Error token.
Token lex_comment(LexerState& s, std::size_t start) noexcept {
  const std::size_t line_break = s.text.find('\n', start);
  if (line_break == std::string_view::npos) {
    s.pos = s.text.size();
    return make_token(TokenKind::Error, start, s.pos);
  }
  s.pos = line_break;
  return lex_newlines(s, start);
}

// There are no escapes: a backslash is an ordinary character and the next quote closes the string,
// even on a later line. The span includes the quotes, the token's text does not.
Token lex_string(LexerState& s, std::size_t start) noexcept {
  const std::size_t close = s.text.find('"', start + 1);
  if (close == std::string_view::npos) {
    s.pos = s.text.size();
    return make_token(TokenKind::Error, start, s.pos);
  }
  s.pos = close + 1;
  Token token = make_token(TokenKind::String, start, s.pos);
  token.text = s.text.substr(start + 1, close - start - 1);
  return token;
}

// A path runs from "/" or "./" up to the first space or line break.
Token lex_path(LexerState& s, std::size_t start) noexcept {
  // Only these two bytes end a path, so tabs, commas, brackets and "#" become part of it.
  const std::size_t stop = s.text.find_first_of(" \n", start);
  s.pos = stop == std::string_view::npos ? s.text.size() : stop;
  Token token = make_token(TokenKind::Path, start, s.pos);
  token.text = s.text.substr(start, s.pos - start);
  return token;
}

// Only "./" starts a path here. "../x" gives DotDot and then the path "/x", and ".5" gives Dot and
// then the integer 5.
Token lex_dot(LexerState& s, std::size_t start) noexcept {
  const char next = start + 1 < s.text.size() ? s.text[start + 1] : '\0';
  if (next == '/') return lex_path(s, start);
  s.pos = start + (next == '.' ? 2 : 1);
  return make_token(next == '.' ? TokenKind::DotDot : TokenKind::Dot, start, s.pos);
}

Token lex_name(LexerState& s, std::size_t start) noexcept {
  const std::string_view text = s.text;
  s.pos = start + 1;
  while (s.pos < text.size()) {
    const ByteClass cls = byte_class(text, s.pos);
    if (cls == ByteClass::NameStart || cls == ByteClass::Digit) {
      ++s.pos;
    } else if (const std::size_t length = digit_length(text, s.pos); length > 0) {
      s.pos += length;
    } else {
      break;
    }
  }
  const std::string_view name = text.substr(start, s.pos - start);
  TokenKind kind = TokenKind::Identifier;
  // The comparison is with the whole name, so "iffy" stays an identifier.
  if (name == "true") kind = TokenKind::True;
  if (name == "false") kind = TokenKind::False;
  if (name == "if") kind = TokenKind::If;
  Token token = make_token(kind, start, s.pos);
  if (kind == TokenKind::Identifier) token.text = name;
  return token;
}

// Consumes a run of digits of any script; false when one is not ASCII.
bool consume_digits(LexerState& s, bool ascii_so_far) noexcept {
  while (const std::size_t length = digit_length(s.text, s.pos)) {
    // Digits of other scripts are still consumed, so the token covers the whole run, and the
    // caller decides what a mixed run means.
    ascii_so_far = ascii_so_far && length == 1;
    s.pos += length;
  }
  return ascii_so_far;
}

// Reads an optional sign, digits, an optional fraction and an optional unit, in that order. The
// caller has made sure that a digit follows the sign, or stands at start when there is none.
Token lex_number(LexerState& s, std::size_t start) noexcept {
  const std::string_view text = s.text;
  s.pos = start;
  if (byte_class(text, s.pos) == ByteClass::Sign) ++s.pos;
  bool ascii = consume_digits(s, true);
  bool has_point = false;
  // The point belongs to the number only when a digit follows. That leaves ranges intact: "1..5"
  // gives 1, DotDot and 5.
  if (s.pos < text.size() && text[s.pos] == '.' && digit_length(text, s.pos + 1) > 0) {
    has_point = true;
    ++s.pos;
    ascii = consume_digits(s, ascii);
  }

  // Units come before the ASCII check, so for a literal with a unit the factor functions alone
  // decide whether its digits are accepted. They receive the sign, the digits and the suffix
  // together.
  if (const auto suffix = match_unit_suffix(text.substr(s.pos))) {
    s.pos += suffix->length;
    const std::string_view literal = text.substr(start, s.pos - start);
    const bool is_time = suffix->kind == UnitKind::Time;
    const auto value = is_time ? time_unit_factor(literal) : length_unit_factor(literal);
    if (!value) return make_token(TokenKind::Error, start, s.pos);
    Token token = make_token(is_time ? TokenKind::Time : TokenKind::Length, start, s.pos);
    token.number = *value;
    return token;
  }

  const std::string_view number = text.substr(start, s.pos - start);
  if (!ascii) return make_token(TokenKind::Error, start, s.pos);
  if (has_point) {
    const auto value = parse_decimal(number);
    if (!value) return make_token(TokenKind::Error, start, s.pos);
    Token token = make_token(TokenKind::Float, start, s.pos);
    token.number = *value;
    return token;
  }
  // from_chars takes a leading "-" but not a "+".
  const std::string_view digits = number.starts_with('+') ? number.substr(1) : number;
  std::int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Covers values outside 64 bits: 9223372036854775808 is an Error token, while
  // -9223372036854775808 still fits.
  if (ec != std::errc{} || ptr != digits.data() + digits.size()) {
    return make_token(TokenKind::Error, start, s.pos);
  }
  Token token = make_token(TokenKind::Integer, start, s.pos);
  token.integer = value;
  return token;
}

// Expects a byte of class Single. The default stands for "~", so a character added to that class
// without a case here would also come out as Tilde.
TokenKind single_kind(char c) noexcept {
  switch (c) {
    case ',': return TokenKind::Comma;
    case '(': return TokenKind::LParen;
    case ')': return TokenKind::RParen;
    case '{': return TokenKind::LBrace;
    case '}': return TokenKind::RBrace;
    case '[': return TokenKind::LBracket;
    case ']': return TokenKind::RBracket;
    case '=': return TokenKind::Assign;
    default: return TokenKind::Tilde;
  }
}

}  // namespace

// Returns nullopt only at the end of the text. Otherwise pos moves on by at least one byte, which
// is what lets the loop in TokenStream::at finish.
std::optional<Token> lex_token(LexerState& s) noexcept {
  if (s.pos > s.text.size()) s.pos = s.text.size();
  skip(s);
  if (s.pos >= s.text.size()) return std::nullopt;

  const std::size_t start = s.pos;
  const char c = s.text[start];
  switch (byte_class(s.text, start)) {
    case ByteClass::LineBreak: return lex_newlines(s, start);
    case ByteClass::Hash: return lex_comment(s, start);
    case ByteClass::Quote: return lex_string(s, start);
    case ByteClass::Slash: return lex_path(s, start);
    case ByteClass::Dot: return lex_dot(s, start);
    case ByteClass::Digit: return lex_number(s, start);
    case ByteClass::NameStart: return lex_name(s, start);
    case ByteClass::Single: s.pos = start + 1; return make_token(single_kind(c), start, s.pos);
    case ByteClass::Sign:
      // A sign directly before a digit belongs to the number, whatever came before it: "a-5" gives
      // the identifier a and the integer -5, while "a - 5" has a Minus token between.
      if (digit_length(s.text, start + 1) > 0) return lex_number(s, start);
      s.pos = start + 1;
      return make_token(c == '+' ? TokenKind::Plus : TokenKind::Minus, start, s.pos);
    case ByteClass::NonAscii: {
      if (digit_length(s.text, start) > 0) return lex_number(s, start);
      // Any other character is an error over all its bytes; a byte that is
      // not UTF-8 is an error of one byte.
      const Utf8Step c = decode_utf8(s.text.substr(start));
      s.pos = start + (c.valid ? c.length : 1);
      return make_token(TokenKind::Error, start, s.pos);
    }
    case ByteClass::Blank:  // skipped above
    case ByteClass::Other: break;
  }
  s.pos = start + 1;
  return make_token(TokenKind::Error, start, s.pos);
}

// Lexes just far enough to reach index and returns null when the text has fewer tokens. finished_
// records the end, so later calls past it do not run the lexer again.
const Token* TokenStream::at(std::size_t index) {
  while (tokens_.size() <= index && !finished_) {
    if (auto token = lex_token(lexer_)) {
      tokens_.push_back(*token);
    } else {
      finished_ = true;
    }
  }
  return index < tokens_.size() ? &tokens_[index] : nullptr;
}

}  // namespace selvarin
