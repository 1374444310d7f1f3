/*
 * Matches tokens one at a time and remembers why the parse could not go on. A match moves the
 * position one token ahead; a mismatch leaves it in place and hands an error to merge. Rewinding
 * does not touch the pending error, so a failure inside an abandoned attempt outlasts the
 * backtracking and finish can report it.
 */
#include "parse_cursor.hpp"

#include <algorithm>
#include <utility>

namespace selvarin {

const Token* ParseCursor::expect(TokenKind kind, ExpectedItem item) {
  const Token* token = peek();
  if (token != nullptr && token->kind == kind) {
    ++pos_;
    return token;
  }
  register_expected(item);
  return nullptr;
}

const Token* ParseCursor::expect_one_of(std::initializer_list<TokenKind> kinds) {
  const Token* token = peek();
  if (token != nullptr && std::find(kinds.begin(), kinds.end(), token->kind) != kinds.end()) {
    ++pos_;
    return token;
  }
  register_expected(ExpectedItem::something_else());
  return nullptr;
}

bool ParseCursor::expect_end() {
  if (peek() == nullptr) return true;
  register_expected(ExpectedItem::end_of_input());
  return false;
}

void ParseCursor::register_expected(ExpectedItem item) {
  PendingError error;
  error.position = pos_;
  if (const Token* token = peek()) {
    error.span = token->span;
    error.found = *token;
  } else {
    error.span = tokens_.end_span();
  }
  error.expected.push_back(item);
  merge(std::move(error));
}

void ParseCursor::register_custom(std::size_t position, Span span, std::string message) {
  PendingError error;
  error.position = position;
  error.span = span;
  // Looked up at the given index, not at pos_: a statement check reports at the statement's start
  // while the cursor already stands past it.
  if (const Token* token = tokens_.at(position)) error.found = *token;
  error.custom_message = std::move(message);
  merge(std::move(error));
}

void ParseCursor::merge(PendingError error) {
  // With an error pending at token 5, one at 7 replaces it, one at 3 is dropped and another at 5
  // reaches the loop.
  if (!pending_ || error.position > pending_->position) {
    pending_ = std::move(error);
    return;
  }
  if (error.position < pending_->position) return;
  for (const ExpectedItem& item : error.expected) {
    auto& expected = pending_->expected;
    if (std::find(expected.begin(), expected.end(), item) == expected.end()) {
      expected.push_back(item);
    }
  }
  if (!pending_->custom_message) pending_->custom_message = std::move(error.custom_message);
}

std::optional<PendingError> ParseCursor::take_pending() noexcept {
  std::optional<PendingError> taken = std::move(pending_);
  // A moved-from optional still holds a value, so without the reset a hollow error would stay
  // pending.
  pending_.reset();
  return taken;
}

ParseError ParseCursor::finish() {
  ParseError error;
  if (!pending_) return error;
  error.span = pending_->span;
  error.custom_message = pending_->custom_message;
  error.expected = pending_->expected;
  if (pending_->found) error.found = token_display(*pending_->found);
  return error;
}

}  // namespace selvarin
