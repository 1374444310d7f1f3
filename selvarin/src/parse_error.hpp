#pragma once

// The grammar's error value: a span and a reason, either a custom message or
// the expected items with what was found. The compile pipeline only hands it
// to report_parse_error.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "token.hpp"

namespace selvarin {

/// One item the grammar expected: a token kind, "something else" or
/// "end of input".
struct ExpectedItem {
  enum class Kind : std::uint8_t { Token, SomethingElse, EndOfInput };
  Kind kind = Kind::SomethingElse;
  TokenKind token = TokenKind::Error;  ///< meaningful for Kind::Token

  static ExpectedItem of(TokenKind token) { return ExpectedItem{Kind::Token, token}; }
  static ExpectedItem something_else() {
    return ExpectedItem{Kind::SomethingElse, TokenKind::Error};
  }
  static ExpectedItem end_of_input() { return ExpectedItem{Kind::EndOfInput, TokenKind::Error}; }
  friend bool operator==(const ExpectedItem&, const ExpectedItem&) = default;
};

struct ParseError {
  Span span;  ///< byte offsets into the parsed text; empty at its end for end of input
  /// Set for an error raised by a grammar check; `expected` and `found` are
  /// then not shown.
  std::optional<std::string> custom_message;
  std::vector<ExpectedItem> expected;  ///< in registration order, no item twice
  /// token_display of the token found; nullopt when the input had ended.
  std::optional<std::string> found;
};

/// The error text: the custom message, or "found 'X' expected A, B, or C"
/// ("found end of input" when the input had ended).
std::string parse_error_text(const ParseError& error);

}  // namespace selvarin
