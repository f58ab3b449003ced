#include "util/flock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "util/fs.hpp"

namespace kestrow {
namespace {

TEST(TryLockExclusiveTest, IsRefusedToAnotherOpenOfTheFileUntilItsHolderCloses) {
  ScratchDir scratch(temporaryDirectory(), "kestrow-flock-test-");
  const std::string path = scratch.path() + "/web";
  ASSERT_EQ(writeWholeFile(path, "", 0644), 0);
  UniqueFd holder(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd other(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(holder && other);
  EXPECT_EQ(tryLockExclusive(holder.get()), 0);
  // flock belongs to the open file description: another open of the same file is refused, also
  // in the same process, which is how a second run for one VM sees the first.
  EXPECT_EQ(tryLockExclusive(other.get()), EWOULDBLOCK);
  holder.reset();
  EXPECT_EQ(tryLockExclusive(other.get()), 0);
  EXPECT_EQ(tryLockExclusive(-1), EBADF);
}

}  // namespace
}  // namespace kestrow
