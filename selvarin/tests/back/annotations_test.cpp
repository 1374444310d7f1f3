#include "annotations.hpp"

#include <gtest/gtest.h>

namespace selvarin {
namespace {

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Each row would catch a wrong end of a covered run or block (a depth count
// that loses its starting level), a wrong name rule, or a pending annotation
// closed at the wrong time.
TEST(Annotations, Table) {
  struct Case {
    const char* text;
    Annotations expected;
  };
  const Case cases[] = {
      {"", {}},
      {"# @x\na = 1\nb = 2\n\n", {{"x", Ranges{{1, 2}}}}},
      {"# @x\nns {\ninner {\nv = 1\n}\n}\n", {{"x", Ranges{{1, 5}}}}},
      {"# @x\n\n  \nns {\n}\nafter\n", {{"x", Ranges{{3, 4}}}}},
      {"# @x\nns { # note\nv = 1\n", {{"x", Ranges{{1, 2}}}}},
      {"# @x\n# see {\nv = 1\n}\n", {{"x", Ranges{{1, 3}}}}},
      {"# @x\nns {\nv = 1\n", {{"x", Ranges{{1, 2}}}}},
      {"# @a\nx = 1\n# @b\ny = 2", {{"a", Ranges{{1, 1}}}, {"b", Ranges{{3, 3}}}}},
      {"# @a\n# @b\n", {{"a", Ranges{{1, 0}}}, {"b", Ranges{{2, 1}}}}},
      {"# @a\n\nx = 1\n", {{"a", Ranges{{1, 0}}}}},
      {"x = 1\n# @a", {{"a", Ranges{{2, 1}}}}},
      {"# @a\nx = 1\n# @b\nns {\n}\n\n", {{"b", Ranges{{3, 4}}}, {"a", Ranges{{1, 4}}}}},
      {"# @n\nx = 1\n# @n\nns {\n}\n\n", {{"n", Ranges{{3, 4}, {1, 4}}}}},
      {"## @x\n#@y\n# x @z\n# # @z\na = 1 # @z\n", {{"x", Ranges{{1, 0}}}, {"y", Ranges{{2, 4}}}}},
      {"# @x {\nv = 1\n", {{"x {", Ranges{{1, 1}}}}},
      {"# @a b\r\nv = 1\r\n\r\n#@\n", {{"a b", Ranges{{1, 1}}}, {"", Ranges{{4, 3}}}}},
      {"\t# @x \u00a0\nv = 1\n\u3000\n", {{"x", Ranges{{1, 1}}}}},
      {"# @x\n} {\n", {{"x", Ranges{{1, 1}}}}},
      // Block ends matched by depth: lines that both close and open, blocks
      // inside annotated blocks, a stray closing line before the block.
      {"# @x\na {\n} {\n\n}\n}\n", {{"x", Ranges{{1, 4}}}}},
      {"# @o\na {\n# @i\nb {\n}\n}\n", {{"o", Ranges{{1, 5}}}, {"i", Ranges{{3, 4}}}}},
      {"}\n# @x\na {\n}\n}\n", {{"x", Ranges{{2, 3}}}}},
  };
  for (const Case& c : cases) {
    Annotations got = extract_annotations(c.text);
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

}  // namespace
}  // namespace selvarin
