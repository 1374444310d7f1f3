#include "evaluate.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "grammar.hpp"
#include "scope.hpp"

namespace selvarin {
namespace {

// Copies in place of references can grow without end: each x = [x, x] doubles
// x, each x = [x] nests it one level deeper, and a long string copied through
// a few levels of arrays multiplies its length. Values may nest as deep as
// the grammar lets a text write them, and the copies in place of references
// may take at most this many bytes in all (strings included), far more than
// any configuration needs; with the bounds on the text read (compile.cpp) a
// table stays a few hundred MiB at most.
constexpr std::size_t kMaxCopiedBytes = std::size_t{64} << 20;
static_assert(kMaxNestingDepth == 256 && kMaxCopiedBytes == (std::size_t{64} << 20),
              "bounds in the messages");

std::size_t text_bytes(const Scalar& scalar) {
  const auto* text = std::get_if<std::string>(&scalar);
  return text == nullptr ? 0 : text->size();
}

// Bytes that a copy of `value` takes (each value and the text it holds, at
// any depth) and its array depth (0 for a non-array). Evaluated values nest
// at most kMaxNestingDepth deep, which bounds the recursion.
struct Extent {
  std::size_t bytes = sizeof(Rhs);
  std::size_t depth = 0;
};
Extent extent_of(const Rhs& value) {
  Extent extent;
  if (const auto* array = std::get_if<Array>(&value.value)) {
    extent.depth = 1;
    for (const Rhs& item : array->items) {
      const Extent inner = extent_of(item);
      extent.bytes += inner.bytes;  // bounded by the text and the copies: no overflow
      extent.depth = std::max(extent.depth, inner.depth + 1);
    }
  } else if (const auto* scalar = std::get_if<Scalar>(&value.value)) {
    extent.bytes += text_bytes(*scalar);
  } else if (const auto* path = std::get_if<Path>(&value.value)) {
    extent.bytes += path->text.size();
  } else if (const auto* range = std::get_if<Range>(&value.value)) {
    if (range->from) extent.bytes += text_bytes(*range->from);
    if (range->to) extent.bytes += text_bytes(*range->to);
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
      if (extent.bytes > kMaxCopiedBytes - copied_) {
        return platform::Error("References copy more than 64 MiB of values.");
      }
      copied_ += extent.bytes;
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
  std::size_t copied_ = 0;  ///< bytes copied in place of references so far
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
