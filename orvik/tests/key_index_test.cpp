#include "orvik/key_index.hpp"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

namespace {

// Catches a deletion that breaks a probe run (a later key no longer found)
// or leaves a stale entry, including runs that wrap around the table end:
// random inserts and erases in a nearly half-full small table, checked
// against a reference map after every step.
TEST(KeyIndex, MatchesAReferenceMapUnderChurn) {
  constexpr std::size_t kRoom = 48;
  orvik::KeyIndex index(kRoom);
  std::unordered_map<std::int32_t, std::uint32_t> reference;
  std::mt19937 rng(5);
  // Keys from a small set so that collisions and erase-then-insert abound;
  // negative and extreme keys included.
  std::uniform_int_distribution<int> pick(0, 119);
  const auto key_of = [](int i) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(i) * 2654435761u);
  };
  for (int step = 0; step < 20000; ++step) {
    const std::int32_t key = key_of(pick(rng));
    const auto it = reference.find(key);
    if (it != reference.end()) {
      ASSERT_TRUE(index.erase(key));
      reference.erase(it);
    } else if (reference.size() < kRoom) {
      const auto slot = static_cast<std::uint32_t>(step);
      index.insert(key, slot);
      reference[key] = slot;
    } else {
      ASSERT_FALSE(index.erase(key));
    }
    ASSERT_EQ(index.size(), reference.size());
    for (int i = 0; i < 120; ++i) {
      const auto found = reference.find(key_of(i));
      ASSERT_EQ(index.find(key_of(i)),
                found == reference.end() ? orvik::KeyIndex::kNone : found->second)
          << "step " << step << " key " << key_of(i);
    }
  }
}

}  // namespace
