#include "source_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "temp_dir.hpp"
#include "utf8.hpp"

namespace selvarin {
namespace {

using namespace selvarin::testing;

std::string read_failure(std::string_view path) {
  auto result = read_source_file(path);
  return result.ok() ? "<read>" : result.error().message();
}

// Would catch a path through a plain file taken for a missing file, a path
// shown with raw ill-formed bytes, or content altered on the way in (the
// other causes are covered through compile_file).
TEST(SourceFile, ReadCausesAndContent) {
  TempDir dir;
  const std::string good = dir.write("good.conf", "a = 1\r\n");
  EXPECT_EQ(read_failure(dir.at("good.conf/x")),
            "Unexpected error for file: " + dir.at("good.conf/x"));
  EXPECT_EQ(read_failure(dir.at("\xFF.conf")),
            "Could not find file: " + dir.at("\xEF\xBF\xBD.conf"));
  ASSERT_TRUE(read_source_file(good).ok());
  EXPECT_EQ(read_source_file(good)->text, "a = 1\r\n");
}

// Would catch a device that never ends read until memory runs out (the
// process then aborted), the size bound refusing a small pipe, or a bound so
// loose that compiling a dense file at it takes gigabytes.
TEST(SourceFile, SizeBoundAndPipes) {
  EXPECT_EQ(read_failure("/dev/zero"), "File is larger than 1 MiB: /dev/zero");
  TempDir dir;
  const std::size_t bound = std::size_t{1} << 20;
  EXPECT_EQ(read_failure(dir.write("at.conf", std::string(bound, '#'))), "<read>");
  const std::string over = dir.write("over.conf", std::string(bound + 1, '#'));
  EXPECT_EQ(read_failure(over), "File is larger than 1 MiB: " + over);

  // A pipe named through /dev/fd, as a shell's process substitution passes it.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const std::string text = "a = 1\n";
  ASSERT_EQ(::write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(ends[1]);
  const auto piped = read_source_file("/dev/fd/" + std::to_string(ends[0]));
  ::close(ends[0]);
  ASSERT_TRUE(piped.ok()) << piped.error().message();
  EXPECT_EQ(piped->text, text);
}

// Would catch an unreadable file reported as missing (root reads everything,
// so the case needs an ordinary user).
TEST(SourceFile, PermissionDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "root bypasses file permissions";
  TempDir dir;
  const std::string locked = dir.write("locked.conf", "a = 1\n");
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  EXPECT_EQ(read_failure(locked), "No permission to read file: " + locked);
}

// Two spellings of one file must be the same file, or include cycles escape.
TEST(SourceFile, IdentityIgnoresSpelling) {
  TempDir dir;
  dir.write("a.conf", "");
  dir.write("b.conf", "");
  const FileId a = read_source_file(dir.at("a.conf"))->id;
  EXPECT_EQ(read_source_file(dir.path() + "/./x/../a.conf").ok(), false);  // x does not exist
  EXPECT_EQ(read_source_file(dir.path() + "//./a.conf")->id, a);
  EXPECT_NE(read_source_file(dir.at("b.conf"))->id, a);
}

// Each row would catch an off-by-one window, a kept carriage return, or a
// missing final line break.
TEST(SourceFile, WindowTable) {
  using W = std::optional<std::uint64_t>;
  struct Case {
    const char* content;
    W first, last;
    const char* text;
  };
  const Case cases[] = {
      {"", {}, {}, "\n"},
      {"a\r\nb\r\n", {}, {}, "a\nb\n"},
      {"a\nb", {}, {}, "a\nb\n"},
      {"a\nb\r", {}, {}, "a\nb\r\n"},
      {"a\r\r\nb", {}, {}, "a\r\nb\n"},
      {"\n\n", {}, {}, "\n\n"},
      {"1\n2\n3\n4\n5\n", 2, 3, "2\n3\n"},
      {"1\n2\n3\n", 0, {}, "1\n2\n3\n"},
      {"1\n2\n3\n", 1, 2, "1\n2\n"},
      {"1\n2\n3\n", {}, 0, "1\n"},
      {"1\n2\n3\n", 3, 2, "\n"},
      {"1\n2\n3\n", 2, 99, "2\n3\n"},
      {"1\n2\n3\n", 7, {}, "\n"},
      {"1\n2\n3\n", UINT64_MAX, UINT64_MAX, "\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(window_lines(c.content, c.first, c.last), c.text) << c.content;
  }
}

// Each row would catch a parent that keeps the file name, loses the root, or
// answers for a path that has no parent.
TEST(SourceFile, ParentDirectoryTable) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"a/b.conf", "a"},   {"b.conf", ""},       {"/b.conf", "/"},
      {"./b.conf", "."},   {"a//b", "a"},        {"a/b/", "a"},
      {"a/./b", "a"},      {"a/b/.", "a"},       {"/a/b/c", "/a/b"},
      {".", ""},           {"a/..", "a"},        {"", std::nullopt},
      {"/", std::nullopt}, {"//", std::nullopt},
  };
  for (const auto& [path, parent] : cases) EXPECT_EQ(parent_directory(path), parent) << path;
}

// Would catch an absolute include joined to the base, or a doubled separator.
TEST(SourceFile, IncludeFilePath) {
  EXPECT_EQ(include_file_path("d", "./e.conf"), "d/./e.conf");
  EXPECT_EQ(include_file_path("d/", "./e.conf"), "d/./e.conf");
  EXPECT_EQ(include_file_path("", "./e.conf"), "./e.conf");
  EXPECT_EQ(include_file_path("d", "/abs/e.conf"), "/abs/e.conf");
}

// Would catch ill-formed sequences accepted (overlong, surrogate, beyond
// U+10FFFF, truncated) or replaced by the wrong number of U+FFFD.
TEST(Utf8, ValidationAndLossyTable) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xC0\xAF", r + r},
      {"\xED\xA0\x80", r + r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\xE2\x82", r},
      {"a\xF0\x9F\x98", "a" + r},
      {"\xFF"
       "b",
       r + "b"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(utf8_lossy(in), out);
    EXPECT_EQ(is_valid_utf8(in), in == out);
  }
}

}  // namespace
}  // namespace selvarin
