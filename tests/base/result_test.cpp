#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

base::Result<std::unique_ptr<int>> make(bool ok) {
  if (!ok) return base::Error::overloaded("no room");
  return std::make_unique<int>(7);
}

// A result is exactly one of the two: a value without an error, or an error
// without a value, and a move-only value comes out of it whole.
TEST(Result, HoldsAValueOrAnError) {
  base::Result<std::unique_ptr<int>> value = make(true);
  ASSERT_TRUE(value.ok());
  EXPECT_FALSE(value.error());
  std::unique_ptr<int> taken = std::move(value).value();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, 7);

  base::Result<std::unique_ptr<int>> error = make(false);
  EXPECT_FALSE(error.ok());
  EXPECT_EQ(error.error(), base::Error::overloaded("no room"));

  EXPECT_EQ(base::Result<std::string>(base::Error::notFound("x")).valueOr("fallback"), "fallback");
  EXPECT_EQ(base::Result<std::string>(std::string("kept")).valueOr("fallback"), "kept");
}

}  // namespace
