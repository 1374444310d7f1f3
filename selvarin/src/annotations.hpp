#pragma once

// Annotation comments: a comment line "# @name" tags the block that follows
// it, or else the lines after it up to the next empty line. The scan works on
// lines of text and knows nothing of the grammar.

#include <string_view>

#include "selvarin/selvarin.hpp"

namespace selvarin {

/// The line ranges (numbered from 0, both ends included) that each annotation
/// of `text` covers, per name, in the order the ranges were closed.
Annotations extract_annotations(std::string_view text);

}  // namespace selvarin
