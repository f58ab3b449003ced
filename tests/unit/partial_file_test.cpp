/*
 * Checks how a PartialFile becomes the finished image or vanishes. Each test works in a fresh
 * directory and compares the directory's entries with the exact list expected, so a stray
 * temporary file fails it as surely as a missing image. The path runs from the constructor, which
 * opens a temporary file beside the destination, through write() to commit(), which renames it
 * into place; leaving scope without a commit removes it. Signal tests fork, because a process that
 * dies by a signal can only be judged from its parent.
 */
#include "partial_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "temp_root_fixture.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

namespace kestrow {
namespace {

class PartialFileTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    // Only the path is set here, as no file exists until a test or a PartialFile creates one.
    destination_ = root_ + "/image.qcow2";
  }
  // Sorted, because a directory has no promised order and the tests compare whole lists.
  std::vector<std::string> entries() const {
    std::vector<std::string> names = listDirectory(root_);
    std::sort(names.begin(), names.end());
    return names;
  }
  void writeFile(const std::string& name, const std::string& text) const {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before a test looks at it.
    std::ofstream(root_ + "/" + name) << text;
  }
  static std::string contentsOf(const std::string& path) {
    std::ifstream stream(path);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
  }
  std::string destination_;
};

TEST_F(PartialFileTest, CommitPutsTheWholeFileInPlaceWithMode0666LessTheUmask) {
  writeFile("image.qcow2", "an older image");
  {
    PartialFile file(destination_);
    EXPECT_EQ(file.temporaryPath().rfind(destination_ + ".part-", 0), 0u) << file.temporaryPath();
    EXPECT_EQ(file.write("first ", 6), 0);
    EXPECT_EQ(file.write("second", 6), 0);
    EXPECT_EQ(contentsOf(destination_), "an older image") << "nothing shows before the commit";
    file.commit();
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"image.qcow2"});
  EXPECT_EQ(contentsOf(destination_), "first second");
  struct stat status {};
  ASSERT_EQ(::stat(destination_.c_str(), &status), 0);
  // The fixture sets umask 022, so 0666 & ~022 gives 0644.
  EXPECT_EQ(status.st_mode & 07777, 0644u);
}

TEST_F(PartialFileTest, FileThatIsNotCommittedIsRemoved) {
  try {
    PartialFile file(destination_);
    EXPECT_EQ(file.write("half", 4), 0);
    EXPECT_EQ(entries().size(), 1u);
    // The throw unwinds the block, so the destructor of file has run before the entries are read
    // below.
    fatal("the transfer broke");
  } catch (const FatalError&) {
  }
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

TEST_F(PartialFileTest, LeftoversOfEndedWritersGoAndAFileInUseStays) {
  writeFile("image.qcow2.part-0badf00d", "left by a killed run");
  writeFile("image.qcow2.part-", "left too");
  writeFile("other.qcow2.part-0badf00d", "another image's");
  writeFile("image.qcow2.partial", "not ours");
  // Optional, so that the first writer can end while the second still lives.
  std::optional<PartialFile> first(std::in_place, destination_);
  std::string firstPath = first->temporaryPath();
  PartialFile second(destination_);
  // The two unfinished files of image.qcow2 are gone, even the one with nothing after "part-". The
  // names that lack the exact prefix "image.qcow2.part-" stay, as does the first writer's file,
  // which was in use when the second opened.
  std::vector<std::string> expected = {firstPath.substr(root_.size() + 1),
                                       second.temporaryPath().substr(root_.size() + 1),
                                       "image.qcow2.partial", "other.qcow2.part-0badf00d"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(), expected);
  first.reset();
  EXPECT_EQ(entries().size(), 3u);
}

TEST_F(PartialFileTest, FailuresNameTheDestination) {
  std::string missing = root_ + "/missing/image.qcow2";
  try {
    PartialFile file(missing);
    FAIL() << "no throw";
  } catch (const FatalError& error) {
    EXPECT_EQ(error.what(), "open " + missing + ": no such file or directory");
  }
  ::mkdir(destination_.c_str(), 0755);
  ::mkdir((destination_ + "/inside").c_str(), 0755);
  // Opening works, since the temporary file is only a sibling of the directory; it is the rename
  // of a file onto a directory that fails. The entries checked at the end show that the failed
  // commit left no temporary file.
  try {
    PartialFile file(destination_);
    file.commit();
    FAIL() << "no throw";
  } catch (const FatalError& error) {
    EXPECT_EQ(error.what(), "rename " + destination_ + ": is a directory");
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"image.qcow2"});
}

TEST_F(PartialFileTest, SignalHandlersAreOursOnlyWhileAFileIsOpen) {
  struct sigaction before {};
  ::sigaction(SIGTERM, nullptr, &before);
  {
    PartialFile file(destination_);
    struct sigaction during {};
    ::sigaction(SIGTERM, nullptr, &during);
    EXPECT_NE(during.sa_handler, before.sa_handler);
  }
  struct sigaction after {};
  ::sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// Runs body in a child process and returns its wait status.
template <typename Body>
int statusOfChild(Body body) {
  // The child leaves through _exit, so it never returns into the test runner or runs the fixture's
  // TearDown, which would delete the directory the parent is still using.
  pid_t child = ::fork();
  if (child == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

TEST_F(PartialFileTest, TerminationSignalRemovesTheFileAndEndsTheProcessBySignal) {
  for (int signalNumber : {SIGHUP, SIGINT, SIGTERM}) {
    SCOPED_TRACE(signalNumber);
    // Neither death by signal nor _exit runs destructors, so the file can only have been removed
    // while the signal was handled. A status of 3 would mean that raise returned.
    int status = statusOfChild([&] {
      PartialFile file(destination_);
      std::ignore = file.write("half", 4);
      ::raise(signalNumber);
      ::_exit(3);  // not reached when the signal ends the process
    });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signalNumber) << status;
    EXPECT_EQ(entries(), std::vector<std::string>{});
  }
}

TEST_F(PartialFileTest, IgnoredSignalStaysIgnored) {
  // SIGHUP is ignored before the file opens, as under nohup. Status 7, unlike the 0 of a plain
  // return, shows that the child got past both raise and commit.
  int status = statusOfChild([&] {
    ::signal(SIGHUP, SIG_IGN);
    PartialFile file(destination_);
    ::raise(SIGHUP);
    file.commit();
    ::_exit(7);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
  EXPECT_EQ(entries(), std::vector<std::string>{"image.qcow2"});
}

}  // namespace
}  // namespace kestrow
