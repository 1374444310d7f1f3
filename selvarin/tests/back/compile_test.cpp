#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "selvarin/selvarin.hpp"
#include "statement_builders.hpp"
#include "temp_dir.hpp"

namespace selvarin {
namespace {

using namespace selvarin::testing;
using Names = std::vector<std::string>;

Rhs length(double metres) { return Rhs{Scalar(United{UnitKind::Length, metres})}; }
Rhs time(double seconds) { return Rhs{Scalar(United{UnitKind::Time, seconds})}; }

// A table compiled from `path` (or the failure's message), quiet on release.
struct Compiled {
  std::optional<ConfigTable> table;
  std::string error;

  explicit Compiled(platform::Result<ConfigTable> result) {
    if (result.ok()) {
      table.emplace(std::move(*result));
      table->scope.set_root(false);
    } else {
      error = result.error().message();
    }
  }
  std::optional<Rhs> get(std::string_view name) {
    EXPECT_TRUE(table) << error;
    if (!table) return std::nullopt;
    return *table->scope.resolve(name);
  }
  Names defined() const { return table ? table->scope.defined_and_used_names().first : Names{}; }
};

std::string file_error(std::string_view path) { return Compiled(compile_file(path)).error; }

// Runs `body` with the working directory set to `dir`, then restores it.
template <class F>
void in_directory(const std::string& dir, F body) {
  const std::string before = std::filesystem::current_path().string();
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  body();
  ASSERT_EQ(::chdir(before.c_str()), 0);
}

// Would catch any stage of the pipeline dropping or misplacing a value:
// includes relative to the including file, blocks, units, ranges, arrays,
// references and bare words, all found by dotted name.
TEST(Compile, FileWithIncludesEndToEnd) {
  TempDir dir;
  const std::string main = dir.write("main.conf",
                                     "# sensors first\n"
                                     "= ./parts/sensors.conf\n"
                                     "registration {\n"
                                     "  map.resolution = 50cm\n"
                                     "  max_iter = 5\n"
                                     "  range = 4m..\n"
                                     "  window = [100ms, [1s, 2]]\n"
                                     "}\n"
                                     "mode = Reliable\n"
                                     "copy, gravity = registration.max_iter, imu.gravity\n");
  dir.write("parts/sensors.conf", "imu {\n  rate = 200\n  = ./more.conf\n}\n");
  dir.write("parts/more.conf", "gravity = 9.81");  // last line without a line break

  Compiled c(compile_file(main));
  ASSERT_TRUE(c.table) << c.error;
  EXPECT_EQ(c.get("registration.map.resolution"), length(0.5));
  EXPECT_EQ(c.get("registration.range"), (Rhs{Range{Scalar(United{UnitKind::Length, 4.0}), {}}}));
  EXPECT_EQ(c.get("registration.window"), array({time(0.1), array({time(1.0), integer(2)})}));
  EXPECT_EQ(c.get("mode"), word("Reliable"));
  EXPECT_EQ(c.get("copy"), integer(5));
  EXPECT_EQ(c.get("gravity"), (Rhs{Scalar(Number::make_float(9.81))}));
  ConfigScope imu = c.table->scope.scoped({"imu"});
  EXPECT_EQ(*imu.resolve("rate"), integer(200));
  EXPECT_EQ(c.defined(), (Names{"copy", "gravity", "imu.gravity", "imu.rate", "mode",
                                "registration.map.resolution", "registration.max_iter",
                                "registration.range", "registration.window"}));
  EXPECT_EQ(c.table->source.substr(0, 16), "# sensors first\n");
}

// Would catch a text compiled without its final line break, a source or
// annotations taken from the padded copy, or a fresh table with used names.
TEST(Compile, CodeKeepsTheCallersText) {
  Compiled empty(compile_code(""));
  ASSERT_TRUE(empty.table) << empty.error;
  EXPECT_EQ(empty.table->source, "");
  EXPECT_TRUE(empty.defined().empty());

  Compiled commented(compile_code("a = 1\n# last line"));
  ASSERT_TRUE(commented.table) << commented.error;
  EXPECT_EQ(commented.table->source, "a = 1\n# last line");
  EXPECT_EQ(commented.table->scope.defined_and_used_names(), (std::pair<Names, Names>{{"a"}, {}}));

  // The comment "# {" opens a block that nothing closes: it ends on the
  // caller's last line, not on the empty line of the padded copy.
  Compiled annotated(compile_code("# @x\n# {\na = 1\n"));
  ASSERT_TRUE(annotated.table) << annotated.error;
  EXPECT_EQ(annotated.table->annotations,
            (Annotations{{"x", std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 2}}}}));
}

