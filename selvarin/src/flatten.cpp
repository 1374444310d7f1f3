#include "flatten.hpp"

#include <algorithm>
#include <utility>

#include "grammar.hpp"

namespace selvarin {
namespace {

// Array levels of a parsed value (0 for a non-array). The parser bounds them
// at kMaxNestingDepth, which bounds the recursion.
std::size_t array_depth(const Rhs& value) {
  const auto* array = std::get_if<Array>(&value.value);
  if (array == nullptr) return 0;
  std::size_t deepest = 0;
  for (const Rhs& item : array->items) deepest = std::max(deepest, array_depth(item));
  return deepest + 1;
}

// Block paths are copied in front of every target inside the blocks, so deep
// or long paths over many short assignments multiply the text: 250 levels
// make a four-byte assignment 8 KB. The copies may take at most this many
// bytes in all, far more than any configuration needs.
constexpr std::size_t kMaxPrefixBytes = std::size_t{64} << 20;

// Bytes that a copy of one segment takes.
std::size_t segment_bytes(const std::string& segment) {
  return sizeof(std::string) + segment.size();
}

// The parser bounds blocks and arrays within one text; include lines carry
// that nesting on into other files. The flattener keeps the levels of
// includes, blocks and arrays together under the same bound, so the recursion
// here and in the parser stays shallow whatever the files hold. The enclosing
// block path lives in one vector that grows and shrinks with the blocks, so
// nothing is copied per level.
class Flattener {
 public:
  Flattener(const IncludeLoader& load, std::vector<FileId> open_files)
      : load_(load), open_files_(std::move(open_files)) {}

  // Appends the assignments of `statements` to `out_`, targets prefixed by
  // the enclosing block paths.
  platform::Status flatten(std::vector<Statement>& statements, std::string_view base_dir) {
    for (Statement& statement : statements) {
      platform::Status status =
          std::visit([&](auto& s) { return this->visit(s, base_dir); }, statement.value);
      if (!status) return status;
    }
    return {};
  }

  std::vector<Assign> take() { return std::move(out_); }

 private:
  platform::Status visit(Assign& assign, std::string_view) {
    for (const Rhs& value : assign.values) {
      platform::Status status = enter(array_depth(value));
      if (!status) return status;
    }
    if (!prefix_.empty()) {
      for (VarName& target : assign.targets) {
        if (prefix_bytes_ > kMaxPrefixBytes - copied_) {
          static_assert(kMaxPrefixBytes == std::size_t{64} << 20, "bound in the message");
          return platform::Error("Block paths copied into names take more than 64 MiB.");
        }
        copied_ += prefix_bytes_;
        target.namespace_.insert(target.namespace_.begin(), prefix_.begin(), prefix_.end());
      }
    }
    out_.push_back(std::move(assign));
    return {};
  }

  platform::Status visit(Namespace& block, std::string_view base_dir) {
    platform::Status status = enter(1);
    if (!status) return status;
    const std::size_t outer = prefix_.size();
    const std::size_t outer_bytes = prefix_bytes_;
    prefix_.insert(prefix_.end(), block.path.begin(), block.path.end());
    // prefix_ holds these segments, so their bytes fit in memory: no overflow.
    for (const std::string& segment : block.path) prefix_bytes_ += segment_bytes(segment);
    ++depth_;
    status = flatten(block.body, base_dir);
    --depth_;
    prefix_.resize(outer);
    prefix_bytes_ = outer_bytes;
    return status;
  }

  platform::Status visit(Include& include, std::string_view base_dir) {
    const bool absolute = !include.path.empty() && include.path.front() == '/';
    const std::string path = include_file_path(base_dir, include.path);
    if (!absolute && names_directory(path)) {
      return platform::Error("File is a directory: " + display_path(path));
    }
    if (depth_ >= kMaxNestingDepth) return too_deep(path);
    platform::Result<ParsedFile> file = load_(path);
    if (!file) return std::move(file).error();
    if (std::find(open_files_.begin(), open_files_.end(), file->id) != open_files_.end()) {
      return platform::Error("Include cycle detected: " + display_path(path));
    }
    const std::optional<std::string> directory = parent_directory(path);
    if (!directory) return platform::Error("Can not get parent directory of file.");
    open_files_.push_back(file->id);
    paths_.push_back(path);
    ++depth_;
    platform::Status status = flatten(file->statements, *directory);
    --depth_;
    paths_.pop_back();
    open_files_.pop_back();
    return status;
  }

  // Checks that `levels` more levels fit below the bound. Past the compiled
  // text's own levels (which the parser bounds) there is always an included
  // file to name.
  platform::Status enter(std::size_t levels) const {
    if (depth_ + levels <= kMaxNestingDepth || paths_.empty()) return {};
    return too_deep(paths_.back());
  }

  static platform::Error too_deep(std::string_view path) {
    static_assert(kMaxNestingDepth == 256, "bound in the message");
    return platform::Error("Includes, blocks and arrays are nested more than 256 levels deep in " +
                           display_path(path));
  }

  const IncludeLoader& load_;
  std::vector<FileId> open_files_;
  std::vector<std::string> paths_;   ///< included files being flattened, innermost last
  std::vector<std::string> prefix_;  ///< path of the enclosing blocks
  std::size_t prefix_bytes_ = 0;     ///< bytes of one copy of prefix_
  std::size_t copied_ = 0;           ///< bytes of block paths copied so far
  std::size_t depth_ = 0;            ///< include and block levels open
  std::vector<Assign> out_;
};

}  // namespace

platform::Result<std::vector<Assign>> flatten_statements(std::vector<Statement> statements,
                                                         std::string_view base_dir,
                                                         const IncludeLoader& load,
                                                         std::vector<FileId> open_files) {
  Flattener flattener(load, std::move(open_files));
  platform::Status status = flattener.flatten(statements, base_dir);
  if (!status) return std::move(status).error();
  return flattener.take();
}

}  // namespace selvarin
