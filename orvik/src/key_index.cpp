#include "orvik/key_index.hpp"

namespace orvik {

KeyIndex::KeyIndex(std::size_t room) {
  unsigned bits = 3;  // at least 8 buckets
  while ((std::size_t{1} << bits) < 2 * room) ++bits;
  entries_.assign(std::size_t{1} << bits, Entry{0, kNone});
  mask_ = entries_.size() - 1;
  shift_ = 32 - bits;
}

void KeyIndex::insert(std::int32_t key, std::uint32_t slot) noexcept {
  std::size_t i = home(key);
  while (entries_[i].slot != kNone) i = (i + 1) & mask_;
  entries_[i] = Entry{key, slot};
  ++size_;
}

bool KeyIndex::erase(std::int32_t key) noexcept {
  std::size_t hole = home(key);
  for (;; hole = (hole + 1) & mask_) {
    if (entries_[hole].slot == kNone) return false;
    if (entries_[hole].key == key) break;
  }
  // Backward-shift deletion: pull later entries of the probe run into the
  // hole unless their home lies cyclically after the hole, so that no
  // look-up ever stops early at it.
  for (std::size_t j = (hole + 1) & mask_; entries_[j].slot != kNone; j = (j + 1) & mask_) {
    const std::size_t from_home = (j - home(entries_[j].key)) & mask_;
    const std::size_t from_hole = (j - hole) & mask_;
    if (from_home >= from_hole) {
      entries_[hole] = entries_[j];
      hole = j;
    }
  }
  entries_[hole] = Entry{0, kNone};
  --size_;
  return true;
}

}  // namespace orvik