// Each row would catch a misnumbered window, carriage returns left in, or a
// missing final line break (annotations numbered from the window's start).
TEST(Compile, FileLineWindows) {
  TempDir dir;
  const std::string five = dir.write("five.conf", "a = 1\r\nb = 2\r\n# @n\r\nc = 3\r\nd = 4");
  struct Case {
    std::optional<std::uint64_t> first, last;
    const char* source;
    Names defined;
  };
  const Case cases[] = {
      {{}, {}, "a = 1\nb = 2\n# @n\nc = 3\nd = 4\n", {"a", "b", "c", "d"}},
      {2, 3, "b = 2\n# @n\n", {"b"}},
      {0, 1, "a = 1\n", {"a"}},
      {1, 0, "a = 1\n", {"a"}},
      {4, 2, "\n", {}},
      {4, 99, "c = 3\nd = 4\n", {"c", "d"}},
  };
  for (const Case& c : cases) {
    Compiled compiled(compile_file(five, c.first, c.last));
    ASSERT_TRUE(compiled.table) << compiled.error;
    EXPECT_EQ(compiled.table->source, c.source);
    EXPECT_EQ(compiled.defined(), c.defined) << c.source;
  }
  Compiled window(compile_file(five, 2, 4));
  EXPECT_EQ(window.table->annotations,
            (Annotations{{"n", std::vector<std::pair<std::uint64_t, std::uint64_t>>{{2, 2}}}}));
}

// Would catch reading causes mixed up, the path shown other than given,
// content that is not UTF-8 accepted, or the OS handed a path cut short at a
// NUL byte.
TEST(Compile, FileReadFailures) {
  TempDir dir;
  const std::string good = dir.write("good.conf", "a = 1\n");
  dir.write("latin1.conf", "a = \"caf\xE9\"\n");
  EXPECT_EQ(file_error(dir.at("none.conf")), "Could not find file: " + dir.at("none.conf"));
  EXPECT_EQ(file_error(dir.path()), "File is a directory: " + dir.path());
  EXPECT_EQ(file_error(dir.at("latin1.conf")),
            "Unexpected error for file: " + dir.at("latin1.conf"));
  EXPECT_EQ(file_error(good + std::string("\0", 1)),
            "Unexpected error for file: " + good + std::string("\0", 1));
  EXPECT_EQ(file_error(""), "Could not find file: ");
  EXPECT_EQ(file_error("/"), "File is a directory: /");
}

// Would catch include failures reported for the wrong path or swallowed, and
// include cycles that recurse without end.
TEST(Compile, IncludeFailuresAndCycles) {
  TempDir dir;
  std::filesystem::create_directories(dir.at("folder"));
  const auto main_with = [&](const std::string& line) {
    return dir.write("main.conf", line + "\n");
  };

  EXPECT_EQ(file_error(main_with("= ./missing.conf")),
            "Could not find file: " + dir.path() + "/./missing.conf");
  EXPECT_EQ(file_error(main_with("= ./folder")),
            "File is a directory: " + dir.path() + "/./folder");
  EXPECT_EQ(file_error(main_with("= " + dir.at("folder"))),
            "File is a directory: " + dir.at("folder"));

  EXPECT_EQ(file_error(main_with("= ./main.conf")),
            "Include cycle detected: " + dir.path() + "/./main.conf");
  dir.write("a.conf", "= ./sub/b.conf\n");
  dir.write("sub/b.conf", "x {\n= ./../a.conf\n}\n");
  EXPECT_EQ(file_error(main_with("= ./a.conf")),
            "Include cycle detected: " + dir.path() + "/./sub/./../a.conf");

  dir.write("leaf.conf", "v = 1\n");
  dir.write("twice.conf", "= ./leaf.conf\n= ./leaf.conf\n");
  Compiled repeated(compile_file(main_with("= ./twice.conf\n= ./twice.conf")));
  EXPECT_EQ(repeated.get("v"), integer(1));
}

