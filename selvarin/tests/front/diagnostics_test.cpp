#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "diagnostics.hpp"
#include "front_test_util.hpp"
#include "parser.hpp"

namespace selvarin {
namespace {

// Removes the ANSI colour sequences (ESC, "[", digits and ";", "m").
std::string strip_colour(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() &&
             (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == ';'))
        ++j;
      if (j < text.size() && text[j] == 'm') {
        i = j;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string display_first_token(std::string_view text) {
  const std::vector<Token> tokens = testing::lex_all(text);
  return tokens.empty() ? "" : token_display(tokens[0]);
}

// Catches tokens shown other than as reports must show them: "<-" for "=",
// converted values for unit literals, quoted payloads, normalised numbers.
TEST(Diagnostics, TokenDisplay) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"@", "<error>"},
      {"\n", "\\n"},
      {"=", "<-"},
      {"]", "]"},
      {"(", "("},
      {"..", ".."},
      {"1.50", "1.5"},
      {"-007", "-7"},
      {"2.5mm", "0.0025m"},
      {"50cm", "0.5m"},
      {"1km", "1000m"},
      {"100ms", "0.1s"},
      {"-0.0", "-0"},
      {"3.0ft", "0.9144000000000001m"},
      {"1" + std::string(400, '0') + ".0", "inf"},
      {"99999999999999999999m", "100000000000000000000m"},
      {"./a/b", "Path(\"./a/b\")"},
      {"\"a\nb\"", "String(\"a\\nb\")"},
      {"abc", "abc"},
      {"true", "true"},
      {"~", "~"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(display_first_token(text), shown) << text;
}

// Catches number text in exponent form, with needless digits or a point on
// whole values.
TEST(Diagnostics, NumberText) {
  EXPECT_EQ(number_text(0.5), "0.5");
  EXPECT_EQ(number_text(2.0), "2");
  EXPECT_EQ(number_text(0.001), "0.001");
  EXPECT_EQ(number_text(1500.0), "1500");
  EXPECT_EQ(number_text(-2.5e-3), "-0.0025");
  EXPECT_EQ(number_text(1e-10), "0.0000000001");
  EXPECT_EQ(number_text(1e300), "1" + std::string(300, '0'));
  EXPECT_EQ(number_text(123456.789), "123456.789");
}

// Catches escapes missed or added: quotes, backslashes, control characters,
// combining marks and other non-printable characters; printable non-ASCII
// characters stand as they are.
TEST(Diagnostics, QuotedText) {
  EXPECT_EQ(quoted_text("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quoted_text(std::string("\n\r\t\0", 4)), "\"\\n\\r\\t\\0\"");
  EXPECT_EQ(quoted_text("\x0b\x7f"), "\"\\u{b}\\u{7f}\"");
  EXPECT_EQ(quoted_text("e\u0301"), "\"e\\u{301}\"");
  EXPECT_EQ(quoted_text("\u00A0\u200B\u0378"), "\"\\u{a0}\\u{200b}\\u{378}\"");
  EXPECT_EQ(quoted_text("\u00E4 \u03BC \u4E2D #'"), "\"\u00E4 \u03BC \u4E2D #'\"");
  EXPECT_EQ(quoted_text("\xFF"), "\"\uFFFD\"");
}

ParseError expected_found(std::vector<ExpectedItem> items, std::optional<std::string> found) {
  ParseError error;
  error.expected = std::move(items);
  error.found = std::move(found);
  return error;
}

// Catches the list joined wrongly (the comma before "or" also with two items)
// and the found part quoted at end of input.
TEST(Diagnostics, ErrorText) {
  using E = ExpectedItem;
  EXPECT_EQ(parse_error_text(expected_found({}, "x")), "found 'x' expected something else");
  EXPECT_EQ(parse_error_text(expected_found({E::something_else()}, "x")),
            "found 'x' expected something else");
  EXPECT_EQ(
      parse_error_text(expected_found({E::of(TokenKind::Comma), E::of(TokenKind::LBrace)}, "<-")),
      "found '<-' expected ',', or '{'");
  EXPECT_EQ(
      parse_error_text(expected_found(
          {E::of(TokenKind::DotDot), E::of(TokenKind::Comma), E::of(TokenKind::RBracket)}, "2")),
      "found '2' expected '..', ',', or ']'");
  EXPECT_EQ(parse_error_text(expected_found({E::end_of_input()}, std::nullopt)),
            "found end of input expected end of input");
  ParseError custom = expected_found({E::of(TokenKind::Comma)}, "x");
  custom.custom_message = "Mismatched number of variables and values in assignment.";
  EXPECT_EQ(parse_error_text(custom), *custom.custom_message);
}

ParseError first_error(std::string_view text) {
  ParseOutcome outcome = parse_text(text);
  EXPECT_FALSE(outcome.ok()) << text;
  return outcome.ok() ? ParseError{} : outcome.errors[0];
}

// Catches reports whose content differs from the error: kind, code 03, the
// message, and a location and marker that point at the error's character
// (not its byte offset) on the quoted line.
TEST(Diagnostics, ReportContent) {
  const std::string text = "x = 1\ny = \"\u00E9\u00E9\" b\n";
  const ParseError error = first_error(text);
  const ParseReport report = build_parse_report(error);
  EXPECT_EQ(report.kind, "Error");
  EXPECT_EQ(report.code, 3);
  EXPECT_EQ(report.message, "found 'b' expected ',', '\\n', or end of input");
  EXPECT_EQ(report.label_text, report.message);
  EXPECT_EQ(report.label_span, error.span);

  const std::string plain = render_report(report, text, false);
  EXPECT_EQ(plain, strip_colour(render_report(report, text, true)));
  EXPECT_NE(plain.find("[03] Error: " + report.message + "\n"), std::string::npos) << plain;
  EXPECT_NE(plain.find("<unknown>:2:10]"), std::string::npos) << plain;
  EXPECT_NE(plain.find(" 2 \u2502 y = \"\u00E9\u00E9\" b\n"), std::string::npos) << plain;
  // The tick stands under the b: nine columns after the bar and its blank.
  EXPECT_NE(plain.find("\u2502 " + std::string(9, ' ') + "\u252C\n"), std::string::npos) << plain;
  EXPECT_NE(plain.find("\u2570\u2500\u2500 " + report.message), std::string::npos) << plain;
  EXPECT_EQ(plain.find("\x1b"), std::string::npos);
  EXPECT_NE(render_report(report, text, true).find("\x1b[31m"), std::string::npos);
}

// Catches end-of-input and custom-message reports drawn at the wrong place:
// an empty span at the end of the text lies on the line after the last
// break; a rejected statement points at its first target.
TEST(Diagnostics, ReportPositions) {
  const std::string open_block = "n {\n";
  const std::string eoi =
      render_report(build_parse_report(first_error(open_block)), open_block, false);
  EXPECT_NE(eoi.find("<unknown>:2:1]"), std::string::npos) << eoi;
  EXPECT_NE(eoi.find("found end of input expected"), std::string::npos) << eoi;

  const std::string rejected = "\tm {\n\t\ta, b = 1, 2, 3\n}\n";
  const std::string drawn =
      render_report(build_parse_report(first_error(rejected)), rejected, false);
  EXPECT_NE(drawn.find("[03] Error: Mismatched number of variables and values in assignment.\n"),
            std::string::npos)
      << drawn;
  EXPECT_NE(drawn.find("<unknown>:2:3]"), std::string::npos) << drawn;
  // Tabs are drawn as four spaces, and the tick follows them.
  EXPECT_NE(drawn.find(" 2 \u2502 " + std::string(8, ' ') + "a, b"), std::string::npos) << drawn;
  EXPECT_NE(drawn.find("\u2502 " + std::string(8, ' ') + "\u252C\n"), std::string::npos) << drawn;
}

// Catches a report that is not printed on standard error, or printed with a
// different content than the one rendered.
TEST(Diagnostics, ReportGoesToStandardError) {
  const std::string text = "a = ]\n";
  const ParseError error = first_error(text);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(report_parse_error(error, text).ok());
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(strip_colour(printed), render_report(build_parse_report(error), text, false));
  EXPECT_NE(printed.find("found ']' expected something else, '..', or '['"), std::string::npos);
}

// Catches a report silently lost: when standard error cannot be written
// (here a full device), the compile must not go on.
TEST(Diagnostics, UnwritableStandardErrorStopsTheCompile) {
  const int full = ::open("/dev/full", O_WRONLY);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(full, STDERR_FILENO), 0);
  const std::string text = "a = ]\n";
  const platform::Status reported = report_parse_error(first_error(text), text);
  std::clearerr(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(full);
  ASSERT_FALSE(reported.ok());
  EXPECT_TRUE(
      reported.error().message().starts_with("Could not write a parse report to standard error"));
}

}  // namespace
}  // namespace selvarin
