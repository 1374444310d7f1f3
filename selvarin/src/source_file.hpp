#pragma once

// Reading configuration files and the path arithmetic of includes. Paths are
// used as written: nothing is normalised, and a path holding a NUL byte is
// never handed to the operating system.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace selvarin {

/// Identity of an opened file (device and inode), used to find include cycles
/// whatever path spelling led to the file.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

struct SourceFile {
  std::string text;  ///< the whole content, valid UTF-8
  FileId id;
};

/// Which files read_source_file takes.
enum class FileKinds {
  /// Anything that reads to an end: regular files, pipes (as a shell's process
  /// substitution passes one), devices.
  Any,
  /// Regular files only. Anything else but a directory (a FIFO, a device, a
  /// socket) gives "File is not a regular file: {}", found without waiting
  /// for a writer; a directory keeps its own message.
  Regular,
};

/// Reads a whole file as UTF-8 text. The failure names the cause and the path
/// (ill-formed bytes of the path shown as U+FFFD): "Could not find file: {}",
/// "No permission to read file: {}", "File is a directory: {}", "File is
/// larger than 1 MiB: {}" (reading stops there, so endless devices and pipes
/// fail too), "File is not a regular file: {}" (`FileKinds::Regular` only), or
/// "Unexpected error for file: {}" (any other cause, content that is not
/// UTF-8, a path holding a NUL byte).
platform::Result<SourceFile> read_source_file(std::string_view path,
                                              FileKinds kinds = FileKinds::Any);

/// The text to compile from a file's content: lines split at "\n" (one "\r"
/// before it removed), the window first_line..last_line (numbered from 1, both
/// included; absent or 0 first: line 1; absent last: the last line; 0 last:
/// line 1) joined with "\n", and one "\n" appended.
std::string window_lines(std::string_view content, std::optional<std::uint64_t> first_line,
                         std::optional<std::uint64_t> last_line);

/// The path without its last component ("" for a bare file name); nullopt
/// when the path is empty or ends in a root.
std::optional<std::string> parent_directory(std::string_view path);

/// The file an include line names: an absolute path as written, otherwise
/// `base_dir` and the path joined with one "/" (just the path when `base_dir`
/// is empty).
std::string include_file_path(std::string_view base_dir, std::string_view path);

/// True when the path names a directory (symbolic links followed); false when
/// it cannot be examined.
bool names_directory(std::string_view path);

/// A path as it appears in messages.
std::string display_path(std::string_view path);

}  // namespace selvarin
