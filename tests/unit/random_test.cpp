#include "util/random.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kestrow {
namespace {

TEST(RandomAlphanumericTest, DrawsTheWholeAlphabetAndNothingElse) {
  std::set<char> seen;
  for (int round = 0; round < 200; ++round) {
    std::string text = randomAlphanumeric(8, "test");
    ASSERT_EQ(text.size(), 8u);
    seen.insert(text.begin(), text.end());
  }
  // 1,600 draws of 62 characters miss one with a chance below 1 in 10^9.
  std::string alphabet(seen.begin(), seen.end());
  EXPECT_EQ(alphabet, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  EXPECT_NE(randomAlphanumeric(8, "test"), randomAlphanumeric(8, "test"));
}

}  // namespace
}  // namespace kestrow
