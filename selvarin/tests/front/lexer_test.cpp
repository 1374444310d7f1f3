#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "front_test_util.hpp"
#include "token.hpp"

namespace selvarin {
namespace {

using testing::lex_all;
using testing::lex_described;

struct LexCase {
  std::string text;
  std::string tokens;
};

std::string num(double v) { return number_text(v); }

// Catches tokens cut at the wrong place or given the wrong kind or payload:
// longest match, keywords, signs, numbers, paths, strings, comments, skips.
TEST(Lexer, TokenTable) {
  const std::string big(400, '9');
  const std::string tiny = "0." + std::string(400, '0') + "1";
  const std::vector<LexCase> cases = {
      {"a = 5m\n", "Identifier a | Assign | Length 5 | Newline"},
      {"\n\n\n", "Newline"},
      {"\n \n", "Newline | Newline"},
      {"\r\n\r\n\r\n", "Newline | Newline | Newline"},
      {"#note\n\n", "Newline"},
      {"\n\n#note\n\n", "Newline | Newline"},
      {"a # c = 1 \"\n", "Identifier a | Newline"},
      {"#", "Error"},
      {"a #c", "Identifier a | Error"},
      {"true false if", "True | False | If"},
      {"True iffy true1 true: TRUE If",
       "Identifier True | Identifier iffy | Identifier true1 | "
       "Identifier true: | Identifier TRUE | Identifier If"},
      {"true.x", "True | Dot | Identifier x"},
      {"if = 1", "If | Assign | Integer 1"},
      {": :: _ a:b _1",
       "Identifier : | Identifier :: | Identifier _ | Identifier a:b | Identifier _1"},
      {"a\u0663", "Identifier a\u0663"},
      {"\u0663a", "Error"},
      {"-3 +3", "Integer -3 | Integer 3"},
      {"- 3", "Minus | Integer 3"},
      {"+-3", "Plus | Integer -3"},
      {"--3", "Minus | Integer -3"},
      {"1-2", "Integer 1 | Integer -2"},
      {"a-1", "Identifier a | Integer -1"},
      {"-a -.5", "Minus | Identifier a | Minus | Dot | Integer 5"},
      {"007", "Integer 7"},
      {"9223372036854775807", "Integer 9223372036854775807"},
      {"-9223372036854775808", "Integer -9223372036854775808"},
      {"9223372036854775808", "Error"},
      {"-9223372036854775809", "Error"},
      {"99999999999999999999m", "Length 100000000000000000000"},
      {"1.5", "Float 1.5"},
      {"-0.0", "Float -0"},
      {"1.\n", "Integer 1 | Dot | Newline"},
      {".5", "Dot | Integer 5"},
      {"1.5e3", "Float 1.5 | Identifier e3"},
      {"1.5.3", "Float 1.5 | Dot | Integer 3"},
      {"1e5", "Integer 1 | Identifier e5"},
      {big + ".0", "Float inf"},
      {"-" + big + ".5", "Float -inf"},
      {tiny + " -" + tiny, "Float 0 | Float -0"},
      {"1..2", "Integer 1 | DotDot | Integer 2"},
      {"1...2", "Integer 1 | DotDot | Dot | Integer 2"},
      {"5m..10m", "Length 5 | DotDot | Length 10"},
      {"..5", "DotDot | Integer 5"},
      {"/a/b,c]#d e", "Path /a/b,c]#d | Identifier e"},
      {"/a\tb\"c d", "Path /a\tb\"c | Identifier d"},
      {"/a\r\n", "Path /a\r | Newline"},
      {"[/a , /b ]", "LBracket | Path /a | Comma | Path /b | RBracket"},
      {"[/a, /b]", "LBracket | Path /a, | Path /b]"},
      {"/ ./", "Path / | Path ./"},
      {"../a ~/a .a", "DotDot | Path /a | Tilde | Path /a | Dot | Identifier a"},
      {"(){}[],=", "LParen | RParen | LBrace | RBrace | LBracket | RBracket | Comma | Assign"},
      {"\"a\nb#c\\\" d\"", "String a\nb#c\\ | Identifier d | Error"},
      {"\"\"", "String "},
      {"\"abc", "Error"},
      {"5kg", "Integer 5 | Identifier kg"},
      {"5 m", "Integer 5 | Identifier m"},
      {"5ms 5min 5mi", "Time " + num(5 * 1e-3) + " | Time 300 | Length " + num(5 * 1609.344)},
      {"5mils", "Length " + num(5 * 2.54e-5)},
      {"5inch", "Length " + num(5 * 0.0254) + " | Identifier ch"},
      {"5sec", "Time 5 | Identifier ec"},
      {"5mile", "Length " + num(5 * 2.54e-5) + " | Identifier e"},
      {"5da", "Time 432000 | Identifier a"},
      {"5microinche", "Length " + num(5 * 2.54e-8) + " | Identifier e"},
      {"5years_", "Time 157680000 | Identifier _"},
      {"5angstroms", "Error"},
      {"5\u00E5ngstr\u00F6ms", "Error"},
      {"5angstrom", "Length " + num(5 * 1e-10)},
      {"1l.y. 1l.y", "Length 9460730000000000 | Integer 1 | Identifier l | Dot | Identifier y"},
      {"1\u03BCs", "Integer 1 | Error | Identifier s"},
      // Multi-byte suffixes: the Greek mu before "m" is the micrometre, and the
      // micro sign takes the longer "µs" over "µ" alone.
      {"1\u03BCm 5\u00B5s 1\u00B5",
       "Length 0.000001 | Time " + num(5 * 1e-6) + " | Length 0.000001"},
      {"\u03BC", "Error"},
      {"1\u0660m \u0663 1\u0663 \u0663.\u0665 -\u0663 \uFF11\uFF12m",
       "Error | Error | Error | Error | Error | Error"},
      {"a\u0142", "Identifier a"},
      {"\u0142@name x", "Identifier x"},
      {"\u0142@1", "Error | Integer 1"},
      {"\"\u0142\" /\u0142 #\u0142\n", "String \u0142 | Path /\u0142 | Newline"},
      {"a\vb a\u00A0b a\u00E4b",
       "Identifier a | Error | Identifier b | Identifier a | Error | "
       "Identifier b | Identifier a | Error | Identifier b"},
      {"@!;<'\\", "Error | Error | Error | Error | Error | Error"},
  };
  for (const LexCase& c : cases) {
    EXPECT_EQ(lex_described(c.text), c.tokens) << "text: " << c.text;
  }
}

struct SpanCase {
  std::string text;
  std::vector<Span> spans;
};

// Catches spans that are off by a byte, that leave out a sign or a comment,
// or that cover only part of a multi-byte character or a bad literal.
TEST(Lexer, Spans) {
  const std::vector<SpanCase> cases = {
      {"a = 5m\n", {{0, 1}, {2, 3}, {4, 6}, {6, 7}}},
      {"\r\n\r\n", {{1, 2}, {3, 4}}},
      {"#note\n\n x", {{0, 7}, {8, 9}}},
      {"-3 \"ab\"", {{0, 2}, {3, 7}}},
      {"x \"ab", {{0, 1}, {2, 5}}},
      {"\u00E4\u0660", {{0, 2}, {2, 4}}},
      {"1\u0660m", {{0, 4}}},
      {"5angstroms", {{0, 10}}},
      {"x #c", {{0, 1}, {2, 4}}},
  };
  for (const SpanCase& c : cases) {
    std::vector<Span> spans;
    for (const Token& token : lex_all(c.text)) spans.push_back(token.span);
    EXPECT_EQ(spans, c.spans) << "text: " << c.text;
  }
}

// Catches the lexer reading past the end or skipping bytes on text that is
// not UTF-8: every bad byte is a one-byte Error token.
TEST(Lexer, InvalidUtf8BecomesOneByteErrors) {
  // Two stray bytes, a lead byte cut short by a blank, and a sequence cut
  // short by the end of the text: each bad byte is an Error of its own.
  const std::string text = "a\xFF\xC3 \xE2\x82";
  const std::vector<Token> tokens = lex_all(text);
  ASSERT_EQ(tokens.size(), 5U);
  EXPECT_EQ(tokens[0].kind, TokenKind::Identifier);
  const std::vector<Span> bad = {{1, 2}, {2, 3}, {4, 5}, {5, 6}};
  for (std::size_t i = 0; i < bad.size(); ++i) {
    EXPECT_EQ(tokens[i + 1].kind, TokenKind::Error);
    EXPECT_EQ(tokens[i + 1].span, bad[i]);
  }
}

// Catches a lexer that overruns the text, loops, or returns overlapping or
// backward spans on arbitrary bytes (run under the sanitizers).
TEST(Lexer, ArbitraryBytesAlwaysProgressWithinTheText) {
  std::mt19937 rng(12345);
  const std::string alphabet = "ab1.-+\"#/\n \t[]{}=,\xC5\x82@\xCE\xBC\xD9\xA3m\xFF\xE2";
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const std::size_t length = rng() % 24;
    for (std::size_t i = 0; i < length; ++i) text += alphabet[rng() % alphabet.size()];
    LexerState state{text, 0};
    std::size_t previous_end = 0;
    while (auto token = lex_token(state)) {
      ASSERT_GE(token->span.start, previous_end) << text;
      ASSERT_GT(token->span.end, token->span.start) << text;
      ASSERT_LE(token->span.end, text.size()) << text;
      previous_end = token->span.end;
    }
    EXPECT_FALSE(lex_token(state).has_value());  // end of input stays
  }
}

}  // namespace
}  // namespace selvarin
