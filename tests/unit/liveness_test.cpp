#include "util/liveness.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "util/fs.hpp"

namespace kestrow {
namespace {

using std::chrono::milliseconds;

// A child process that takes one lock on a file and keeps it until it is told to end.
class LockingChild {
 public:
  LockingChild(const std::string& path, int command, short type) {
    int ready[2];
    int release[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(release, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only the parent's copy of the write end may keep the release pipe open.
      ::close(release[1]);
      ::close(ready[0]);
      int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      struct flock lock = {};
      lock.l_type = type;
      lock.l_whence = SEEK_SET;
      bool locked = fd >= 0 && ::fcntl(fd, command, &lock) == 0;
      char status = locked ? 'y' : 'n';
      std::ignore = ::write(ready[1], &status, 1);
      // Holds the lock until the parent closes its end of the release pipe.
      std::ignore = ::read(release[0], &status, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = UniqueFd(release[1]);
    char status = 0;
    EXPECT_EQ(::read(ready[0], &status, 1), 1);
    EXPECT_EQ(status, 'y') << "the child could not take its lock";
    ::close(ready[0]);
  }
  LockingChild(const LockingChild&) = delete;
  LockingChild& operator=(const LockingChild&) = delete;
  ~LockingChild() { end(); }

  pid_t pid() const { return pid_; }

  // Lets the child exit; it stays a zombie, its lock gone, until waited for.
  void letEnd() { release_.reset(); }
  void end() {
    letEnd();
    if (pid_ > 0) std::ignore = ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd release_;
};

class LivenessTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = scratch_.path() + "/vm.pid";
    ASSERT_EQ(writeWholeFile(path_, "4242\n", 0644), 0);
    fd_ = UniqueFd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd_);
  }
  ScratchDir scratch_{temporaryDirectory(), "kestrow-liveness-test-"};
  std::string path_;
  UniqueFd fd_;
};

TEST_F(LivenessTest, NamesTheProcessHoldingARecordLockAndNoOtherKind) {
  EXPECT_EQ(writeLockHolder(fd_.get()), 0) << "unlocked";
  {
    LockingChild writer(path_, F_SETLK, F_WRLCK);
    EXPECT_EQ(writeLockHolder(fd_.get()), writer.pid()) << "write lock";
  }
  {
    LockingChild reader(path_, F_SETLK, F_RDLCK);
    EXPECT_EQ(writeLockHolder(fd_.get()), reader.pid()) << "read lock";
  }
  {
    // An open file description lock belongs to no process; the kernel reports its pid as -1.
    LockingChild descriptionLocker(path_, F_OFD_SETLK, F_WRLCK);
    EXPECT_EQ(writeLockHolder(fd_.get()), 0) << "open file description lock";
  }
  EXPECT_EQ(writeLockHolder(-1), 0) << "bad descriptor";
}

TEST_F(LivenessTest, WaitEndsWhenTheHolderExitsEvenIfThePathIsGone) {
  LockingChild holder(path_, F_SETLK, F_WRLCK);
  EXPECT_FALSE(waitForLockRelease(fd_.get(), holder.pid(), milliseconds(50)));
  // A daemon removes its pid file before it has ended; the lock on the file lasts until it has.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  EXPECT_FALSE(waitForLockRelease(fd_.get(), holder.pid(), milliseconds(50)));
  // Not reaped yet: a zombie holds no locks.
  holder.letEnd();
  EXPECT_TRUE(waitForLockRelease(fd_.get(), holder.pid(), milliseconds(10000)));
}

TEST_F(LivenessTest, AProcessHasEndedOnceItExitsThoughItStillHoldsItsLock) {
  EXPECT_FALSE(hasBegunExit(::getpid())) << "we run";
  LockingChild holder(path_, F_SETLK, F_WRLCK);
  EXPECT_FALSE(hasBegunExit(holder.pid())) << "it runs";
  const auto began = std::chrono::steady_clock::now();
  UniqueFd pidfd = openLockHolder(fd_.get(), holder.pid());
  ASSERT_TRUE(pidfd);
  EXPECT_FALSE(waitForProcessToEnd(fd_.get(), holder.pid(), pidfd.get(), std::chrono::seconds(1)));
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
  holder.letEnd();
  EXPECT_TRUE(waitForProcessToEnd(fd_.get(), holder.pid(), pidfd.get(), std::chrono::seconds(10)));
  // A zombie, not yet reaped, has begun its exit; a reaped process is no process.
  EXPECT_TRUE(hasBegunExit(holder.pid()));
  const pid_t gone = holder.pid();
  holder.end();
  EXPECT_FALSE(hasBegunExit(gone));
}

TEST_F(LivenessTest, ThePidfdOfALockHolderSignalsItAloneAndNobodyOnceItHasEnded) {
  EXPECT_FALSE(openLockHolder(fd_.get(), ::getpid())) << "a process that holds no lock";
  LockingChild holder(path_, F_SETLK, F_WRLCK);
  UniqueFd pidfd = openLockHolder(fd_.get(), holder.pid());
  ASSERT_TRUE(pidfd);
  EXPECT_FALSE(hasEnded(pidfd.get()));
  const pid_t pid = holder.pid();
  holder.end();
  EXPECT_TRUE(hasEnded(pidfd.get()));
  // Reaped, its pid free for any other process: the pidfd reaches none of them.
  EXPECT_FALSE(signalProcess(pidfd.get(), pid, SIGTERM));
  EXPECT_FALSE(openLockHolder(fd_.get(), pid));

  LockingChild next(path_, F_SETLK, F_WRLCK);
  UniqueFd nextPidfd = openLockHolder(fd_.get(), next.pid());
  ASSERT_TRUE(nextPidfd);
  EXPECT_TRUE(signalProcess(nextPidfd.get(), next.pid(), SIGTERM));
  EXPECT_TRUE(
      waitForProcessToEnd(fd_.get(), next.pid(), nextPidfd.get(), std::chrono::seconds(10)));
}

}  // namespace
}  // namespace kestrow