// Would catch an include tree that multiplies the bound of one file: a file
// included again and again, or many files, each under the bound.
TEST(Compile, FilesOfOneCompileShareOneSizeBound) {
  TempDir dir;
  const std::size_t mib = std::size_t{1} << 20;
  // Comment lines of 1 KiB: cheap to compile, so only the bound can refuse.
  const auto comments = [](std::size_t bytes) {
    std::string text;
    for (; bytes >= 1024; bytes -= 1024) text += "#" + std::string(1022, '-') + "\n";
    return text + std::string(bytes, '\n');
  };
  dir.write("big.conf", comments(mib));
  dir.write("piece.conf", comments(400 * 1024));
  dir.write("v.conf", "v = 1\n");

  // The compiled file and its includes together reach the bound exactly.
  const std::string head = "= ./big.conf\n";
  const std::string tail = "= ./v.conf\n";
  const std::size_t filler = mib - head.size() - tail.size() - 6;
  Compiled fits(compile_file(dir.write("main.conf", head + comments(filler) + tail)));
  EXPECT_EQ(fits.get("v"), integer(1)) << fits.error;

  const std::string over = "Files of the configuration are larger than 2 MiB together at: ";
  EXPECT_EQ(file_error(dir.write("main.conf", "= ./big.conf\n= ./big.conf\n= ./v.conf\n")),
            over + dir.path() + "/./big.conf");
  // Three includes of a file that includes a piece twice: the sixth piece
  // passes the bound.
  dir.write("pair.conf", "= ./piece.conf\n= ./piece.conf\n");
  EXPECT_EQ(file_error(dir.write("main.conf", "= ./pair.conf\n= ./pair.conf\n= ./pair.conf\n")),
            over + dir.path() + "/./piece.conf");
  // compile_code counts the files it includes, not the caller's text.
  in_directory(dir.path(), [&] {
    Compiled code(compile_code(comments(mib) + "= ./big.conf\n= ./v.conf\n"));
    EXPECT_EQ(code.get("v"), integer(1)) << code.error;
  });
}

// Would catch nesting carried on through include lines without bound: a long
// chain of files overflowed the stack, and blocks around includes copied their
// path at every level until memory ran out.
TEST(Compile, NestingAcrossIncludesIsBounded) {
  const auto in_blocks = [](int levels, const std::string& line) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "n {\n";
    text += line + "\n";
    for (int i = 0; i < levels; ++i) text += "}\n";
    return text;
  };
  const auto too_deep = [](const std::string& path) {
    return "Includes, blocks and arrays are nested more than 256 levels deep in " + path;
  };
  TempDir dir;
  // f0 includes f1, ..., f{n-1} includes f{n}, which holds v = 1.
  const auto chain = [&](int files) {
    for (int i = 0; i < files; ++i) {
      dir.write(fmt::format("f{}", i), fmt::format("= ./f{}\n", i + 1));
    }
    dir.write(fmt::format("f{}", files), "v = 1\n");
    return dir.at("f0");
  };
  EXPECT_EQ(Compiled(compile_file(chain(256))).get("v"), integer(1));
  EXPECT_EQ(file_error(chain(257)), too_deep(dir.path() + "/./f257"));
  EXPECT_EQ(file_error(chain(20000)), too_deep(dir.path() + "/./f257"));

  const std::string inner = dir.write("inner.conf", in_blocks(5, "v = 1"));
  Compiled fits(compile_file(dir.write("fits.conf", in_blocks(250, "= ./inner.conf"))));
  EXPECT_EQ(fits.defined().size(), 1u);
  dir.write("inner.conf", in_blocks(6, "v = 1"));
  EXPECT_EQ(file_error(dir.write("blocks.conf", in_blocks(250, "= ./inner.conf"))),
            too_deep(dir.path() + "/./inner.conf"));
  dir.write("array.conf", "v = [1]\n");
  EXPECT_EQ(file_error(dir.write("arrays.conf", in_blocks(255, "= ./array.conf"))),
            too_deep(dir.path() + "/./array.conf"));
  EXPECT_TRUE(Compiled(compile_file(dir.write("arrays.conf", in_blocks(254, "= ./array.conf"))))
                  .error.empty());
}

