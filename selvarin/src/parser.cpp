/*
 * Turns the grammar's optional result into an outcome with either statements or one error.
 */
#include "parser.hpp"

#include <utility>

#include "grammar.hpp"

namespace selvarin {

ParseOutcome parse_statements(TokenStream& tokens) {
  Grammar grammar(tokens);
  ParseOutcome outcome;
  if (auto statements = grammar.parse_file()) {
    outcome.statements = std::move(*statements);
  } else {
    outcome.errors.push_back(grammar.error());
  }
  return outcome;
}

ParseOutcome parse_text(std::string_view text) {
  // Named, since a non-const reference cannot bind to a temporary.
  TokenStream tokens(text);
  return parse_statements(tokens);
}

}  // namespace selvarin
