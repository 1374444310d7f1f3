#include "platform/error.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace platform {
namespace {

// Wrapping must keep the inner text intact and the kind unchanged.
TEST(Error, WrapsAsWhatColonInner) {
  const Error inner("Could not find file: a.selv", ErrorKind::Value);
  const Error outer = inner.wrapped("Failed to load configuration");
  EXPECT_EQ(outer.message(), "Failed to load configuration: Could not find file: a.selv");
  EXPECT_EQ(outer.kind(), ErrorKind::Value);
}

// A move-only value and an error must both round-trip through Result.
TEST(Result, HoldsValueOrError) {
  Result<std::unique_ptr<int>> good(std::make_unique<int>(7));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(**good, 7);
  std::unique_ptr<int> taken = std::move(good).value();
  EXPECT_EQ(*taken, 7);

  Result<int> bad(Error("boom"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "boom");

  Status fine;
  EXPECT_TRUE(fine.ok());
  Status failed = Error("nope");
  EXPECT_EQ(failed.error().message(), "nope");
}

}  // namespace
}  // namespace platform
