#pragma once

// Public face of the configuration language: compile a text or a file into a
// ConfigTable, then query it by dotted name through scopes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "selvarin/value.hpp"

namespace selvarin {

struct Tracker;

/// A view of a compiled configuration under a namespace prefix. All scopes of
/// one table share one Tracker (defined names, used names). Releasing a scope
/// whose root flag is set logs the names that were defined but never asked for.
/// Move-only; a scope and its views stay on the thread that compiled them.
class ConfigScope {
 public:
  ConfigScope(ConfigScope&&) noexcept;
  ConfigScope& operator=(ConfigScope&&) noexcept;
  ConfigScope(const ConfigScope&) = delete;
  ConfigScope& operator=(const ConfigScope&) = delete;
  ~ConfigScope();

  /// Records the prefixed name as used, then returns a copy of the value of
  /// the last assignment to it in this scope, nullopt when none, or the
  /// lookup's error.
  platform::Result<std::optional<Rhs>> resolve(std::string_view dotted_name);

  /// Records the prefixed name as used without reading it.
  void mark_used(std::string_view dotted_name);

  /// A view of the variables under `path` (one or more segments), with the
  /// path removed from their names. Root flag clear; shares the Tracker.
  ConfigScope scoped(const std::vector<std::string>& path) const;

  /// (defined names, used names) of the whole table, dotted, byte-wise sorted.
  std::pair<std::vector<std::string>, std::vector<std::string>> defined_and_used_names() const;

  bool root() const noexcept;
  /// Clearing the root flag makes the release report nothing.
  void set_root(bool root) noexcept;

  struct Impl;
  explicit ConfigScope(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

/// Line ranges (first, last; both included; numbered from 0) per annotation name.
using Annotations =
    std::unordered_map<std::string, std::vector<std::pair<std::uint64_t, std::uint64_t>>>;

/// One compiled configuration: root scope, compiled source, annotations.
struct ConfigTable {
  ConfigScope scope;
  std::string source;
  Annotations annotations;
};

/// Compiles configuration text as a source in the current working directory
/// (includes resolve against it). Parse errors are reported on standard error
/// and give "Could not parse selvarin code.". The table's `source` is `text`.
///
/// Failures of either entry point (the first one ends the compile; a failed
/// compile warns about nothing): "Could not parse selvarin code."; for the
/// file or an included one "Could not find file: {}", "No permission to read
/// file: {}", "File is a directory: {}", "File is larger than 1 MiB: {}",
/// "Unexpected error for file: {}" (also for content that is not UTF-8 and
/// paths holding a NUL byte); for an included file that is neither a regular
/// file nor a directory (a FIFO, a device, a socket) "File is not a regular
/// file: {}"; "Files of the configuration are larger than 2 MiB together at:
/// {}" naming the file whose reading passes that bound (the compiled file and
/// every included one, counted each time it is included; the text given to
/// compile_code is not counted); "Include cycle detected: {}"; "Includes, blocks
/// and arrays are nested more than 256 levels deep in {}" naming the included
/// file where the levels of all files together pass the bound; "Block paths
/// copied into names take more than 64 MiB." for blocks whose paths would
/// multiply the names in them without bound; "Predef
/// variables can not be assigned." for a reference to an underscore name that
/// nothing before it defines; "References nest arrays more than 256 levels
/// deep." and "References copy more than 64 MiB of values." for references
/// that would make values grow without bound. When a
/// parse report cannot be written to standard error, the compile ends with
/// that write failure instead of the parse failure.
platform::Result<ConfigTable> compile_code(std::string_view text);

/// Compiles a configuration file, optionally only lines first_line..last_line
/// (numbered from 1, both included; 0 reads as 1; an absent last line means
/// the end). Line ends become "\n" and the table's `source` ends with one.
/// Includes resolve against the file's directory.
platform::Result<ConfigTable> compile_file(std::string_view path,
                                           std::optional<std::uint64_t> first_line = std::nullopt,
                                           std::optional<std::uint64_t> last_line = std::nullopt);

}  // namespace selvarin
