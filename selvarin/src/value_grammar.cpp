// The value grammar: ranges, scalars, strings, booleans, path literals,
// references and arrays, tried as ordered alternatives.

#include <utility>

#include "grammar.hpp"

namespace selvarin {
namespace {

constexpr std::string_view kMixedRange = "Cannot create a range between an integer and a float.";

bool is_integer(const Scalar& s) {
  const auto* n = std::get_if<Number>(&s);
  return n != nullptr && n->kind == NumberKind::Integer;
}

bool is_float(const Scalar& s) {
  const auto* n = std::get_if<Number>(&s);
  return n != nullptr && n->kind == NumberKind::Float;
}

}  // namespace

std::optional<Scalar> Grammar::scalar() {
  const Token* token = cursor_.expect_one_of(
      {TokenKind::Length, TokenKind::Time, TokenKind::Float, TokenKind::Integer});
  if (token == nullptr) return std::nullopt;
  switch (token->kind) {
    case TokenKind::Length: return Scalar{United{UnitKind::Length, token->number}};
    case TokenKind::Time: return Scalar{United{UnitKind::Time, token->number}};
    case TokenKind::Float: return Scalar{Number::make_float(token->number)};
    default: return Scalar{Number::make_integer(token->integer)};
  }
}

// Alternative 1 collects its errors apart from the pending one. A range
// between an integer and a float discards them and fails the whole value
// with a custom error over both bounds (`rejected`); otherwise they are
// merged back by the pending-error rule.
std::optional<Rhs> Grammar::closed_range(std::size_t start, bool& rejected) {
  std::optional<PendingError> before = cursor_.take_pending();
  std::optional<Scalar> from = scalar();
  std::optional<Scalar> to;
  if (from && cursor_.expect(TokenKind::DotDot)) to = scalar();
  std::optional<PendingError> collected = cursor_.take_pending();
  cursor_.put_back(std::move(before));

  if (to && ((is_integer(*from) && is_float(*to)) || (is_float(*from) && is_integer(*to)))) {
    const Span span{cursor_.token_at(start).span.start,
                    cursor_.token_at(cursor_.position() - 1).span.end};
    cursor_.rewind(start);
    cursor_.register_custom(start, span, std::string(kMixedRange));
    rejected = true;
    return std::nullopt;
  }
  if (collected) cursor_.merge(std::move(*collected));
  if (!to) {
    cursor_.rewind(start);
    return std::nullopt;
  }
  return Rhs{Range{std::move(from), std::move(to)}};
}

std::optional<Rhs> Grammar::value() {
  const std::size_t start = cursor_.position();
  bool rejected = false;
  if (auto range = closed_range(start, rejected)) return range;
  if (rejected) return std::nullopt;

  if (auto from = scalar()) {  // open upper end
    if (cursor_.expect(TokenKind::DotDot)) return Rhs{Range{std::move(from), std::nullopt}};
  }
  cursor_.rewind(start);
  if (cursor_.expect(TokenKind::DotDot)) {  // open lower end
    if (auto to = scalar()) return Rhs{Range{std::nullopt, std::move(to)}};
  }
  cursor_.rewind(start);
  if (cursor_.expect(TokenKind::DotDot)) return Rhs{FullRange{}};
  if (auto plain = scalar()) return Rhs{std::move(*plain)};

  if (const Token* word =
          cursor_.expect_one_of({TokenKind::String, TokenKind::True, TokenKind::False})) {
    if (word->kind == TokenKind::String) return Rhs{Scalar{std::string(word->text)}};
    return Rhs{Scalar{word->kind == TokenKind::True}};
  }
  if (const Token* path = cursor_.expect_one_of({TokenKind::Path})) {
    return Rhs{Path{std::string(path->text)}};
  }
  if (auto ref = reference()) return ref;
  return array();
}

std::optional<Rhs> Grammar::reference() {
  auto segments = dotted_identifiers();
  if (!segments) return std::nullopt;
  return Rhs{path_to_varname(*segments)};
}

// A separator is a comma and any line breaks after it.
bool Grammar::separator() {
  if (!cursor_.expect(TokenKind::Comma)) return false;
  while (cursor_.expect(TokenKind::Newline)) {
  }
  return true;
}

std::optional<Rhs> Grammar::array() {
  const std::size_t start = cursor_.position();
  if (!open_level(TokenKind::LBracket)) return std::nullopt;
  // Items: none, or values joined by separators, with at most one separator
  // after the last value (it stays read when no value follows it).
  Array array;
  if (auto first = value()) {
    array.items.push_back(std::move(*first));
    while (separator()) {
      auto item = value();
      if (!item) break;
      array.items.push_back(std::move(*item));
    }
  }
  const bool closed = cursor_.expect(TokenKind::RBracket) != nullptr;
  close_level();
  if (!closed) {
    cursor_.rewind(start);
    return std::nullopt;
  }
  return Rhs{std::move(array)};
}

bool Grammar::open_level(TokenKind open) {
  const Token* token = cursor_.peek();
  if (token != nullptr && token->kind == open && depth_ >= kMaxNestingDepth) {
    const std::size_t at = cursor_.position();
    cursor_.register_custom(at, token->span, std::string(kNestingTooDeep));
    return false;
  }
  if (!cursor_.expect(open)) return false;
  ++depth_;
  return true;
}

}  // namespace selvarin
