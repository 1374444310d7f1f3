#include "scope.hpp"

#include <algorithm>

namespace selvarin {
namespace {

VarName qualified(const std::vector<std::string>& prefix, VarName name) {
  if (prefix.empty()) return name;
  std::vector<std::string> full = prefix;
  full.insert(full.end(), std::make_move_iterator(name.namespace_.begin()),
              std::make_move_iterator(name.namespace_.end()));
  name.namespace_ = std::move(full);
  return name;
}

ConfigScope make_scope(std::shared_ptr<const TableValues> values, std::vector<std::string> prefix,
                       std::shared_ptr<Tracker> tracker, bool root) {
  auto impl = std::make_unique<ConfigScope::Impl>();
  impl->values = std::move(values);
  impl->prefix = std::move(prefix);
  impl->tracker = std::move(tracker);
  impl->root = root;
  return ConfigScope(std::move(impl));
}

}  // namespace

void AssignmentIndex::add(const Assign& assign, std::size_t statement) {
  // Backwards, so that of a target named twice the first position is written
  // last and decides. A position without a value writes nothing; every later
  // position lacks one too, so such an assignment is passed over.
  for (std::size_t p = assign.targets.size(); p-- > 0;) {
    if (assign.values.size() == 1) {
      slots_[assign.targets[p]] = ValueSlot{statement, 0};
    } else if (p < assign.values.size()) {
      slots_[assign.targets[p]] = ValueSlot{statement, p};
    }
  }
}

const ValueSlot* AssignmentIndex::find(const VarName& name) const {
  const auto it = slots_.find(name);
  return it == slots_.end() ? nullptr : &it->second;
}

ConfigScope make_root_scope(std::vector<Assign> assignments) {
  auto tracker = std::make_shared<Tracker>();
  for (const Assign& assign : assignments) {
    tracker->defined.insert(assign.targets.begin(), assign.targets.end());
  }
  auto values = std::make_shared<TableValues>();
  values->statements = std::move(assignments);
  for (std::size_t k = 0; k < values->statements.size(); ++k) {
    values->index.add(values->statements[k], k);
  }
  return make_scope(std::move(values), {}, std::move(tracker), true);
}

ConfigScope::ConfigScope(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ConfigScope::ConfigScope(ConfigScope&&) noexcept = default;

ConfigScope& ConfigScope::operator=(ConfigScope&& other) noexcept {
  if (this != &other) {
    // The scope given up is released like any other, with its check.
    ConfigScope released(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

ConfigScope::~ConfigScope() {
  if (impl_ && impl_->root && impl_->tracker) {
    try {
      drop_config_table(*impl_->tracker);
    } catch (...) {
      // Warnings lost for lack of memory never stop a release.
    }
  }
}

// A view of path P shows the targets under P with P removed, each with the
// value the table gives it, so its lookup is the table's lookup of the
// prefixed name.
platform::Result<std::optional<Rhs>> ConfigScope::resolve(std::string_view dotted_name) {
  if (!impl_) return std::optional<Rhs>();
  VarName name = qualified(impl_->prefix, parse_var_path(dotted_name));
  const TableValues& table = *impl_->values;
  const ValueSlot* slot = table.index.find(name);
  impl_->tracker->used.insert(std::move(name));
  if (slot == nullptr) return std::optional<Rhs>();
  return std::optional<Rhs>(table.statements[slot->statement].values[slot->value]);
}

void ConfigScope::mark_used(std::string_view dotted_name) {
  if (!impl_) return;
  impl_->tracker->used.insert(qualified(impl_->prefix, parse_var_path(dotted_name)));
}

ConfigScope ConfigScope::scoped(const std::vector<std::string>& path) const {
  if (!impl_) return ConfigScope(nullptr);
  std::vector<std::string> prefix = impl_->prefix;
  prefix.insert(prefix.end(), path.begin(), path.end());
  return make_scope(impl_->values, std::move(prefix), impl_->tracker, false);
}

std::pair<std::vector<std::string>, std::vector<std::string>> ConfigScope::defined_and_used_names()
    const {
  std::pair<std::vector<std::string>, std::vector<std::string>> names;
  if (!impl_) return names;
  const auto render = [](const VarNameSet& set, std::vector<std::string>& out) {
    out.reserve(set.size());
    for (const VarName& name : set) out.push_back(var_display(name));
    std::sort(out.begin(), out.end());
  };
  render(impl_->tracker->defined, names.first);
  render(impl_->tracker->used, names.second);
  return names;
}

bool ConfigScope::root() const noexcept { return impl_ && impl_->root; }

void ConfigScope::set_root(bool root) noexcept {
  if (impl_) impl_->root = root;
}

}  // namespace selvarin