// Would catch carriage returns removed from included files (they name files),
// or kept in the compiled file.
TEST(Compile, CarriageReturnsOfIncludedFilesStay) {
  TempDir dir;
  dir.write("x.conf\r", "v = 1\n");
  dir.write("crlf.conf", "= ./x.conf\r\n");
  Compiled c(compile_file(dir.write("main.conf", "= ./crlf.conf\r\nw = 2\r\n")));
  EXPECT_EQ(c.get("v"), integer(1));
  EXPECT_EQ(c.get("w"), integer(2));
}

// Would catch relative includes of compile_code or of a bare file name
// resolved anywhere but in the working directory.
TEST(Compile, WorkingDirectoryIncludes) {
  TempDir dir;
  dir.write("inc.conf", "v = 3\n");
  dir.write("bare.conf", "= ./inc.conf\n");
  in_directory(dir.path(), [] {
    Compiled code(compile_code("= ./inc.conf"));
    EXPECT_EQ(code.get("v"), integer(3));
    Compiled bare(compile_file("bare.conf"));
    EXPECT_EQ(bare.get("v"), integer(3));
  });
}

// Would catch a compile that carries on without a working directory to
// resolve its includes against.
TEST(Compile, CodeNeedsAWorkingDirectory) {
  TempDir dir;
  const std::string gone = dir.at("gone");
  std::filesystem::create_directories(gone);
  in_directory(gone, [&] {
    std::filesystem::remove(gone);
    const auto result = compile_code("a = 1");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), std::strerror(ENOENT));
  });
}

// Would catch parse reports missing or quoting the wrong text, and a parse
// failure inside an included file not ending the compile.
TEST(Compile, ParseFailuresAreReported) {
  TempDir dir;
  dir.write("broken.conf", "a = 1\nb c = 2\n");
  dir.write("comment_last.conf", "a = 1\n# no line break");
  dir.write("comment_ended.conf", "a = 1\n# line break\n");
  const std::string main = dir.write("main.conf", "= ./broken.conf\n");

  ::testing::internal::CaptureStderr();
  const std::string code_error = Compiled(compile_code("a = = 1")).error;
  const std::string code_report = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code_error, "Could not parse selvarin code.");
  EXPECT_NE(code_report.find("a = = 1"), std::string::npos) << code_report;

  ::testing::internal::CaptureStderr();
  const std::string include_error = file_error(main);
  const std::string include_report = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(include_error, "Could not parse selvarin code.");
  EXPECT_NE(include_report.find("b c = 2"), std::string::npos) << include_report;

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Compiled(compile_code("= " + dir.at("comment_last.conf"))).error,
            "Could not parse selvarin code.");
  EXPECT_FALSE(::testing::internal::GetCapturedStderr().empty());
  EXPECT_EQ(Compiled(compile_code("= " + dir.at("comment_ended.conf"))).get("a"), integer(1));
}

// Would catch an unwritable standard error escaping the compile as an
// exception, or passed off as an ordinary parse failure.
TEST(Compile, UnwritableReportEndsTheCompile) {
  const int full = ::open("/dev/full", O_WRONLY);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(full, STDERR_FILENO), 0);
  const std::string error = Compiled(compile_code("a = = 1")).error;
  std::clearerr(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(full);
  EXPECT_TRUE(error.starts_with("Could not write a parse report to standard error")) << error;
}

// Would catch a failed compile that still builds a table (and so warns), or
// a compiled table that is silent about names nobody read.
TEST(Compile, WarningsOnlyFromCompiledTables) {
  std::vector<std::string> records;
  platform::log::install_for_testing(
      "warn", [&](platform::log::Level, std::string_view, std::string_view message) {
        records.emplace_back(message);
      });
  struct Silence {  // the sink refers to `records`: detach it on every way out
    ~Silence() { platform::log::install_for_testing("off"); }
  } silence;
  const auto failed = compile_code("a = 1\nq = _p\n");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Predef variables can not be assigned.");
  EXPECT_TRUE(records.empty());
  {
    auto table = compile_code("ns {\n  b = 1\n}\nc = ns.b\n");
    ASSERT_TRUE(table.ok());
    ASSERT_TRUE(table->scope.resolve("c").ok());
  }
  EXPECT_EQ(records, (Names{"Variable 'ns.b' was never used."}));
}

}  // namespace
}  // namespace selvarin
