// The statement grammar: include lines, assignments and namespace blocks,
// with the line structure and the statement checks.

#include <utility>

#include "grammar.hpp"

namespace selvarin {
namespace {

constexpr std::string_view kMismatchedCount =
    "Mismatched number of variables and values in assignment.";
constexpr std::string_view kMultiplePathBlock =
    "Namespace blocks cannot be defined for multiple paths at once.";

}  // namespace

std::variant<Statement, std::string_view> assignment_action(
    std::vector<std::vector<std::string>> targets, std::optional<std::vector<Rhs>> values,
    std::optional<std::vector<Statement>> body) {
  if (values) {
    if (values->size() >= 2 && values->size() != targets.size()) return kMismatchedCount;
    return Statement{Assign{paths_to_varnames(targets), std::move(*values)}};
  }
  if (targets.size() >= 2) return kMultiplePathBlock;
  return Statement{
      Namespace{std::move(targets.front()), body ? std::move(*body) : std::vector<Statement>{}}};
}

std::optional<std::vector<Statement>> Grammar::parse_file() {
  newlines();
  std::vector<Statement> out = statements();
  if (!cursor_.expect_end()) return std::nullopt;
  return out;
}

void Grammar::newlines() {
  while (cursor_.expect(TokenKind::Newline)) {
  }
}

// statement*: stops at the first statement that fails and gives back what it read.
std::vector<Statement> Grammar::statements() {
  std::vector<Statement> out;
  for (;;) {
    const std::size_t start = cursor_.position();
    std::optional<Statement> next = statement();
    if (!next) {
      cursor_.rewind(start);
      return out;
    }
    out.push_back(std::move(*next));
  }
}

std::optional<Statement> Grammar::statement() {
  const std::size_t start = cursor_.position();
  if (auto include = include_line()) {
    newlines();
    return include;
  }
  cursor_.rewind(start);

  // The pending error as the failed include attempt left it: a rejected
  // statement discards everything registered after this point.
  std::optional<PendingError> before_targets = cursor_.pending();
  auto targets = target_list();
  if (!targets) return std::nullopt;
  const std::size_t after_targets = cursor_.position();
  std::optional<std::vector<Rhs>> values = assignment_values();
  std::optional<std::vector<Statement>> body;
  if (!values) {
    cursor_.rewind(after_targets);
    body = block();
    if (!body) {
      cursor_.rewind(start);
      return std::nullopt;
    }
  }

  std::variant<Statement, std::string_view> checked =
      assignment_action(std::move(*targets), std::move(values), std::move(body));
  if (const auto* rejection = std::get_if<std::string_view>(&checked)) {
    cursor_.put_back(std::move(before_targets));
    cursor_.register_custom(start, cursor_.token_at(start).span, std::string(*rejection));
    cursor_.rewind(start);
    return std::nullopt;
  }
  newlines();
  return std::get<Statement>(std::move(checked));
}

std::optional<Statement> Grammar::include_line() {
  if (!cursor_.expect(TokenKind::Assign)) return std::nullopt;
  const Token* path = cursor_.expect_one_of({TokenKind::Path});
  if (path == nullptr || !line_end()) return std::nullopt;
  return Statement{Include{std::string(path->text)}};
}

std::optional<std::vector<std::vector<std::string>>> Grammar::target_list() {
  auto first = dotted_identifiers();
  if (!first) return std::nullopt;
  // Not a braced list: its elements would be copied, not moved.
  std::vector<std::vector<std::string>> paths;
  paths.push_back(std::move(*first));
  comma_separated_more(paths, &Grammar::dotted_identifiers);
  return paths;
}

// A target path or a reference: identifiers joined by dots, with no dot
// before the first or after the last (a dot without an identifier after it
// is given back).
std::optional<std::vector<std::string>> Grammar::dotted_identifiers() {
  const Token* first = cursor_.expect_one_of({TokenKind::Identifier});
  if (first == nullptr) return std::nullopt;
  std::vector<std::string> segments{std::string(first->text)};
  for (;;) {
    const std::size_t before_dot = cursor_.position();
    if (!cursor_.expect(TokenKind::Dot)) break;
    const Token* next = cursor_.expect_one_of({TokenKind::Identifier});
    if (next == nullptr) {
      cursor_.rewind(before_dot);
      break;
    }
    segments.emplace_back(next->text);
  }
  return segments;
}

std::optional<std::vector<Rhs>> Grammar::assignment_values() {
  const std::size_t start = cursor_.position();
  if (!cursor_.expect(TokenKind::Assign, ExpectedItem::something_else())) return std::nullopt;
  auto first = value();
  if (!first) {
    cursor_.rewind(start);
    return std::nullopt;
  }
  // Not a braced list: its elements would be copied, not moved.
  std::vector<Rhs> values;
  values.push_back(std::move(*first));
  comma_separated_more(values, &Grammar::value);
  if (!line_end()) {
    cursor_.rewind(start);
    return std::nullopt;
  }
  return values;
}

// One or more line breaks, or else the end of input (nothing read).
bool Grammar::line_end() {
  if (cursor_.expect(TokenKind::Newline)) {
    newlines();
    return true;
  }
  return cursor_.expect_end();
}

std::optional<std::vector<Statement>> Grammar::block() {
  const std::size_t start = cursor_.position();
  if (!open_level(TokenKind::LBrace)) return std::nullopt;
  newlines();
  std::vector<Statement> body = statements();
  const bool closed = cursor_.expect(TokenKind::RBrace) != nullptr;
  close_level();
  if (!closed) {
    cursor_.rewind(start);
    return std::nullopt;
  }
  return body;
}

}  // namespace selvarin
