#pragma once

// The grammar's error value. Owned by the front end; the compile pipeline
// only hands it to report_parse_error.

#include <cstddef>
#include <string>

namespace selvarin {

struct ParseError {
  std::size_t start = 0;  ///< byte offset of the span start
  std::size_t end = 0;    ///< byte offset one past the span end
  std::string text;       ///< the error text of the report
};

}  // namespace selvarin
