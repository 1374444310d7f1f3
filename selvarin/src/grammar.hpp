#pragma once

// The statement and value grammars: hand-written recursive descent over the
// token stream, reproducing ordered alternatives, greedy repetition with
// backtracking and the pending-error rule (parse_cursor.hpp).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "parse_cursor.hpp"
#include "selvarin/value.hpp"

namespace selvarin {

/// Blocks and arrays may nest this deep; the block or array that would open
/// one level more is a parse error at its opening token.
inline constexpr std::size_t kMaxNestingDepth = 256;

/// The message of that error.
inline constexpr std::string_view kNestingTooDeep =
    "Blocks and arrays are nested more than 256 levels deep.";

/// The statement checks of one statement: `targets` are its target paths,
/// and exactly one of `values` (an assignment) and `body` (a block) is given.
/// Returns the statement, or the message of the failed check: several values
/// whose count differs from the number of targets, or a block for several
/// paths.
std::variant<Statement, std::string_view> assignment_action(
    std::vector<std::vector<std::string>> targets, std::optional<std::vector<Rhs>> values,
    std::optional<std::vector<Statement>> body);

class Grammar {
 public:
  /// A grammar over `tokens`, which must outlive it.
  explicit Grammar(TokenStream& tokens) : cursor_(tokens) {}

  /// The file rule: the statements of the whole text, or nullopt when it does
  /// not parse (the error is then `error()`).
  std::optional<std::vector<Statement>> parse_file();
  ParseError error() { return cursor_.finish(); }

 private:
  // Statement grammar. Each rule leaves the position after what it read on
  // success and where it started on failure.
  std::optional<Statement> statement();
  std::optional<Statement> include_line();
  std::optional<std::vector<std::vector<std::string>>> target_list();
  std::optional<std::vector<std::string>> dotted_identifiers();
  std::optional<std::vector<Rhs>> assignment_values();
  std::optional<std::vector<Statement>> block();
  bool line_end();
  void newlines();
  std::vector<Statement> statements();

  // Value grammar.
  std::optional<Rhs> value();
  std::optional<Rhs> closed_range(std::size_t start, bool& rejected);
  std::optional<Scalar> scalar();
  std::optional<Rhs> reference();
  std::optional<Rhs> array();
  bool separator();

  /// Matches the token that opens a block or an array (`open`) and enters
  /// one more level of nesting. Past the bound, the opening token is a
  /// custom error instead. close_level leaves the level.
  bool open_level(TokenKind open);
  void close_level() noexcept { --depth_; }

  /// Separated-list tail: (Comma, item)* appended to `out`. A comma whose
  /// item fails is given back, so the enclosing rule meets it.
  template <typename T, typename Item>
  void comma_separated_more(std::vector<T>& out, Item item) {
    for (;;) {
      const std::size_t before_comma = cursor_.position();
      if (!cursor_.expect(TokenKind::Comma)) return;
      auto next = (this->*item)();
      if (!next) {
        cursor_.rewind(before_comma);
        return;
      }
      out.push_back(std::move(*next));
    }
  }

  ParseCursor cursor_;
  std::size_t depth_ = 0;
};

}  // namespace selvarin
