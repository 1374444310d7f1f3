// Compile entry points: text or file -> parse -> flatten includes and blocks
// -> evaluate references -> table with its root scope and annotations.

#include <filesystem>
#include <utility>

#include "annotations.hpp"
#include "evaluate.hpp"
#include "flatten.hpp"
#include "parser.hpp"
#include "scope.hpp"
#include "selvarin/selvarin.hpp"
#include "source_file.hpp"

namespace selvarin {
namespace {

const char* const kParseFailure = "Could not parse selvarin code.";

// The files one compile reads, together, each counted every time it is read:
// the bound of one file cannot be multiplied by an include tree (a file
// included many times, many files). Real configurations with their includes
// take tens of KB; compiling costs up to about 200 bytes of memory per byte.
constexpr std::size_t kMaxTotalBytes = std::size_t{2} << 20;

// The bytes that the files of one compile may still take.
class ReadBudget {
 public:
  platform::Result<SourceFile> read(const std::string& path, FileKinds kinds = FileKinds::Any) {
    platform::Result<SourceFile> file = read_source_file(path, kinds);
    if (!file) return file;
    if (file->text.size() > left_) {
      static_assert(kMaxTotalBytes == std::size_t{2} << 20, "bound in the message");
      return platform::Error("Files of the configuration are larger than 2 MiB together at: " +
                             display_path(path));
    }
    left_ -= file->text.size();
    return file;
  }

 private:
  std::size_t left_ = kMaxTotalBytes;
};

// Parses a whole text; on failure prints every report (quoting `text`).
platform::Result<std::vector<Statement>> parse_reporting(std::string_view text) {
  ParseOutcome outcome = parse_text(text);
  if (!outcome.ok()) {
    for (const ParseError& error : outcome.errors) {
      // Standard error is broken: the compile ends on that, with no further
      // reports and not as an ordinary parse failure.
      platform::Status reported = report_parse_error(error, text);
      if (!reported) return std::move(reported).error();
    }
    return platform::Error(kParseFailure);
  }
  return std::move(outcome.statements);
}

// Reads and parses an included file exactly as read (nothing appended). Only
// a regular file can be included: a FIFO would stop the compile until some
// writer came, and a device or a pipe is no configuration file.
platform::Result<ParsedFile> parse_included_file(const std::string& path, ReadBudget& budget) {
  platform::Result<SourceFile> file = budget.read(path, FileKinds::Regular);
  if (!file) return std::move(file).error();
  platform::Result<std::vector<Statement>> statements = parse_reporting(file->text);
  if (!statements) return std::move(statements).error();
  return ParsedFile{std::move(*statements), file->id};
}

platform::Result<ConfigTable> compile_source(std::string text, std::string_view base_dir,
                                             std::vector<FileId> open_files, ReadBudget& budget) {
  platform::Result<std::vector<Statement>> statements = parse_reporting(text);
  if (!statements) return std::move(statements).error();

  platform::Result<std::vector<Assign>> assignments = flatten_statements(
      std::move(*statements), base_dir,
      [&budget](const std::string& path) { return parse_included_file(path, budget); },
      std::move(open_files));
  if (!assignments) return std::move(assignments).error();

  platform::Status evaluated = evaluate_assignments(*assignments);
  if (!evaluated) return std::move(evaluated).error();

  Annotations annotations = extract_annotations(text);
  return ConfigTable{make_root_scope(std::move(*assignments)), std::move(text),
                     std::move(annotations)};
}

}  // namespace

platform::Result<ConfigTable> compile_code(std::string_view text) {
  std::error_code error;
  const std::filesystem::path cwd = std::filesystem::current_path(error);
  if (error) return platform::Error(error.message());

  // A final line break lets a last comment line end like every other line.
  std::string copy(text);
  copy += '\n';
  // The caller's text is its own; only the files it includes are counted.
  ReadBudget budget;
  platform::Result<ConfigTable> table = compile_source(std::move(copy), cwd.native(), {}, budget);
  if (!table) return table;
  table->source = std::string(text);
  table->annotations = extract_annotations(text);
  return table;
}

platform::Result<ConfigTable> compile_file(std::string_view path,
                                           std::optional<std::uint64_t> first_line,
                                           std::optional<std::uint64_t> last_line) {
  ReadBudget budget;
  platform::Result<SourceFile> file = budget.read(std::string(path));
  if (!file) return std::move(file).error();
  std::string text = window_lines(file->text, first_line, last_line);
  const std::optional<std::string> base_dir = parent_directory(path);
  if (!base_dir) return platform::Error("Could not get parent directory of source code file.");
  return compile_source(std::move(text), *base_dir, {file->id}, budget);
}

}  // namespace selvarin
