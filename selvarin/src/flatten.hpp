#pragma once

// Dissolving include lines and namespace blocks into one flat, ordered list of
// assignments. Block paths are put in front of assignment targets (never in
// front of references); an include line stands for the assignments of the file
// it names, itself flattened against that file's own directory.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "selvarin/value.hpp"
#include "source_file.hpp"

namespace selvarin {

/// The parsed statements of an included file, with the file's identity.
struct ParsedFile {
  std::vector<Statement> statements;
  FileId id;
};

/// Reads and parses one included file (reporting its parse errors itself), or
/// fails with the reading or parsing error.
using IncludeLoader = std::function<platform::Result<ParsedFile>(const std::string& path)>;

/// Flattens `statements`, resolving relative include paths against `base_dir`.
/// `open_files` holds the files being flattened around this call (the
/// compiled file, when there is one); a file that includes itself, directly or
/// through others, fails with "Include cycle detected: {}". Include lines,
/// blocks and arrays of all files together nest at most 256 levels deep;
/// past that the call fails with "Includes, blocks and arrays are nested more
/// than 256 levels deep in {}", naming the included file. Block paths copied
/// in front of targets take at most 64 MiB in all (each segment counted as a
/// string and its bytes); past that the call fails with "Block paths copied
/// into names take more than 64 MiB.". The first failure ends the call.
platform::Result<std::vector<Assign>> flatten_statements(std::vector<Statement> statements,
                                                         std::string_view base_dir,
                                                         const IncludeLoader& load,
                                                         std::vector<FileId> open_files = {});

}  // namespace selvarin
