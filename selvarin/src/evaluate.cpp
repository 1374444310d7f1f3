#include "evaluate.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "grammar.hpp"
#include "scope.hpp"

namespace selvarin {
namespace {

// Copies in place of references can grow without end: each x = [x, x] doubles
// x and each x = [x] nests it one level deeper. Values may nest as deep as the
// grammar lets a text write them, and references may copy at most this many
// values in all, far more than any configuration needs.
constexpr std::size_t kMaxCopiedValues = std::size_t{1} << 20;
static_assert(kMaxNestingDepth == 256 && kMaxCopiedValues == 1048576, "bounds in the messages");

// Number of values in `value` (itself and every element at any depth) and
// its array depth (0 for a non-array). Evaluated values nest at most
// kMaxNestingDepth deep, which bounds the recursion.
struct Extent {
  std::size_t values = 1;
  std::size_t depth = 0;
};
Extent extent_of(const Rhs& value) {
  Extent extent;
  if (const auto* array = std::get_if<Array>(&value.value)) {
    extent.depth = 1;
    for (const Rhs& item : array->items) {
      const Extent inner = extent_of(item);
      extent.values += inner.values;
      extent.depth = std::max(extent.depth, inner.depth + 1);
    }
  }
  return extent;
}

class Evaluator {
 public:
  explicit Evaluator(const std::vector<Assign>& assignments) : assignments_(assignments) {}

  // Replaces the references inside `value`, which sits inside `level`
  // arrays, by what the assignments indexed so far give them.
  platform::Status substitute(Rhs& value, std::size_t level = 0) {
    if (auto* array = std::get_if<Array>(&value.value)) {
      for (Rhs& item : array->items) {
        platform::Status status = substitute(item, level + 1);
        if (!status) return status;
      }
      return {};
    }
    const auto* reference = std::get_if<VarName>(&value.value);
    if (reference == nullptr) return {};
    if (const ValueSlot* slot = index_.find(*reference)) {
      const Rhs& found = assignments_[slot->statement].values[slot->value];
      const Extent extent = extent_of(found);
      if (level + extent.depth > kMaxNestingDepth) {
        return platform::Error("References nest arrays more than 256 levels deep.");
      }
      if (extent.values > kMaxCopiedValues - copied_) {
        return platform::Error("References copy more than 1048576 values.");
      }
      copied_ += extent.values;
      value = found;
      return {};
    }
    if (reference->kind == VarKind::Predef) {
      return platform::Error("Predef variables can not be assigned.");
    }
    std::string word = reference->name;
    value.value = Scalar(std::move(word));
    return {};
  }

  // Makes assignment `statement` (evaluated) visible to later ones.
  void publish(std::size_t statement) { index_.add(assignments_[statement], statement); }

 private:
  const std::vector<Assign>& assignments_;
  AssignmentIndex index_;
  std::size_t copied_ = 0;  ///< values copied in place of references so far
};

}  // namespace

platform::Status evaluate_assignments(std::vector<Assign>& assignments) {
  Evaluator evaluator(assignments);
  for (std::size_t i = 0; i < assignments.size(); ++i) {
    for (Rhs& value : assignments[i].values) {
      platform::Status status = evaluator.substitute(value);
      if (!status) return status;
    }
    evaluator.publish(i);
  }
  return {};
}

}  // namespace selvarin
