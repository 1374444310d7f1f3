// The configuration compiler from text through settings, with include trees.
//
// Input: up to four texts separated by the byte 0x1E, written as the files
// "main", "a", "b" and "c" of a private temporary directory (a text left out
// leaves its file absent); "main" is compiled with compile_file, so that
// include lines such as "= ./a" reach nested includes, cycles, fan-out and
// missing files. The directory also holds an empty folder "d".
//
// Checks: nothing crashes or leaks; every failure is an error value with a
// message; every defined name of a compiled table resolves to a value; the
// settings read from the table and the embedded defaults either load or fail
// with a message.

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "selvarin/selvarin.hpp"
#include "tavrine_core/settings.hpp"

namespace {

using tavrine_fuzz::fail;

constexpr char kSeparator = '\x1e';
const char* const kFiles[] = {"main", "a", "b", "c"};

std::string& directory() {
  static std::string path;
  return path;
}

// The embedded defaults, compiled once and kept: reading settings only marks
// its names as used.
std::optional<selvarin::ConfigTable>& defaults() {
  static std::optional<selvarin::ConfigTable> table;
  return table;
}

std::string in_directory(const char* name) { return directory() + "/" + name; }

void write_file(const char* name, std::string_view text) {
  std::FILE* file = std::fopen(in_directory(name).c_str(), "wb");
  if (file == nullptr) fail("cannot write an include file");
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  if (std::fclose(file) != 0 || !written) fail("cannot write an include file");
}

void check_error(const platform::Error& error) {
  if (error.message().empty()) fail("error without a message");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = tavrine_fuzz::temp_prefix("config_fuzzXXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) fail("cannot create a temporary directory");
  directory() = pattern;
  std::atexit([] { std::filesystem::remove_all(directory()); });
  if (::mkdir(in_directory("d").c_str(), 0700) != 0) fail("cannot set up the directory");

  auto table = selvarin::compile_code(tavrine_core::default_configuration_text());
  if (!table.ok()) fail("the embedded defaults do not compile");
  defaults().emplace(std::move(table).value());
  defaults()->scope.set_root(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string_view> parts;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (;;) {
    const std::size_t cut = input.find(kSeparator);
    parts.push_back(input.substr(0, cut));
    if (cut == std::string_view::npos || parts.size() == 4) break;
    input.remove_prefix(cut + 1);
  }
  for (std::size_t k = 0; k < std::size(kFiles); ++k) {
    if (k < parts.size()) {
      write_file(kFiles[k], parts[k]);
    } else {
      std::remove(in_directory(kFiles[k]).c_str());
    }
  }

  auto compiled = selvarin::compile_file(in_directory("main"));
  if (!compiled.ok()) {
    check_error(compiled.error());
    return 0;
  }
  selvarin::ConfigTable user = std::move(compiled).value();
  for (const std::string& name : user.scope.defined_and_used_names().first) {
    auto value = user.scope.resolve(name);
    if (!value.ok()) fail("a defined name does not resolve");
    if (!value->has_value()) fail("a defined name has no value");
  }

  user.scope.set_root(false);
  auto settings = tavrine_core::read_settings(*defaults(), user);
  if (!settings.ok()) check_error(settings.error());
  return 0;
}
