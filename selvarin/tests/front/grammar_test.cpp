/*
 * Feeds whole texts to `parse_text` and checks the outcome, which is either a list of statements
 * or a single error. Expected syntax trees are put together with the small builder functions below
 * and compared by value, so a case can be read next to its text. Accepted input goes through
 * `parse_ok` and `parse_value`; rejected input is compared by rendered message and byte span. The
 * last two tests leave the tables behind and probe the nesting limit and random token sequences.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "grammar.hpp"
#include "parser.hpp"

namespace selvarin {
namespace {

// Two forms of an integer are needed: `integer` stands as a whole value, while `int_scalar` fits a
// range bound, which takes a Scalar.
Rhs integer(std::int64_t v) { return Rhs{Scalar{Number::make_integer(v)}}; }
Rhs floating(double v) { return Rhs{Scalar{Number::make_float(v)}}; }
// Takes metres, the unit that literals are converted to, so `50cm` is expected as `length(0.5)`.
Scalar length(double v) { return Scalar{United{UnitKind::Length, v}}; }
Scalar time(double v) { return Scalar{United{UnitKind::Time, v}}; }
Scalar int_scalar(std::int64_t v) { return Scalar{Number::make_integer(v)}; }
Rhs ref(std::string_view dotted) { return Rhs{parse_var_path(dotted)}; }
Rhs array(std::vector<Rhs> items) { return Rhs{Array{std::move(items)}}; }

// Target and value counts are not compared here; the builder pairs nothing and simply stores both
// lists.
Statement assign(std::vector<std::string_view> targets, std::vector<Rhs> values) {
  Assign a;
  for (const auto target : targets) a.targets.push_back(parse_var_path(target));
  a.values = std::move(values);
  return Statement{std::move(a)};
}

// The path is given already split, one string per component: `a._b` is written `{"a", "_b"}`.
Statement block(std::vector<std::string> path, std::vector<Statement> body) {
  return Statement{Namespace{std::move(path), std::move(body)}};
}

// Uses EXPECT because a fatal gtest assertion returns without a value and so cannot stand in a
// function that returns one. After a failure the caller still gets whatever statements there are
// and must check their number before indexing.
std::vector<Statement> parse_ok(std::string_view text) {
  ParseOutcome outcome = parse_text(text);
  EXPECT_TRUE(outcome.ok()) << "text: " << text << "\nerror: "
                            << (outcome.ok() ? "" : parse_error_text(outcome.errors[0]));
  return outcome.statements;
}

// The single value of "x = <value>".
Rhs parse_value(const std::string& value) {
  const std::vector<Statement> statements = parse_ok("x = " + value + "\n");
  // A rejected or oddly split text yields a default Rhs here, which keeps the indexing below
  // within bounds.
  if (statements.size() != 1) return Rhs{};
  const auto* a = std::get_if<Assign>(&statements[0].value);
  if (a == nullptr || a->values.size() != 1) return Rhs{};
  return a->values[0];
}

// Catches statements built wrongly: include paths, target pairing, block
// bodies, and the line structure (swallowed line breaks, no final break).
TEST(Grammar, Statements) {
  EXPECT_TRUE(parse_ok("").empty());
  EXPECT_TRUE(parse_ok("\n\n# only a comment\n\n").empty());
  // The blank before `#` matters: a path token runs up to the next whitespace, so without it the
  // comment would become part of the path.
  EXPECT_EQ(parse_ok("= /x/y.cfg # why\n"), std::vector<Statement>{Statement{Include{"/x/y.cfg"}}});
  EXPECT_EQ(parse_ok("a = 1"), std::vector{assign({"a"}, {integer(1)})});
  // Blanks around the dot do not split a path, and blank or comment lines between statements leave
  // no trace in the result.
  EXPECT_EQ(parse_ok("a . b , c=1\n\n# c\nd = 2 # c\n"),
            (std::vector{assign({"a.b", "c"}, {integer(1)}), assign({"d"}, {integer(2)})}));
  EXPECT_EQ(parse_ok("a, b = 1, 2\n"), std::vector{assign({"a", "b"}, {integer(1), integer(2)})});
  EXPECT_EQ(parse_ok("_p.x._y = 1\n"), std::vector{assign({"_p.x._y"}, {integer(1)})});
  EXPECT_EQ(parse_ok("n {}"), std::vector{block({"n"}, {})});
  // A closing brace ends its statement, so another may follow on the same line, whereas `a = 1 b =
  // 2` is an error. The extra parentheses keep the macro from splitting its argument at the comma
  // between the braces.
  EXPECT_EQ(parse_ok("n {} m = 1\n"), (std::vector{block({"n"}, {}), assign({"m"}, {integer(1)})}));
  EXPECT_EQ(parse_ok("a._b { c = 1\n  d {\n  = ./inc\n}\n}\n"),
            std::vector{block({"a", "_b"}, {assign({"c"}, {integer(1)}),
                                            block({"d"}, {Statement{Include{"./inc"}}})})});
}

struct ValueCase {
  std::string text;
  Rhs value;
};

// Catches alternatives tried in the wrong order (a closed range read as an
// open one, a plain number as a range), wrong scalar kinds, references and
// arrays with separators and line breaks in the allowed places.
TEST(Grammar, Values) {
  // Range bounds are not checked for order or for matching units at this stage: `5..1` and
  // `1m..2s` both parse. Keywords are case-sensitive, which makes `True` a reference. Inside
  // arrays, line breaks are accepted after a comma, and a trailing comma adds no element.
  const std::vector<ValueCase> cases = {
      {"..", Rhs{FullRange{}}},
      {"4m..", Rhs{Range{length(4.0), std::nullopt}}},
      {"..5s", Rhs{Range{std::nullopt, time(5.0)}}},
      {"1..2", Rhs{Range{int_scalar(1), int_scalar(2)}}},
      {"-1..1", Rhs{Range{int_scalar(-1), int_scalar(1)}}},
      {"5..1", Rhs{Range{int_scalar(5), int_scalar(1)}}},
      {"1m..2s", Rhs{Range{length(1.0), time(2.0)}}},
      {"1m..2", Rhs{Range{length(1.0), int_scalar(2)}}},
      {"5", integer(5)},
      {"5.0", floating(5.0)},
      {"50cm", Rhs{length(0.5)}},
      {"\"\"", Rhs{Scalar{std::string()}}},
      {"\"a b\"", Rhs{Scalar{std::string("a b")}}},
      {"true", Rhs{Scalar{true}}},
      {"false", Rhs{Scalar{false}}},
      {"True", ref("True")},
      {"/a/b", Rhs{Path{"/a/b"}}},
      {"a.b.c", ref("a.b.c")},
      {"a._x", ref("a._x")},
      {"[]", array({})},
      {"[1, [2, 3]]", array({integer(1), array({integer(2), integer(3)})})},
      {"[1, b.c, 1..2, true, /p , []]",
       array({integer(1), ref("b.c"), Rhs{Range{int_scalar(1), int_scalar(2)}}, Rhs{Scalar{true}},
              Rhs{Path{"/p"}}, array({})})},
      {"[1, 2,]", array({integer(1), integer(2)})},
      {"[1,\n 2, # c\n\n]", array({integer(1), integer(2)})},
      {"[/a , /b ]", array({Rhs{Path{"/a"}}, Rhs{Path{"/b"}}})},
  };
  for (const ValueCase& c : cases) EXPECT_EQ(parse_value(c.text), c.value) << c.text;
}

// Spans are half-open byte offsets into `text`. An error at the end of input has an empty span
// there, such as {1, 1} for the one-byte text `a`.
struct ErrorCase {
  std::string text;
  std::string error;
  Span span;
};

// Catches any departure from the pending-error rule: which error wins, the
// order of expected items, custom messages prevailing, and the spans they
// keep (first token of a rejected statement, both bounds of a bad range).
TEST(Grammar, ErrorTable) {
  const std::string mismatched = "Mismatched number of variables and values in assignment.";
  const std::string multiple = "Namespace blocks cannot be defined for multiple paths at once.";
  const std::string mixed = "Cannot create a range between an integer and a float.";
  // Where a text has two faults, the table fixes which one is reported. In `a = 1.5..2, 3` the
  // mixed range wins over the count mismatch, and in `a, b {` with a bad assignment inside, the
  // inner error wins over the multiple paths. In `[/a, /b]` the path tokens swallow the comma and
  // the bracket, so the parser sees `/a,` followed by `/b]` at bytes 9 to 12.
  const std::vector<ErrorCase> cases = {
      {"}\n", "found '}' expected '\\n', '<-', something else, or end of input", {0, 1}},
      {"a b\n", "found 'b' expected '.', ',', something else, or '{'", {2, 3}},
      {"a", "found end of input expected '.', ',', something else, or '{'", {1, 1}},
      {"a = 1 b = 2\n", "found 'b' expected '..', ',', '\\n', or end of input", {6, 7}},
      {"a = 5 6\n", "found '6' expected '..', ',', '\\n', or end of input", {6, 7}},
      {"a =\n", "found '\\n' expected something else, '..', or '['", {3, 4}},
      {"a = ", "found end of input expected something else, '..', or '['", {4, 4}},
      {"a = 1,\n", "found '\\n' expected something else, '..', or '['", {6, 7}},
      {"a = @\n", "found '<error>' expected something else, '..', or '['", {4, 5}},
      {"a = - 1\n", "found '-' expected something else, '..', or '['", {4, 5}},
      {"a = x.\n", "found '\\n' expected something else", {6, 7}},
      {"a = x..y\n", "found '..' expected '.', ',', '\\n', or end of input", {5, 7}},
      {"a = \"s\"..\n", "found '..' expected ',', '\\n', or end of input", {7, 9}},
      {"a = 1..2..3\n", "found '..' expected ',', '\\n', or end of input", {8, 10}},
      {"a = [1 2]\n", "found '2' expected '..', ',', or ']'", {7, 8}},
      {"a = [1, }\n", "found '}' expected '\\n', something else, '..', '[', or ']'", {8, 9}},
      {"a = [/a, /b]\n", "found 'Path(\"/b]\")' expected ',', or ']'", {9, 12}},
      {"a = [\n1]\n", "found '\\n' expected something else, '..', '[', or ']'", {5, 6}},
      {"a = [1\n]\n", "found '\\n' expected '..', ',', or ']'", {6, 7}},
      {"a = [1,, 2]\n", "found ',' expected '\\n', something else, '..', '[', or ']'", {7, 8}},
      {"n { a = 1 }\n", "found '}' expected '..', ',', '\\n', or end of input", {10, 11}},
      {"n {", "found end of input expected '\\n', '<-', something else, or '}'", {3, 3}},
      {"= foo\n", "found 'foo' expected something else", {2, 5}},
      {"a. = 1\n", "found '<-' expected something else", {3, 4}},
      {"true.x = 1\n",
       "found 'true' expected '\\n', '<-', something else, or end of input",
       {0, 4}},
      {"x = 1\n#c",
       "found '<error>' expected '\\n', '<-', something else, or end of input",
       {6, 8}},
      {"a = 1\nb = 2 3\nc = ]\n", "found '3' expected '..', ',', '\\n', or end of input", {12, 13}},
      {"a, b = 1, 2, 3\n", mismatched, {0, 1}},
      {"a = 1, 2\n", mismatched, {0, 1}},
      {"a, b {\n}\n", multiple, {0, 1}},
      {"n {\n  x.y, z = 1, 2, 3\n}\n", mismatched, {6, 7}},
      {"a, b {\n c = 1, 2\n}\n", mismatched, {8, 9}},
      {"a = 1..2.5\n", mixed, {4, 10}},
      {"a = 1.5..2, 3\n", mixed, {4, 10}},
      {"a = 3, 1..2.5\n", mixed, {7, 13}},
      {"a = [1..2.5]\n", mixed, {5, 11}},
      // After a separator the Newline attempt is already pending at the
      // range's first token, so the merged error keeps that token's span.
      {"a = [0, 1..2.5]\n", mixed, {8, 9}},
  };
  for (const ErrorCase& c : cases) {
    const ParseOutcome outcome = parse_text(c.text);
    // Must be fatal, since `errors[0]` is read below; it also ends the whole table at the first
    // case with another count.
    ASSERT_EQ(outcome.errors.size(), 1U) << c.text;
    // Holds even when earlier lines were valid: `a = 1` before a faulty `b = 2 3` is not returned
    // either.
    EXPECT_TRUE(outcome.statements.empty()) << c.text;
    EXPECT_EQ(parse_error_text(outcome.errors[0]), c.error) << c.text;
    EXPECT_EQ(outcome.errors[0].span, c.span) << c.text;
  }
}

std::string repeated(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// Catches a stack overflow on deep nesting: blocks and arrays share one
// bound, and the level past it is an error at its opening token.
TEST(Grammar, NestingDepthIsBounded) {
  const std::size_t n = kMaxNestingDepth;
  EXPECT_TRUE(parse_text("a = " + repeated("[", n) + repeated("]", n)).ok());
  EXPECT_TRUE(parse_text(repeated("n {\n", n) + repeated("}\n", n)).ok());
  // n - 1 blocks plus one array reach exactly n levels, the deepest nesting still accepted.
  EXPECT_TRUE(parse_text(repeated("n {\n", n - 1) + "a = [1]\n" + repeated("}\n", n - 1)).ok());

  const ParseOutcome arrays = parse_text("a = " + repeated("[", n + 1) + repeated("]", n + 1));
  ASSERT_FALSE(arrays.ok());
  EXPECT_EQ(parse_error_text(arrays.errors[0]), kNestingTooDeep);
  // `a = ` takes four bytes, so the bracket numbered n + 1 sits at offset 4 + n.
  EXPECT_EQ(arrays.errors[0].span, (Span{4 + n, 5 + n}));

  // Written without line breaks so that each opening piece is three bytes. The piece one past the
  // limit starts at 3n, and its brace is the third byte, at 3n + 2.
  const ParseOutcome blocks = parse_text(repeated("n {", n + 1) + repeated("}", n + 1));
  ASSERT_FALSE(blocks.ok());
  EXPECT_EQ(parse_error_text(blocks.errors[0]), kNestingTooDeep);
  EXPECT_EQ(blocks.errors[0].span, (Span{3 * n + 2, 3 * n + 3}));

  // Neither kind exceeds the bound alone; n blocks and one array together make n + 1 levels.
  const ParseOutcome mixed = parse_text(repeated("n {\n", n) + "a = [1]\n" + repeated("}\n", n));
  ASSERT_FALSE(mixed.ok());
  EXPECT_EQ(parse_error_text(mixed.errors[0]), kNestingTooDeep);

  // The brackets are never closed, yet the depth error has to be reported rather than the end of
  // input, so parsing must stop at the limit instead of descending further.
  const ParseOutcome huge = parse_text("a = " + repeated("[", 200000));
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(parse_error_text(huge.errors[0]), kNestingTooDeep);
}

// Catches crashes and malformed errors on arbitrary input: every text
// either parses or yields exactly one error whose span lies in the text.
TEST(Grammar, ArbitraryTextGivesStatementsOrOneError) {
  // Pieces are joined without separators, so neighbours can fuse into other tokens: `a` and `true`
  // become the identifier `atrue`, and `/p` absorbs a following `]`.
  const std::vector<std::string> pieces = {
      "a", ".",   "..", ",",     "=",  "{",    "}",  "[",    "]", "\n",   " ",
      "1", "2.5", "3m", "\"s\"", "/p", "#c\n", "_x", "true", "-", "\xFF", "1..2.5"};
  // A fixed seed with plain `rng() %` gives the same texts on every standard library, which the
  // standard distributions would not guarantee.
  std::mt19937 rng(777);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const std::size_t count = rng() % 16;
    for (std::size_t i = 0; i < count; ++i) text += pieces[rng() % pieces.size()];
    const ParseOutcome outcome = parse_text(text);
    // Accepted texts are not examined further; for them the round only shows that parsing
    // finishes.
    if (outcome.ok()) continue;
    ASSERT_EQ(outcome.errors.size(), 1U) << text;
    EXPECT_TRUE(outcome.statements.empty()) << text;
    const Span span = outcome.errors[0].span;
    // Equality is allowed because an error at the end of input has an empty span.
    EXPECT_LE(span.start, span.end) << text;
    EXPECT_LE(span.end, text.size()) << text;
    EXPECT_FALSE(parse_error_text(outcome.errors[0]).empty()) << text;
  }
}

}  // namespace
}  // namespace selvarin
