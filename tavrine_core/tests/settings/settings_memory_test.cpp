// Peak memory of loading the densest configurations the compiler accepts,
// measured in a child process so that nothing else of the test run counts.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "selvarin/selvarin.hpp"
#include "tavrine_core/settings.hpp"

namespace tavrine_core {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr long kBoundKiB = 1024 * 1024;  // 1 GiB
// Sanitizers add their own shadow and quarantine memory and run the dense
// loads many times slower: the bound is checked in plain builds only. GCC
// names its sanitizers by macros; clang answers __has_feature instead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVRINE_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAVRINE_TEST_SANITIZED 1
#endif
#endif
#ifdef TAVRINE_TEST_SANITIZED
constexpr bool kMeasured = false;
#else
constexpr bool kMeasured = true;
#endif

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  const std::string key = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

struct ChildReport {
  long growth_kib = -1;  ///< peak resident memory above the start, KiB
  std::string outcome;   ///< "ok", the load's error, or what went wrong
};

// Runs `work` in a child process and reports how far its peak resident memory
// rose above where it started, with the text `work` returns. The wait ends
// after `timeout`; the child is then killed.
ChildReport measure_in_child(const std::function<std::string()>& work,
                             std::chrono::seconds timeout) {
  int ends[2];
  if (::pipe(ends) != 0) return {-1, "no pipe"};
  const pid_t pid = ::fork();
  if (pid < 0) return {-1, "no fork"};
  if (pid == 0) {
    ::close(ends[0]);
    // Resets the peak to the present (Linux 4.0 and later), so that what the
    // parent held before the fork does not hide the child's growth.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long start = status_kib("VmHWM");
    std::string outcome;
    try {
      outcome = work();
    } catch (const std::exception& e) {
      outcome = std::string("exception: ") + e.what();
    }
    const std::string text = std::to_string(status_kib("VmHWM") - start) + "\n" + outcome;
    const bool written =
        ::write(ends[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(ends[1]);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd readable{ends[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
      ::kill(pid, SIGKILL);
      text = "-1\ntimed out";
      break;
    }
    char buffer[4096];
    const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(ends[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {-1, "child died: " + text};
  const std::size_t cut = text.find('\n');
  if (cut == std::string::npos) return {-1, "no report"};
  return {std::strtol(text.c_str(), nullptr, 10), text.substr(cut + 1)};
}

// A private folder for the generated configurations.
struct Folder {
  std::string path;
  Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "loader-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(path + "/" + name, std::ios::binary) << text;
    return path + "/" + name;
  }
};

// `head`, then `unit` as often as fits, then `tail`: at most `bytes` in all.
std::string dense(const std::string& head, const std::string& unit, const std::string& tail,
                  std::size_t bytes) {
  std::string text = head;
  while (text.size() + unit.size() + tail.size() <= bytes) text += unit;
  return text + tail;
}

// Distinct names of five letters (none a keyword), each followed by `after`,
// filling `bytes` at most.
std::string distinct_names(const std::string& after, std::size_t bytes) {
  std::string text;
  for (std::size_t i = 0; i < 26 * 26 * 26 * 26; ++i) {
    std::string name = "n";
    for (std::size_t k = i; name.size() < 5; k /= 26) name += static_cast<char>('a' + k % 26);
    if (text.size() + name.size() + after.size() > bytes) break;
    text += name + after;
  }
  return text;
}

struct DenseCase {
  const char* what;
  std::string text;  ///< one file's text, about the size bound of a file
};

// Would catch loader memory growing with no bound on what the accepted text
// can hold: every file of the table lies at the size bound (the main file
// and one include of it, reaching the bound of all files together), holds
// the densest content of one kind, sits under the blocks that the settings
// reader takes views of, and either loads or fails with a message while the
// peak stays under 1 GiB.
TEST(SettingsMemory, DensestAcceptedConfigurationsStayUnderOneGiB) {
  if (!kMeasured) GTEST_SKIP() << "memory is not measured under sanitizers";
  const std::size_t file = kMiB - 64;
  const std::string open = "preprocessing { filter { bounding_box {\n";
  const std::string close = "\n} } }\n";
  const std::vector<DenseCase> cases = {
      {"array of integers", dense(open + "zz = [", "1,", "1]" + close, file)},
      {"units, ranges and open ranges", dense(open + "zz = [", "1m,1..2,..,", "1]" + close, file)},
      {"empty arrays", dense(open + "zz = [", "[],", "[]]" + close, file)},
      {"one statement per name", open + distinct_names("=1\n", file - 64) + close},
      {"one target per name", open + distinct_names(",", file - 64) + "zz=1" + close},
      {"one long dotted name", dense(open + "zz", ".a", "=1" + close, file)},
      {"short assignments under the deepest blocks",
       dense(dense("", "n {\n", "", 1000), "b=1\n", dense("", "}\n", "", 500), file)},
      // 4,000 names of 250 segments in each file: block paths copied just
      // under their bound, into the names of the table and its indexes.
      {"distinct names under the deepest blocks",
       dense(dense("", "n {\n", "", 1000) + distinct_names("=1\n", 32000) +
                 dense("", "}\n", "", 500) + "zz = [",
             "1,", "1]\n", file)},
      // Six copies of about 100,000 items (10 MB each) in the two files,
      // just under the bound on copies.
      {"references copied to their bound", dense(open + "zz = [" + dense("", "1,", "1]\n", 200002) +
                                                     "yy = zz\nyy = zz\nyy = zz\n" + "ww = [",
                                                 "1,", "1]" + close, file)},
  };
  const std::string defaults_text(default_configuration_text());
  for (const DenseCase& c : cases) {
    Folder folder;
    folder.write("inner.conf", c.text);
    const std::string main = folder.write("main.conf", "= ./inner.conf\n" + c.text);
    const ChildReport report = measure_in_child(
        [&] {
          auto defaults = selvarin::compile_code(defaults_text);
          if (!defaults.ok()) return "defaults: " + defaults.error().message();
          defaults->scope.set_root(false);
          auto user = selvarin::compile_file(main);
          if (!user.ok()) return user.error().message();
          user->scope.set_root(false);  // no warning per unused name
          auto settings = read_settings(*defaults, *user);
          return settings.ok() ? std::string("ok") : settings.error().message();
        },
        std::chrono::seconds(300));
    ASSERT_GE(report.growth_kib, 0) << c.what << ": " << report.outcome;
    EXPECT_LT(report.growth_kib, kBoundKiB) << c.what << ": " << report.outcome;
  }
}

// Would catch an include tree that multiplies what one file may hold: a
// dense file included sixteen times is refused once the files together pass
// their bound, long before memory grows.
TEST(SettingsMemory, IncludeFanOutIsRefusedBeforeMemoryGrows) {
  Folder folder;
  folder.write("inner.conf", dense("zz = [", "1,", "1]\n", kMiB - 64));
  std::string fan_out;
  for (int i = 0; i < 16; ++i) fan_out += "= ./inner.conf\n";
  const std::string main = folder.write("main.conf", fan_out);
  const ChildReport report = measure_in_child(
      [&] {
        auto user = selvarin::compile_file(main);
        if (user.ok()) user->scope.set_root(false);
        return user.ok() ? std::string("ok") : user.error().message();
      },
      std::chrono::seconds(300));
  EXPECT_EQ(report.outcome, "Files of the configuration are larger than 2 MiB together at: " +
                                folder.path + "/./inner.conf");
  if (kMeasured) {
    EXPECT_LT(report.growth_kib, kBoundKiB) << report.outcome;
  }
}

}  // namespace
}  // namespace tavrine_core
