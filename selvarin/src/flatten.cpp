#include "flatten.hpp"

#include <algorithm>
#include <utility>

namespace selvarin {
namespace {

class Flattener {
 public:
  Flattener(const IncludeLoader& load, std::vector<FileId> open_files)
      : load_(load), open_files_(std::move(open_files)) {}

  // Appends the assignments of `statements` to `out`, targets prefixed by the
  // enclosing block paths `prefix`.
  platform::Status flatten(std::vector<Statement>& statements, std::string_view base_dir,
                           const std::vector<std::string>& prefix) {
    for (Statement& statement : statements) {
      platform::Status status =
          std::visit([&](auto& s) { return this->visit(s, base_dir, prefix); }, statement.value);
      if (!status) return status;
    }
    return {};
  }

  std::vector<Assign> take() { return std::move(out_); }

 private:
  platform::Status visit(Assign& assign, std::string_view, const std::vector<std::string>& prefix) {
    if (!prefix.empty()) {
      for (VarName& target : assign.targets) {
        target.namespace_.insert(target.namespace_.begin(), prefix.begin(), prefix.end());
      }
    }
    out_.push_back(std::move(assign));
    return {};
  }

  platform::Status visit(Namespace& block, std::string_view base_dir,
                         const std::vector<std::string>& prefix) {
    std::vector<std::string> inner = prefix;
    inner.insert(inner.end(), block.path.begin(), block.path.end());
    return flatten(block.body, base_dir, inner);
  }

  platform::Status visit(Include& include, std::string_view base_dir,
                         const std::vector<std::string>& prefix) {
    const bool absolute = !include.path.empty() && include.path.front() == '/';
    const std::string path = include_file_path(base_dir, include.path);
    if (!absolute && names_directory(path)) {
      return platform::Error("File is a directory: " + display_path(path));
    }
    platform::Result<ParsedFile> file = load_(path);
    if (!file) return std::move(file).error();
    if (std::find(open_files_.begin(), open_files_.end(), file->id) != open_files_.end()) {
      return platform::Error("Include cycle detected: " + display_path(path));
    }
    const std::optional<std::string> directory = parent_directory(path);
    if (!directory) return platform::Error("Can not get parent directory of file.");
    open_files_.push_back(file->id);
    platform::Status status = flatten(file->statements, *directory, prefix);
    open_files_.pop_back();
    return status;
  }

  const IncludeLoader& load_;
  std::vector<FileId> open_files_;
  std::vector<Assign> out_;
};

}  // namespace

platform::Result<std::vector<Assign>> flatten_statements(std::vector<Statement> statements,
                                                         std::string_view base_dir,
                                                         const IncludeLoader& load,
                                                         std::vector<FileId> open_files) {
  Flattener flattener(load, std::move(open_files));
  platform::Status status = flattener.flatten(statements, base_dir, {});
  if (!status) return std::move(status).error();
  return flattener.take();
}

}  // namespace selvarin
