#pragma once

// Inside of ConfigScope: the flat assignments of a table, an index that
// answers "which assignment gives this name its value", the usage record
// shared by a table and its views, and the namespace prefix of a view.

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

/// The evaluated assignments of one table with their index, full names;
/// never changed once built, shared by the root scope and every view.
struct TableValues {
  std::vector<Assign> statements;  ///< no references
  AssignmentIndex index;           ///< over `statements`
};

/// A view holds no values of its own: it looks its prefixed names up in the
/// shared table, so taking a view costs its prefix and nothing more, however
/// large the values under it are.
struct ConfigScope::Impl {
  std::shared_ptr<const TableValues> values;
  std::vector<std::string> prefix;
  std::shared_ptr<Tracker> tracker;
  bool root = false;
};

/// A root scope over evaluated assignments: new Tracker whose defined set
/// holds every target, used set empty; root flag set.
ConfigScope make_root_scope(std::vector<Assign> assignments);

/// The warnings about defined names never asked for, in byte-wise order of
/// their dotted form ("File was parsed but never used." when the table
/// defines and was asked nothing). Records go out only while Warn is admitted.
void drop_config_table(const Tracker& tracker);

}  // namespace selvarin
