#include "flatten.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "statement_builders.hpp"
#include "temp_dir.hpp"

namespace selvarin {
namespace {

using namespace selvarin::testing;

// Serves hand-built files by exact path and records which paths were asked for.
struct FakeFiles {
  std::map<std::string, std::vector<Statement>> files;
  std::vector<std::string> asked;

  FileId id_of(const std::string& path) const {
    return FileId{1, static_cast<std::uint64_t>(std::distance(files.begin(), files.find(path)))};
  }

  IncludeLoader loader() {
    return [this](const std::string& path) -> platform::Result<ParsedFile> {
      asked.push_back(path);
      const auto it = files.find(path);
      if (it == files.end()) return platform::Error("Could not find file: " + path);
      return ParsedFile{it->second, id_of(path)};
    };
  }
};

std::vector<Assign> flat(std::vector<Statement> statements, FakeFiles& files,
                         std::string_view base = "d") {
  auto result = flatten_statements(std::move(statements), base, files.loader());
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message());
  return result.ok() ? *result : std::vector<Assign>{};
}

std::string failure(std::vector<Statement> statements, FakeFiles& files,
                    std::string_view base = "d") {
  auto result = flatten_statements(std::move(statements), base, files.loader());
  return result.ok() ? "<no error>" : result.error().message();
}

// Would catch block paths applied to references, in the wrong order, or lost
// for multi-target assignments and underscore segments.
TEST(Flatten, BlocksPrefixTargetsOnly) {
  FakeFiles none;
  EXPECT_EQ(
      flat(
          {block({"a"}, {stmt(assign({"b"}, {integer(1)})), stmt(assign({"c"}, {var("b")}))}),
           block({"a", "b"}, {stmt(assign({"c"}, {integer(1)}))}),
           block({"a"}, {block({"b"}, {block({"_c"}, {stmt(assign({"_x", "y"}, {integer(2)}))})})}),
           block({"e"}, {}), block({"f"}, {block({"g"}, {})})},
          none),
      (std::vector<Assign>{assign({"a.b"}, {integer(1)}), assign({"a.c"}, {var("b")}),
                           assign({"a.b.c"}, {integer(1)}),
                           assign({"a.b._c._x", "a.b._c.y"}, {integer(2)})}));
}

// Would catch includes resolved against the wrong directory, placed out of
// order, or missing the enclosing block's path.
TEST(Flatten, IncludesSpliceInPlace) {
  FakeFiles files;
  files.files["d/./v.conf"] = {stmt(assign({"v"}, {integer(2)}))};
  files.files["d/./sub/x.conf"] = {stmt(assign({"x"}, {integer(1)})),
                                   block({"b"}, {include("./y.conf")})};
  files.files["d/./sub/./y.conf"] = {stmt(assign({"y"}, {integer(3)}))};
  files.files["/abs/z.conf"] = {stmt(assign({"z"}, {integer(4)}))};
  EXPECT_EQ(flat({stmt(assign({"v"}, {integer(1)})), include("./v.conf"),
                  stmt(assign({"v"}, {integer(3)})), block({"a"}, {include("./sub/x.conf")}),
                  include("/abs/z.conf"), include("./v.conf")},
                 files),
            (std::vector<Assign>{assign({"v"}, {integer(1)}), assign({"v"}, {integer(2)}),
                                 assign({"v"}, {integer(3)}), assign({"a.x"}, {integer(1)}),
                                 assign({"a.b.y"}, {integer(3)}), assign({"z"}, {integer(4)}),
                                 assign({"v"}, {integer(2)})}));
  EXPECT_EQ(files.asked,
            (std::vector<std::string>{"d/./v.conf", "d/./sub/x.conf", "d/./sub/./y.conf",
                                      "/abs/z.conf", "d/./v.conf"}));

  FakeFiles here;
  here.files["./w.conf"] = {};
  EXPECT_TRUE(flat({include("./w.conf")}, here, "").empty());
  here.files["/base/./w.conf"] = {};
  EXPECT_TRUE(flat({include("./w.conf")}, here, "/base/").empty());
  EXPECT_EQ(here.asked.back(), "/base/./w.conf");
}

// Would catch an include cycle that recurses without end, or a repeated
// include without a cycle taken for one.
TEST(Flatten, IncludeCycles) {
  FakeFiles files;
  files.files["d/./self.conf"] = {include("./self.conf")};
  files.files["d/./a.conf"] = {stmt(assign({"a"}, {integer(1)})), include("./b.conf")};
  files.files["d/./b.conf"] = {block({"n"}, {include("./a.conf")})};
  files.files["d/./leaf.conf"] = {stmt(assign({"l"}, {integer(1)}))};
  files.files["d/./twice.conf"] = {include("./leaf.conf"), include("./leaf.conf")};
  EXPECT_EQ(failure({include("./self.conf")}, files), "Include cycle detected: d/./self.conf");
  EXPECT_EQ(failure({include("./a.conf")}, files), "Include cycle detected: d/./a.conf");
  EXPECT_EQ(flat({include("./twice.conf"), include("./twice.conf")}, files).size(), 4u);

  // The compiled file itself counts as open.
  auto result = flatten_statements({include("./leaf.conf")}, "d", files.loader(),
                                   {files.id_of("d/./leaf.conf")});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "Include cycle detected: d/./leaf.conf");
}

