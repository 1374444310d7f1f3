#pragma once

// Parse reports: what a report holds (kind, code, message, one label) and how
// it is drawn, quoting the parsed text, for standard error.

#include <cstddef>
#include <string>
#include <string_view>

#include "parse_error.hpp"

namespace selvarin {

/// The content of a parse report: kind Error, code 3, the error text as
/// message, and one red label over the error's span carrying the same text.
struct ParseReport {
  std::string_view kind = "Error";
  int code = 3;
  std::string message;
  Span label_span;  ///< byte offsets into the quoted text
  std::string label_text;
};

ParseReport build_parse_report(const ParseError& error);

/// Line and column of a byte offset, both counted from 1; the column counts
/// characters (a byte that is not UTF-8 counts as one).
struct LineColumn {
  std::size_t line = 1;
  std::size_t column = 1;
};
LineColumn line_column(std::string_view text, std::size_t offset);

/// Draws the report: a header "[03] Error: message", the location
/// "<unknown>:line:column", the quoted line where the label starts with the
/// label's span marked, and the label text. Tabs are drawn as four spaces.
/// With `colour`, ANSI sequences colour the kind and the label red.
std::string render_report(const ParseReport& report, std::string_view text, bool colour);

}  // namespace selvarin
