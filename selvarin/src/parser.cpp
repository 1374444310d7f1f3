#include "parser.hpp"

#include <utility>

#include "grammar.hpp"

namespace selvarin {

ParseOutcome parse_text(std::string_view text) {
  Grammar grammar(text);
  ParseOutcome outcome;
  if (auto statements = grammar.parse_file()) {
    outcome.statements = std::move(*statements);
  } else {
    outcome.errors.push_back(grammar.error());
  }
  return outcome;
}

}  // namespace selvarin
