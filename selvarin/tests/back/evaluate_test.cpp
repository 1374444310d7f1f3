/*
 * Checks the in-place evaluation of parsed assignments, where a reference is replaced by the value
 * its name has at that point, or by a bare word if it has none. The table tests run small
 * hand-built programs and compare either the values read back through a scope or the exact failure
 * message. Two further tests cover cost: a long chain of self references, and values that grow by
 * being copied through references. The last test generates random programs and compares the
 * rewritten assignments with a slow oracle, a pair of mutually recursive functions that work only
 * from the unevaluated program.
 */
#include "evaluate.hpp"

#include <gtest/gtest.h>

#include <random>

#include "scope.hpp"
#include "statement_builders.hpp"

namespace selvarin {
namespace {

using namespace selvarin::testing;

// Evaluates and returns the value the table would give each asked name.
std::vector<std::optional<Rhs>> evaluated(std::vector<Assign> program,
                                          const std::vector<std::string>& names) {
  // Evaluation rewrites `program` itself, so it has to run before the scope takes the assignments
  // over.
  EXPECT_TRUE(evaluate_assignments(program).ok());
  ConfigScope scope = make_root_scope(std::move(program));
  // Keeps the scope quiet on release, since a test may ask for only some of the names it defines.
  scope.set_root(false);
  std::vector<std::optional<Rhs>> out;
  for (const std::string& name : names) out.push_back(*scope.resolve(name));
  return out;
}

// Each row would catch a reference that looks forward, at the wrong assignment
// or at the wrong value of a multi-target assignment, or a bare word that
// keeps its namespace.
TEST(Evaluate, ReferenceTable) {
  struct Case {
    const char* what;
    std::vector<Assign> program;
    std::vector<std::string> names;
    std::vector<std::optional<Rhs>> expected;
  };
  // Values are settled in program order. In "no cycle", `a = b` comes first and finds no `b`, so
  // `a` becomes the word "b"; `b = a` then copies that word. In "value at that point", `c` keeps 1
  // although `a` reads as 2 at the end.
  const std::vector<Case> cases = {
      {"backward", {assign({"a"}, {integer(1)}), assign({"b"}, {var("a")})}, {"b"}, {integer(1)}},
      {"chain",
       {assign({"a"}, {integer(1)}), assign({"b"}, {var("a")}), assign({"c"}, {var("b")})},
       {"c"},
       {integer(1)}},
      {"forward is a word",
       {assign({"b"}, {var("a")}), assign({"a"}, {integer(1)})},
       {"b", "a"},
       {word("a"), integer(1)}},
      {"value at that point",
       {assign({"a"}, {integer(1)}), assign({"c"}, {var("a")}), assign({"a"}, {integer(2)})},
       {"c", "a"},
       {integer(1), integer(2)}},
      {"bare words",
       {assign({"x"}, {var("Reliable")}), assign({"y"}, {var("True")})},
       {"x", "y"},
       {word("Reliable"), word("True")}},
      {"last segment only", {assign({"m"}, {var("some.thing")})}, {"m"}, {word("thing")}},
      {"namespace is no value",
       {assign({"a.b"}, {integer(1)}), assign({"c"}, {var("a")}), assign({"d"}, {var("a.b")})},
       {"c", "d"},
       {word("a"), integer(1)}},
      {"nested arrays",
       {assign({"a"}, {integer(2)}),
        assign({"b"}, {array({var("a"), array({var("a"), integer(3)})})})},
       {"b"},
       {array({integer(2), array({integer(2), integer(3)})})}},
      {"array through reference",
       {assign({"a"}, {integer(2)}), assign({"t"}, {array({var("a")})}), assign({"u"}, {var("t")})},
       {"u"},
       {array({integer(2)})}},
      {"pairwise",
       {assign({"a", "b"}, {integer(1), integer(2)}), assign({"c"}, {var("b")})},
       {"c"},
       {integer(2)}},
      {"shared value",
       {assign({"a", "b"}, {integer(5)}), assign({"c"}, {var("b")})},
       {"c"},
       {integer(5)}},
      {"first position of a repeated target",
       {assign({"a", "a"}, {integer(1), integer(2)}), assign({"c"}, {var("a")})},
       {"c"},
       {integer(1)}},
      {"own assignment is not visible",
       {assign({"a", "b"}, {integer(1), var("a")})},
       {"b"},
       {word("a")}},
      {"self reference", {assign({"a"}, {var("a")})}, {"a"}, {word("a")}},
      {"self reference after a value",
       {assign({"a"}, {integer(1)}), assign({"a"}, {var("a")})},
       {"a"},
       {integer(1)}},
      {"no cycle",
       {assign({"a"}, {var("b")}), assign({"b"}, {var("a")})},
       {"a", "b"},
       {word("b"), word("b")}},
      {"underscore name defined",
       {assign({"_p"}, {integer(3)}), assign({"q"}, {var("_p")})},
       {"q"},
       {integer(3)}},
      {"paths and ranges stay",
       {assign({"p"}, {Rhs{Path{"./a"}}}), assign({"r"}, {Rhs{FullRange{}}})},
       {"p", "r"},
       {Rhs{Path{"./a"}}, Rhs{FullRange{}}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(evaluated(c.program, c.names), c.expected) << c.what;
  }
}

// An undefined underscore name must fail, also inside an array and after
// values that did evaluate.
TEST(Evaluate, UndefinedUnderscoreNameFails) {
  // The three programs cover a plain undefined name, one whose last segment alone has the
  // underscore, and a self reference, which fails because an assignment does not see its own
  // target.
  for (std::vector<Assign> program :
       {std::vector<Assign>{assign({"q"}, {var("_p")})},
        std::vector<Assign>{assign({"a"}, {integer(1)}),
                            assign({"b"}, {array({var("a"), var("x._p")})})},
        std::vector<Assign>{assign({"_p"}, {var("_p")})}}) {
    const platform::Status status = evaluate_assignments(program);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "Predef variables can not be assigned.");
  }
}

// A lookup that re-evaluated every earlier assignment would never finish here.
TEST(Evaluate, LongSelfReferenceChainFinishes) {
  std::vector<Assign> program{assign({"x"}, {integer(7)})};
  // Re-evaluating all earlier assignments on each lookup doubles the work per line, giving about
  // 2^200 steps for the last one.
  for (int i = 0; i < 200; ++i) program.push_back(assign({"x"}, {var("x")}));
  EXPECT_EQ(evaluated(program, {"x"}), std::vector<std::optional<Rhs>>{integer(7)});
}

// Would catch references that let values grow without bound: each doubling
// line exhausts memory within forty lines, a long string copied through a few
// levels of arrays takes gigabytes in few values, and ever deeper nesting
// overflows the stack when the values are copied or released.
TEST(Evaluate, GrowthThroughReferencesIsBounded) {
  // Assigns 1 to `x`, then the same value `times` times. With `[x]` each line adds one array
  // level, so 256 lines reach depth 256; with `[x, x]` each line doubles the number of leaves.
  const auto repeated = [](Rhs value, int times) {
    std::vector<Assign> program{assign({"x"}, {integer(1)})};
    for (int i = 0; i < times; ++i) program.push_back(assign({"x"}, {value}));
    return program;
  };
  // Wraps `value` in `depth` arrays. In the "deep copy" row a value 200 levels deep lands inside
  // 57 more, which makes 257, one past the limit, though neither part exceeds it alone.
  const auto nested = [](Rhs value, int depth) {
    for (int i = 0; i < depth; ++i) value = array({std::move(value)});
    return value;
  };
  struct Case {
    const char* what;
    std::vector<Assign> program;
    const char* error;  // nullptr: evaluates
  };
  // In the long string row `a` holds 100 strings of 4000 bytes (400 KB), `b` 100 copies of that
  // (40 MB) and `c` would need 320 MB, all with only 80,000 strings in `c`.
  const Case cases[] = {
      {"256 levels", repeated(array({var("x")}), 256), nullptr},
      {"257 levels", repeated(array({var("x")}), 257),
       "References nest arrays more than 256 levels deep."},
      {"deep copy into a deep place",
       {assign({"a"}, {nested(integer(1), 200)}), assign({"b"}, {nested(var("a"), 57)})},
       "References nest arrays more than 256 levels deep."},
      {"doubling", repeated(array({var("x"), var("x")}), 40),
       "References copy more than 64 MiB of values."},
      {"long string through arrays",
       {assign({"s"}, {Rhs{Scalar(std::string(4000, 's'))}}),
        assign({"a"}, {array(std::vector<Rhs>(100, var("s")))}),
        assign({"b"}, {array(std::vector<Rhs>(100, var("a")))}),
        assign({"c"}, {array(std::vector<Rhs>(8, var("b")))})},
       "References copy more than 64 MiB of values."},
      {"many small copies", repeated(var("x"), 100000), nullptr},
  };
  for (const Case& c : cases) {
    std::vector<Assign> program = c.program;
    const platform::Status status = evaluate_assignments(program);
    // Success is mapped to a text too, so one comparison catches both an unexpected failure and a
    // missing one, and `error()` is read only after a failure.
    EXPECT_EQ(status.ok() ? std::string("<ok>") : status.error().message(),
              c.error ? c.error : "<ok>")
        << c.what;
  }
}

// The evaluation as first described: a lookup re-evaluates what it finds
// against the assignments before it. Exponential, used only as an oracle.
struct Lookup {
  // Set when an undefined underscore name was met on the way. If it is false and `value` is empty,
  // the name simply has no assignment before the limit.
  bool failed = false;
  std::optional<Rhs> value;
};
bool substitute_by_rescan(Rhs& value, const std::vector<Assign>& all, std::size_t limit);

// Only assignments with an index below `limit` are visible. The scan goes on after a match, so the
// last matching assignment wins.
Lookup lookup_by_rescan(const std::vector<Assign>& all, const VarName& name, std::size_t limit) {
  Lookup result;
  for (std::size_t k = 0; k < limit; ++k) {
    const Assign& a = all[k];
    std::size_t p = 0;
    while (p < a.targets.size() && !(a.targets[p] == name)) ++p;
    if (p == a.targets.size()) continue;
    // A single value is shared by all targets. Otherwise a target without a value at its own
    // position defines nothing, and an earlier value of that name stays in force.
    if (a.values.size() != 1 && p >= a.values.size()) continue;
    Rhs copy = a.values.size() == 1 ? a.values[0] : a.values[p];
    // Passing `k` instead of `limit` lets the found value see only what came before its own
    // assignment. It also ends the recursion, as the limit shrinks with every lookup.
    if (!substitute_by_rescan(copy, all, k)) return Lookup{true, std::nullopt};
    result.value = std::move(copy);
  }
  return result;
}

bool substitute_by_rescan(Rhs& value, const std::vector<Assign>& all, std::size_t limit) {
  if (auto* items = std::get_if<Array>(&value.value)) {
    for (Rhs& item : items->items) {
      if (!substitute_by_rescan(item, all, limit)) return false;
    }
    return true;
  }
  const auto* name = std::get_if<VarName>(&value.value);
  if (name == nullptr) return true;
  Lookup found = lookup_by_rescan(all, *name, limit);
  if (found.failed) return false;
  if (found.value) {
    value = std::move(*found.value);
    return true;
  }
  if (name->kind == VarKind::Predef) return false;
  // Copied first because `name` points into `value`, and the assignment below destroys what it
  // points to.
  const std::string text = name->name;
  value.value = Scalar(text);
  return true;
}

// The indexed evaluation must give exactly what the re-scanning lookup gives,
// on random programs with repeated names, multi-target assignments, odd value
// counts, arrays and underscore names.
TEST(Evaluate, MatchesRescanningLookupOnRandomPrograms) {
  // `x` is both a name of its own and the namespace of `x.y`, so mixing the two up would show.
  const std::vector<std::string> names = {"a", "b", "c", "_p", "x.y", "x"};
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(12345);
  // Gives 0 to n - 1, so `n` must be at least 1.
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  std::function<Rhs(int)> random_value = [&](int depth) -> Rhs {
    // At depth 0 the array kind cannot be drawn, which ends the recursion. Starting from depth 2,
    // arrays nest at most two levels.
    const std::size_t kind = pick(depth > 0 ? 4 : 3);
    if (kind == 0) return integer(static_cast<std::int64_t>(pick(5)));
    if (kind <= 2) return var(names[pick(names.size())]);
    std::vector<Rhs> items;
    for (std::size_t i = 0, n = pick(3); i < n; ++i) items.push_back(random_value(depth - 1));
    return array(std::move(items));
  };
  for (int round = 0; round < 3000; ++round) {
    std::vector<Assign> program;
    for (std::size_t i = 0, n = 1 + pick(7); i < n; ++i) {
      std::vector<std::string> targets;
      for (std::size_t t = 0, m = 1 + pick(3); t < m; ++t)
        targets.push_back(names[pick(names.size())]);
      // One time in six the count is drawn from 0 to two targets' worth of slack below
      // `targets.size() + 2`: for two targets, 0 to 3 values. Otherwise there is one shared value
      // or one per target.
      std::size_t values = pick(6) == 0 ? pick(targets.size() + 2) : (pick(2) ? 1 : targets.size());
      std::vector<Rhs> rhs;
      for (std::size_t v = 0; v < values; ++v) rhs.push_back(random_value(2));
      program.push_back(assign(targets, std::move(rhs)));
    }

    std::vector<Assign> expected = program;
    bool expected_ok = true;
    for (std::size_t i = 0; i < expected.size() && expected_ok; ++i) {
      for (Rhs& value : expected[i].values) {
        // Looks names up in the untouched `program`, not in the partly rewritten `expected`,
        // because the oracle evaluates what it finds itself.
        if (!substitute_by_rescan(value, program, i)) {
          expected_ok = false;
          break;
        }
      }
    }
    std::vector<Assign> actual = program;
    const bool actual_ok = evaluate_assignments(actual).ok();
    ASSERT_EQ(actual_ok, expected_ok) << "round " << round;
    // After a failure the oracle has stopped partway, so only the outcome is comparable, not the
    // assignments.
    if (expected_ok) {
      ASSERT_EQ(actual, expected) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace selvarin
