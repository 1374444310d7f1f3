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
platform::Result<ParsedFile> parse_included_file(const std::string& path) {
  platform::Result<SourceFile> file = read_source_file(path, FileKinds::Regular);
  if (!file) return std::move(file).error();
  platform::Result<std::vector<Statement>> statements = parse_reporting(file->text);
  if (!statements) return std::move(statements).error();
  return ParsedFile{std::move(*statements), file->id};
}

platform::Result<ConfigTable> compile_source(std::string text, std::string_view base_dir,
                                             std::vector<FileId> open_files) {
  platform::Result<std::vector<Statement>> statements = parse_reporting(text);
  if (!statements) return std::move(statements).error();

  platform::Result<std::vector<Assign>> assignments = flatten_statements(
      std::move(*statements), base_dir, parse_included_file, std::move(open_files));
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
  platform::Result<ConfigTable> table = compile_source(std::move(copy), cwd.native(), {});
  if (!table) return table;
  table->source = std::string(text);
  table->annotations = extract_annotations(text);
  return table;
}

platform::Result<ConfigTable> compile_file(std::string_view path,
                                           std::optional<std::uint64_t> first_line,
                                           std::optional<std::uint64_t> last_line) {
  platform::Result<SourceFile> file = read_source_file(path);
  if (!file) return std::move(file).error();
  std::string text = window_lines(file->text, first_line, last_line);
  const std::optional<std::string> base_dir = parent_directory(path);
  if (!base_dir) return platform::Error("Could not get parent directory of source code file.");
  return compile_source(std::move(text), *base_dir, {file->id});
}

}  // namespace selvarin