// Would catch block paths copied in front of targets without bound: 250
// levels of blocks around short assignments made every four bytes of text
// 8 KB of names, gigabytes for a file of a few MiB.
TEST(Flatten, BlockPathCopiesAreBounded) {
  const auto deep = [](std::size_t levels, std::size_t targets) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < targets; ++i) names.push_back(fmt::format("t{}", i));
    std::vector<Statement> body{stmt(assign(names, {integer(1)}))};
    for (std::size_t i = 0; i < levels; ++i) body = {block({"n"}, std::move(body))};
    return body;
  };
  // One copy of 250 one-letter segments: 250 strings of 32 bytes and 1 byte each.
  const std::size_t copy = 250 * (sizeof(std::string) + 1);
  const std::size_t fits = (std::size_t{64} << 20) / copy;
  FakeFiles none;
  EXPECT_EQ(flat(deep(250, fits), none).front().targets.back().namespace_.size(), 250u);
  EXPECT_EQ(failure(deep(250, fits + 1), none),
            "Block paths copied into names take more than 64 MiB.");
  // The bound counts every copy, across assignments and included files.
  FakeFiles files;
  files.files["d/./leaf.conf"] = deep(0, fits / 2 + 1);
  std::vector<Statement> twice{include("./leaf.conf"), include("./leaf.conf")};
  for (int i = 0; i < 250; ++i) twice = {block({"n"}, std::move(twice))};
  EXPECT_EQ(failure(std::move(twice), files),
            "Block paths copied into names take more than 64 MiB.");
}

// Would catch failures swallowed, changed, or reported for the wrong path.
TEST(Flatten, Failures) {
  TempDir dir;
  std::filesystem::create_directories(dir.at("sub.conf"));
  FakeFiles files;
  files.files["/"] = {};
  files.files["d/./bad.conf"] = {stmt(assign({"ok"}, {integer(1)})), include("./missing.conf")};
  EXPECT_EQ(failure({include("./sub.conf")}, files, dir.path()),
            "File is a directory: " + dir.path() + "/./sub.conf");
  EXPECT_TRUE(files.asked.empty());
  EXPECT_EQ(failure({block({"a"}, {include("./bad.conf")})}, files),
            "Could not find file: d/./missing.conf");
  EXPECT_EQ(failure({include("/")}, files), "Can not get parent directory of file.");
}

}  // namespace
}  // namespace selvarin
