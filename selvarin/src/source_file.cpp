#include "source_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "utf8.hpp"

namespace selvarin {
namespace {

// Real configurations take tens of KB. Compiling costs up to about 200 bytes
// of memory per byte of text (tokens, then values), so this bound, with the
// one on all files of a compile (compile.cpp), keeps any accepted compile far
// below 1 GiB; a device that never ends (/dev/zero) or a runaway pipe stops
// here instead of filling memory.
constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;

platform::Error read_failure(int error_number, std::string_view path) {
  const std::string shown = display_path(path);
  switch (error_number) {
    case ENOENT: return platform::Error("Could not find file: " + shown);
    case EACCES:
    case EPERM: return platform::Error("No permission to read file: " + shown);
    case EISDIR: return platform::Error("File is a directory: " + shown);
    default: return platform::Error("Unexpected error for file: " + shown);
  }
}

platform::Error not_regular(std::string_view path) {
  return platform::Error("File is not a regular file: " + display_path(path));
}

// True when the path names something that is neither a regular file nor a
// directory (symbolic links followed).
bool names_special_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
}

// Closes the descriptor on every path out of read_source_file.
struct FdGuard {
  int fd;
  ~FdGuard() { ::close(fd); }
};

}  // namespace

std::string display_path(std::string_view path) { return utf8_lossy(path); }

platform::Result<SourceFile> read_source_file(std::string_view path, FileKinds kinds) {
  // The OS sees a C string: a NUL byte would silently cut the path short.
  if (path.find('\0') != std::string_view::npos) return read_failure(0, path);
  const std::string c_path(path);
  // Opening a FIFO waits for a writer, maybe for ever. Where only regular
  // files will do, the open does not wait and the opened file's own kind
  // decides, so nothing can be swapped in between the check and the read.
  const bool regular_only = kinds == FileKinds::Regular;
  const int fd =
      ::open(c_path.c_str(), O_RDONLY | O_CLOEXEC | (regular_only ? O_NONBLOCK | O_NOCTTY : 0));
  if (fd < 0) {
    const int error_number = errno;
    // A socket cannot be opened at all: say what it is.
    if (regular_only && names_special_file(c_path)) return not_regular(path);
    return read_failure(error_number, path);
  }
  const FdGuard guard{fd};

  struct stat info {};
  if (::fstat(fd, &info) != 0) return read_failure(errno, path);
  if (S_ISDIR(info.st_mode)) return read_failure(EISDIR, path);
  if (regular_only) {
    if (!S_ISREG(info.st_mode)) return not_regular(path);
    // The flag only kept the open from waiting; reads go on as usual.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      return read_failure(errno, path);
    }
  }

  SourceFile file;
  file.id =
      FileId{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return read_failure(errno, path);
    }
    if (got == 0) break;
    if (static_cast<std::size_t>(got) > kMaxFileBytes - file.text.size()) {
      return platform::Error("File is larger than 1 MiB: " + display_path(path));
    }
    file.text.append(buffer, static_cast<std::size_t>(got));
  }
  if (!is_valid_utf8(file.text)) return read_failure(0, path);
  return file;
}

std::string window_lines(std::string_view content, std::optional<std::uint64_t> first_line,
                         std::optional<std::uint64_t> last_line) {
  const std::uint64_t first = first_line.value_or(0) == 0 ? 1 : *first_line;
  const std::uint64_t last = !last_line ? UINT64_MAX : (*last_line == 0 ? 1 : *last_line);
  const std::vector<std::string_view> lines = split_lines(content);
  std::string out;
  bool any = false;
  for (std::uint64_t number = first; number <= last && number <= lines.size(); ++number) {
    if (any) out += '\n';
    out.append(lines[number - 1]);
    any = true;
  }
  out += '\n';
  return out;
}

std::optional<std::string> parent_directory(std::string_view path) {
  // Trailing separators and "." components name no component of their own.
  const auto strip_tail = [](std::string_view p) {
    for (;;) {
      while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
      if (p.size() >= 2 && p.ends_with("/.")) {
        p.remove_suffix(1);
        continue;
      }
      return p;
    }
  };
  std::string_view p = strip_tail(path);
  if (p.empty() || p == "/") return std::nullopt;
  const std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  if (slash == 0) return std::string("/");
  std::string_view parent = strip_tail(p.substr(0, slash + 1));
  return std::string(parent);
}

std::string include_file_path(std::string_view base_dir, std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  std::string out(base_dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(path);
  return out;
}

bool names_directory(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return false;
  const std::string c_path(path);
  struct stat info {};
  return ::stat(c_path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace selvarin
