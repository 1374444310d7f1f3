#pragma once

// Position in the token stream and the pending error of one parse.
//
// The pending-error rule: a parse holds at most one pending error. A newly
// registered error at a later token replaces it, one at an earlier token is
// dropped, and one at the same token is merged into it: its expected items
// are appended (no item twice), a custom message prevails over expected items
// (of two, the one pending first), and the merged error keeps the span and
// the found token of the error that was pending. Errors registered by
// attempts that fail inside rules that succeed stay pending too; when the
// parse fails, the pending error is the one reported.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lexer.hpp"
#include "parse_error.hpp"

namespace selvarin {

/// An error registered during the parse. `position` is a token index; end of
/// input is the index after the last token.
struct PendingError {
  std::size_t position = 0;
  Span span;
  std::optional<Token> found;  ///< nullopt at end of input
  std::optional<std::string> custom_message;
  std::vector<ExpectedItem> expected;
};

class ParseCursor {
 public:
  /// Reads `tokens`, which must outlive the cursor.
  explicit ParseCursor(TokenStream& tokens) : tokens_(tokens) {}

  std::size_t position() const noexcept { return pos_; }
  /// Goes back (or forward) to a token index read before.
  void rewind(std::size_t position) noexcept { pos_ = position; }

  /// The token at the position, nullptr at end of input.
  const Token* peek() { return tokens_.at(pos_); }
  /// The token at an index already read or peeked.
  const Token& token_at(std::size_t index) { return *tokens_.at(index); }

  /// Consumes the current token when it has `kind`; otherwise registers
  /// `item` as expected here and returns nullptr.
  const Token* expect(TokenKind kind, ExpectedItem item);
  const Token* expect(TokenKind kind) { return expect(kind, ExpectedItem::of(kind)); }

  /// Consumes the current token when its kind is one of `kinds`; otherwise
  /// registers "something else" as expected here and returns nullptr.
  const Token* expect_one_of(std::initializer_list<TokenKind> kinds);

  /// True at end of input; otherwise registers "end of input" as expected.
  bool expect_end();

  /// Registers an error with a custom message at a token index.
  void register_custom(std::size_t position, Span span, std::string message);

  /// Merges an error into the pending one by the pending-error rule.
  void merge(PendingError error);

  /// Takes the pending error out, leaving none (to collect a rule's errors
  /// apart from it); put_back restores a saved one.
  std::optional<PendingError> take_pending() noexcept;
  void put_back(std::optional<PendingError> pending) noexcept { pending_ = std::move(pending); }
  const std::optional<PendingError>& pending() const noexcept { return pending_; }

  /// The pending error as reported: found token shown, positions dropped.
  ParseError finish();

 private:
  void register_expected(ExpectedItem item);

  TokenStream& tokens_;
  std::size_t pos_ = 0;
  std::optional<PendingError> pending_;
};

}  // namespace selvarin
