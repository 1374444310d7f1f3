#pragma once

// Replacing references by values. A reference takes the value of the last
// assignment to its name before the reference's own assignment, fully
// evaluated; a name nothing gave a value before becomes the text of its last
// segment, unless that segment was written with a leading underscore.

#include <vector>

#include "platform/error.hpp"
#include "selvarin/value.hpp"

namespace selvarin {

/// Evaluates every value of the flat assignments in place, in order. Each
/// assignment is evaluated against the already evaluated ones before it, so
/// the work is linear in the size of the result. Fails with "Predef variables
/// can not be assigned." at the first reference to an underscore name that no
/// earlier assignment defines, with "References nest arrays more than 256
/// levels deep." when a copy would nest arrays deeper than a text may write
/// them, and with "References copy more than 64 MiB of values." once the
/// copies in place of references would take more bytes than that in all
/// (strings included). After a failure the list is partly evaluated.
platform::Status evaluate_assignments(std::vector<Assign>& assignments);

}  // namespace selvarin
