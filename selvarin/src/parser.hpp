#pragma once

// Seam between the front end (lexer, grammar, diagnostics) and the compile
// pipeline. The front end owns the implementation.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lexer.hpp"
#include "parse_error.hpp"
#include "platform/error.hpp"
#include "selvarin/value.hpp"

namespace selvarin {

/// The statements of a whole text in source order, or, when the text does not
/// parse, the parse errors in the order they are to be reported (exactly one
/// for this grammar). `statements` is empty on failure.
struct ParseOutcome {
  std::vector<Statement> statements;
  std::vector<ParseError> errors;
  bool ok() const noexcept { return errors.empty(); }
};

/// Runs the file rule over the token stream of one source.
ParseOutcome parse_statements(TokenStream& tokens);

/// parse_statements over a token stream of `text`.
ParseOutcome parse_text(std::string_view text);

/// Prints the report of one parse error, quoting `text`, on standard error.
/// Fails with "Could not write a parse report to standard error: {cause}"
/// when standard error cannot be written: the compile must not go on then.
platform::Status report_parse_error(const ParseError& error, std::string_view text);

}  // namespace selvarin
