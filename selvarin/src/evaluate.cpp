#include "evaluate.hpp"

#include <utility>

#include "scope.hpp"

namespace selvarin {
namespace {

class Evaluator {
 public:
  explicit Evaluator(const std::vector<Assign>& assignments) : assignments_(assignments) {}

  // Replaces the references inside `value` by what the assignments indexed so
  // far give them.
  platform::Status substitute(Rhs& value) const {
    if (auto* array = std::get_if<Array>(&value.value)) {
      for (Rhs& item : array->items) {
        platform::Status status = substitute(item);
        if (!status) return status;
      }
      return {};
    }
    const auto* reference = std::get_if<VarName>(&value.value);
    if (reference == nullptr) return {};
    if (const ValueSlot* slot = index_.find(*reference)) {
      value = assignments_[slot->statement].values[slot->value];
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
