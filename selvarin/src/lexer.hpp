#pragma once

// The lexer: cuts configuration text into tokens with byte spans, one token
// per call, and the token stream that keeps every token once produced.

#include <cstddef>
#include <deque>
#include <optional>
#include <string_view>

#include "token.hpp"

namespace selvarin {

/// The lexer's whole state: the text and the end of the last token.
struct LexerState {
  std::string_view text;
  std::size_t pos = 0;
};

/// Skips blanks and the letter ł (with an "@name" after it), then returns the
/// next token and moves past it. Text that forms no token, including a byte
/// that is not UTF-8, comes back as an Error token over the bytes it covers.
/// nullopt at the end of input, also on every later call. Allocates nothing
/// and never reads outside the text.
std::optional<Token> lex_token(LexerState& state) noexcept;

/// Tokens of one text, lexed on demand and kept, so that going back to an
/// earlier token never lexes again.
class TokenStream {
 public:
  explicit TokenStream(std::string_view text) : lexer_{text, 0} {}

  /// The token at `index`, or nullptr when the text ends before it. The
  /// pointer stays valid as long as the stream.
  const Token* at(std::size_t index);

  /// The empty span at the end of the text, where end of input is reported.
  Span end_span() const noexcept { return Span{lexer_.text.size(), lexer_.text.size()}; }

 private:
  LexerState lexer_;
  std::deque<Token> tokens_;  // a deque keeps tokens in place as it grows
  bool finished_ = false;
};

}  // namespace selvarin
