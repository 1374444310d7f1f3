/*
 * Words a parse error as one sentence, then draws it as text that quotes the source line and marks
 * the failing span under it. report_parse_error runs the whole chain: the error becomes a report,
 * the report becomes one finished string, and that string goes to standard error. Spans are byte
 * offsets while columns and markers count characters, so line_column and draw_line both walk the
 * text one character at a time with char_length.
 */
#include "diagnostics.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "parser.hpp"
#include "utf8.hpp"

namespace selvarin {
namespace {

constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";
// Used both for the spaces drawn and for the width counted, which keeps the marker under its
// character on lines with tabs.
constexpr std::size_t kTabWidth = 4;

void append_item(std::string& out, const ExpectedItem& item) {
  switch (item.kind) {
    case ExpectedItem::Kind::Token:
      out += '\'';
      out += token_kind_display(item.token);
      out += '\'';
      return;
    case ExpectedItem::Kind::SomethingElse: out += "something else"; return;
    case ExpectedItem::Kind::EndOfInput: out += "end of input"; return;
  }
}

// Length in bytes of the character at pos; a byte that is not UTF-8 is one.
std::size_t char_length(std::string_view text, std::size_t pos) {
  const Utf8Step step = decode_utf8(text.substr(pos));
  // The fallback of 1 keeps the loops in draw_line and line_column moving past a bad byte.
  return step.valid ? step.length : 1;
}

// One source line as drawn, and the drawn width of its bytes [from, to).
struct DrawnLine {
  std::string text;
  std::size_t width_before = 0;  // columns before the label start
  std::size_t label_width = 0;   // columns of the label on this line
};

// The label bounds are byte offsets within the line, and a character belongs to the label when its
// first byte does. For a tab followed by "x = 1" and the label [1, 2), the tab gives width_before
// 4 and the x gives label_width 1.
DrawnLine draw_line(std::string_view line, std::size_t label_from, std::size_t label_to) {
  DrawnLine out;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t length = char_length(line, pos);
    const auto byte = static_cast<unsigned char>(line[pos]);
    std::size_t width = 1;
    if (byte == '\t') {
      out.text.append(kTabWidth, ' ');
      width = kTabWidth;
    } else if (byte < 0x20 || byte == 0x7F) {
      out.text += ' ';  // control characters would upset the terminal
    } else if (!decode_utf8(line.substr(pos)).valid) {
      // U+FFFD stands in for the bad byte, so the output stays valid UTF-8 and the byte still
      // takes one column.
      out.text += "\xEF\xBF\xBD";
    } else {
      out.text.append(line.substr(pos, length));
    }
    if (pos < label_from) out.width_before += width;
    if (pos >= label_from && pos < label_to) out.label_width += width;
    pos += length;
  }
  return out;
}

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

}  // namespace

std::string parse_error_text(const ParseError& error) {
  // A custom message replaces the whole sentence; found and expected are then ignored.
  if (error.custom_message) return *error.custom_message;
  std::string out = "found ";
  if (error.found) {
    out += '\'';
    out += *error.found;
    out += '\'';
  } else {
    out += "end of input";
  }
  out += " expected ";
  const std::size_t n = error.expected.size();
  if (n == 0) out += "something else";
  // Two items read "A, or B" and three read "A, B, or C": the comma comes before every item but
  // the first, and "or" before the last.
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    if (i > 0 && i + 1 == n) out += "or ";
    append_item(out, error.expected[i]);
  }
  return out;
}

ParseReport build_parse_report(const ParseError& error) {
  ParseReport report;
  report.message = parse_error_text(error);
  report.label_span = error.span;
  report.label_text = report.message;
  return report;
}

LineColumn line_column(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  LineColumn at;
  std::size_t pos = 0;
  while (pos < offset) {
    if (text[pos] == '\n') {
      ++at.line;
      at.column = 1;
      ++pos;
    } else {
      ++at.column;
      pos += char_length(text, pos);
    }
  }
  return at;
}

std::string render_report(const ParseReport& report, std::string_view text, bool colour) {
  const std::string_view red = colour ? kRed : "";
  const std::string_view reset = colour ? kReset : "";
  const std::size_t start = std::min(report.label_span.start, text.size());
  // start is already at most text.size(), which gives std::clamp the ordered bounds it requires;
  // an end before the start becomes an empty label.
  const std::size_t end = std::clamp(report.label_span.end, start, text.size());
  const LineColumn at = line_column(text, start);

  // The line that holds the label's start; the label is marked up to its end
  // or to the end of that line.
  std::size_t line_start = 0;
  // At start 0 the subtraction below would wrap round and rfind would search the whole text.
  if (start > 0) {
    const std::size_t previous_break = text.rfind('\n', start - 1);
    if (previous_break != std::string_view::npos) line_start = previous_break + 1;
  }
  std::size_t line_end = text.find('\n', start);
  if (line_end == std::string_view::npos) line_end = text.size();
  const std::string_view line = text.substr(line_start, line_end - line_start);
  const DrawnLine drawn = draw_line(line, start - line_start, std::min(end, line_end) - line_start);

  const std::string number = std::to_string(at.line);
  const std::string gutter(number.size() + 2, ' ');  // aligns the bar with " 12 │"
  // An empty label, such as one at the end of the text, still gets a one-column marker.
  const std::size_t marker_width = std::max<std::size_t>(drawn.label_width, 1);
  const std::string pad(drawn.width_before, ' ');

  std::string out;
  out += std::string(red) + "[" + (report.code < 10 ? "0" : "") + std::to_string(report.code) +
         "] " + std::string(report.kind) + ":" + std::string(reset) + " " + report.message + "\n";
  out +=
      gutter + "╭─[<unknown>:" + std::to_string(at.line) + ":" + std::to_string(at.column) + "]\n";
  out += gutter + "│\n";
  out += " " + number + " │ " + drawn.text + "\n";
  // The first marker column is the "┬" that the label text hangs from, so a width of 3 draws
  // "┬──".
  out += gutter + "│ " + pad + std::string(red) + "┬" + repeat("─", marker_width - 1) +
         std::string(reset) + "\n";
  out += gutter + "│ " + pad + std::string(red) + "╰── " + report.label_text + std::string(reset) +
         "\n";
  out += repeat("─", gutter.size()) + "╯\n";
  return out;
}

platform::Status report_parse_error(const ParseError& error, std::string_view text) {
  const std::string rendered = render_report(build_parse_report(error), text, true);
  // The flush runs only after a complete write, and brings out a failure that buffering would
  // otherwise hide.
  if (std::fwrite(rendered.data(), 1, rendered.size(), stderr) != rendered.size() ||
      std::fflush(stderr) != 0) {
    return platform::Error("Could not write a parse report to standard error: " +
                           std::generic_category().message(errno));
  }
  return {};
}

}  // namespace selvarin
