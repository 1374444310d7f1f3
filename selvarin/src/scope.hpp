#pragma once

// Inside of ConfigScope: the flat assignments a scope shows, its namespace
// prefix, the usage record shared by a table and its views, and an index that
// answers "which assignment gives this name its value".

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "selvarin/selvarin.hpp"
#include "selvarin/value.hpp"

namespace selvarin {

using VarNameSet = std::unordered_set<VarName, VarNameHash>;

/// Usage record of one table, shared by its root scope and every view.
struct Tracker {
  VarNameSet defined;  ///< every assignment target of the table, full names
  VarNameSet used;     ///< every name asked for through any scope, qualified
};

/// Where the value of a name comes from: assignment `statement`, value `value`.
struct ValueSlot {
  std::size_t statement = 0;
  std::size_t value = 0;
};

/// For each target of `assignments`, the slot of the value that the last
/// assignment naming it gives it. Within one assignment the first position of
/// a target decides; an assignment with no value at that position is passed
/// over.
class AssignmentIndex {
 public:
  /// Adds assignment number `statement` (later adds win).
  void add(const Assign& assign, std::size_t statement);
  const ValueSlot* find(const VarName& name) const;

 private:
  std::unordered_map<VarName, ValueSlot, VarNameHash> slots_;
};

struct ConfigScope::Impl {
  std::vector<Assign> statements;  ///< names relative to `prefix`; no references
  std::vector<std::string> prefix;
  std::shared_ptr<Tracker> tracker;
  bool root = false;
  AssignmentIndex index;  ///< over `statements`
};

/// A root scope over evaluated assignments: new Tracker whose defined set
/// holds every target, used set empty; root flag set.
ConfigScope make_root_scope(std::vector<Assign> assignments);

/// The assignments of a view for `path`: targets under the path with the path
/// removed, each keeping the value it had; statements without such a target
/// are left out.
std::vector<Assign> build_scoped_vars(const std::vector<Assign>& statements,
                                      const std::vector<std::string>& path);

/// The warnings about defined names never asked for, in byte-wise order of
/// their dotted form ("File was parsed but never used." when the table
/// defines and was asked nothing). Records go out only while Warn is admitted.
void drop_config_table(const Tracker& tracker);

}  // namespace selvarin
