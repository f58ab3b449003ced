/*
 * Checks that a lock on an image keeps a second process waiting and leaves no file behind. The
 * tests look at the directory while a lock is held and after its release; two pipes order the
 * steps of a parent and a child that compete for the same image. Where the lock file can't be
 * created, locking must neither fail nor block.
 */
#include "download/lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "temp_root_fixture.hpp"
#include "util/fs.hpp"

namespace kestrow {
namespace {

class ImageLockTest : public TempRootTest {
 protected:
  std::vector<std::string> entries() const {
    std::vector<std::string> names = listDirectory(root_);
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string image() const { return root_ + "/debian-13.qcow2"; }
};

TEST_F(ImageLockTest, LockFileStandsOnlyWhileHeldAndAnAbandonedOneGoes) {
  {
    ImageLock lock(image());
    EXPECT_EQ(entries(), std::vector<std::string>{".debian-13.qcow2.lock"});
    struct stat status = {};
    ASSERT_EQ(::stat((root_ + "/.debian-13.qcow2.lock").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    // False means a holder is still there; true means no lock file is left, whether it was removed
    // or never existed.
    EXPECT_FALSE(removeAbandonedImageLock(image()));
    EXPECT_EQ(entries(), std::vector<std::string>{".debian-13.qcow2.lock"}) << "held, so it stays";
  }
  EXPECT_EQ(entries(), std::vector<std::string>{});
  EXPECT_TRUE(removeAbandonedImageLock(image())) << "none there";
  std::ofstream(root_ + "/.debian-13.qcow2.lock") << "";
  EXPECT_TRUE(removeAbandonedImageLock(image()));
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

TEST_F(ImageLockTest, SecondHolderWaitsUntilTheFirstLetsGo) {
  // The child is made before the first lock, which it would otherwise share through the
  // inherited descriptor.
  int go[2];
  int acquired[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(acquired), 0);
  pid_t child = ::fork();
  if (child == 0) {
    char byte = 0;
    if (::read(go[0], &byte, 1) != 1) ::_exit(2);
    bool told = false;
    {
      // The inner scope releases the lock before _exit, which runs no destructors and would leave
      // the lock file behind.
      ImageLock second(image());
      told = ::write(acquired[1], "x", 1) == 1;
    }
    ::_exit(told ? 0 : 1);
  }
  ::close(acquired[1]);
  std::optional<ImageLock> first(std::in_place, image());
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  pollfd ready{acquired[0], POLLIN, 0};
  // No byte within 200 ms means the child still waits. It was told to start only after first had
  // been constructed, so it can't have come earlier.
  EXPECT_EQ(::poll(&ready, 1, 200), 0) << "the second holder did not wait";
  first.reset();
  EXPECT_EQ(::poll(&ready, 1, 5000), 1) << "the second holder never got the lock";
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {go[0], go[1], acquired[0]}) ::close(fd);
  // poll also returns 1 when the child dies and its end of the pipe closes, so it takes the exit
  // status to prove that the lock was acquired.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

TEST_F(ImageLockTest, DirectoryThatCannotTakeTheFileHoldsNothingAndWaitsForNothing) {
  ImageLock lock(root_ + "/missing/debian-13.qcow2");
  // This would block if the first lock were held, as both live in the same scope.
  ImageLock again(root_ + "/missing/debian-13.qcow2");
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kestrow
