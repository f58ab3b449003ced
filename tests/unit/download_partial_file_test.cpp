/*
 * Follows a download's partial file from its creation to its commit, its removal or its reuse by a
 * later run. What startOver is given decides the end: with metadata the file survives a broken
 * run, and the next PartialFile on the same cache path can hash, resume and commit it; without
 * metadata it goes. The tests judge this by directory contents, file modes and digests, and use
 * child processes where a signal may end the run.
 */
#include "download/partial_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "download/digest.hpp"
#include "temp_root_fixture.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

namespace kestrow {
namespace {

// The length 10 is that of "first" plus "-rest", the two halves that the resume test writes.
const PartialMetadata metadata{"https://mirror.example/image.qcow2", "\"5f3a-10\"", 10};

class PartialFileTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    cachePath_ = root_ + "/image.qcow2";
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names = listDirectory(root_);
    std::sort(names.begin(), names.end());
    return names;
  }
  void writeFile(const std::string& name, const std::string& text) const {
    std::ofstream(root_ + "/" + name) << text;
  }
  std::string contentsOf(const std::string& name) const {
    std::ifstream stream(root_ + "/" + name);
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
  }
  mode_t modeOf(const std::string& name) const {
    struct stat status = {};
    EXPECT_EQ(::stat((root_ + "/" + name).c_str(), &status), 0) << name;
    return status.st_mode & 07777;
  }
  // A partial of "first" kept for a resume, as a run that was cut off leaves it.
  void keepPartial() const {
    // The file is not committed, so its destructor runs as in a failed download; with metadata
    // given, it leaves the partial in place.
    PartialFile file(cachePath_);
    ASSERT_EQ(file.startOver(metadata), "");
    ASSERT_EQ(file.write("first", 5), 0);
  }
  std::string cachePath_;
};

TEST(PartialMetadata, ReadsWhatIsWrittenAndNothingElse) {
  std::string text = formatPartialMetadata(metadata);
  EXPECT_EQ(text, "https://mirror.example/image.qcow2\n\"5f3a-10\"\n10\n");
  std::optional<PartialMetadata> read = parsePartialMetadata(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->location, metadata.location);
  EXPECT_EQ(read->validator, metadata.validator);
  EXPECT_EQ(read->totalLength, 10);
  EXPECT_TRUE(parsePartialMetadata("http://a/b\nTue, 15 Nov 1994 08:12:31 GMT\n7\n"));
  // Between them these texts break the rules of the format: three lines, each ended by a newline
  // and without a carriage return; an http or https location; a validator that isn't empty; a
  // length above zero, in digits only; nothing after it.
  for (const char* broken :
       {"", "https://a/b\n\"v\"\n10", "https://a/b\n\"v\"\n", "https://a/b\n\n10\n",
        "ftp://a/b\n\"v\"\n10\n", "https://a/b\n\"v\"\n0\n", "https://a/b\n\"v\"\n-3\n",
        "https://a/b\n\"v\"\n1x\n", "https://a/b\n\"v\"\n10\nmore\n",
        "https://a/b\n\"v\"\r\n10\n"}) {
    SCOPED_TRACE(broken);
    EXPECT_FALSE(parsePartialMetadata(broken));
  }
}

TEST_F(PartialFileTest, FileWithoutMetadataGoesOnEveryWayOutAndIsPrivateFromItsCreation) {
  ::umask(0);
  try {
    PartialFile file(cachePath_);
    ASSERT_EQ(file.startOver(std::nullopt), "");
    // With the umask at 0, the private mode comes from the creation itself and not from the
    // environment.
    EXPECT_EQ(modeOf("image.qcow2.part"), 0600u);
    EXPECT_EQ(file.write("half", 4), 0);
    fatal("the transfer broke");
  } catch (const FatalError&) {
  }
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

TEST_F(PartialFileTest, FileWithMetadataIsKeptAndTakenOverByTheNextDownload) {
  ::umask(0);
  keepPartial();
  EXPECT_EQ(entries(), (std::vector<std::string>{"image.qcow2.part", "image.qcow2.part.meta"}));
  EXPECT_EQ(modeOf("image.qcow2.part"), 0600u);
  EXPECT_EQ(modeOf("image.qcow2.part.meta"), 0600u);
  PartialFile file(cachePath_);
  ASSERT_TRUE(file.kept());
  EXPECT_EQ(file.kept()->validator, metadata.validator);
  EXPECT_EQ(file.size(), 5);
  DigestThread digest(DigestAlgorithm::sha256);
  std::vector<long long> progress;
  auto recordProgress = [&progress](long long done) { progress.push_back(done); };
  // The digest must cover the bytes of the earlier run too, so they are read back from disk. One
  // progress call reports all 5.
  EXPECT_EQ(file.hashInto(digest, recordProgress), 0);
  EXPECT_EQ(progress, std::vector<long long>{5});
  EXPECT_EQ(digest.finish(), "a7937b64b8caa58f03721bb6bacf5c78cb235febe0e70b1b84cd99541461a08e");
  // resume keeps the contents and goes on at their end: the write lands after the 5 bytes, giving
  // "first-rest".
  EXPECT_EQ(file.resume(metadata), "");
  EXPECT_EQ(file.write("-rest", 5), 0);
  file.commit();
  EXPECT_EQ(entries(), std::vector<std::string>{"image.qcow2"});
  EXPECT_EQ(contentsOf("image.qcow2"), "first-rest");
}

TEST_F(PartialFileTest, KeptPartialThatCannotBeResumedIsRemoved) {
  struct Row {
    const char* name;
    const char* partial;  // nullptr: none
    const char* metadata;
  };
  // A nullptr writes no file, while "" writes an empty one. In the last row the 5 bytes of "first"
  // exceed the 4 that the metadata promises.
  const Row rows[] = {
      {"metadata without a partial", nullptr, "https://a/b\n\"v\"\n10\n"},
      {"a partial without metadata", "first", nullptr},
      {"unreadable metadata", "first", "https://a/b\n10\n"},
      {"an empty partial", "", "https://a/b\n\"v\"\n10\n"},
      {"a partial longer than the whole", "first", "https://a/b\n\"v\"\n4\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.partial) writeFile("image.qcow2.part", row.partial);
    if (row.metadata) writeFile("image.qcow2.part.meta", row.metadata);
    writeFile("image.qcow2.part.meta.new", "unfinished");
    PartialFile file(cachePath_);
    // The object is still alive during these checks, so the leftovers must be gone before its
    // destructor runs.
    EXPECT_FALSE(file.kept());
    EXPECT_EQ(entries(), std::vector<std::string>{});
  }
}

// A umask of 0077 would turn a file created as 0644 into 0600, so the final mode can't be left to
// creation alone. The image is unlinked so that the second pass starts from nothing.
TEST_F(PartialFileTest, CommittedImageIsMode0644WhateverTheUmask) {
  for (mode_t mask : {mode_t{0000}, mode_t{0077}}) {
    SCOPED_TRACE(mask);
    ::umask(mask);
    PartialFile file(cachePath_);
    ASSERT_EQ(file.startOver(metadata), "");
    ASSERT_EQ(file.write("image", 5), 0);
    file.commit();
    EXPECT_EQ(entries(), std::vector<std::string>{"image.qcow2"});
    EXPECT_EQ(modeOf("image.qcow2"), 0644u);
    ASSERT_EQ(::unlink(cachePath_.c_str()), 0);
  }
}

// startOver returns its error as text, while commit throws. Both messages name the image's final
// path, though the file being opened or renamed is the partial.
TEST_F(PartialFileTest, FailuresNameTheCachePath) {
  std::string missing = root_ + "/missing/image.qcow2";
  PartialFile lost(missing);
  EXPECT_EQ(lost.startOver(std::nullopt), "open " + missing + ": no such file or directory");
  ::mkdir(cachePath_.c_str(), 0755);
  ::mkdir((cachePath_ + "/inside").c_str(), 0755);
  try {
    PartialFile file(cachePath_);
    ASSERT_EQ(file.startOver(std::nullopt), "");
    file.commit();
    FAIL() << "no throw";
  } catch (const FatalError& error) {
    EXPECT_EQ(error.what(), "rename " + cachePath_ + ": is a directory");
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"image.qcow2"});
}

// Leftovers are names that start with "image.qcow2.part-", even with nothing after the hyphen;
// "image.qcow2.partial" lacks the hyphen and stays.
TEST_F(PartialFileTest, OldLeftoversGoAndAFileInUseStays) {
  for (const char* name :
       {"image.qcow2.part-0badf00d", "image.qcow2.part-", "image.qcow2.part-inuse",
        "other.qcow2.part-0badf00d", "image.qcow2.partial"}) {
    writeFile(name, "left");
  }
  // flock locks belong to the open file description, so a lock taken here holds off a second open
  // of the file even in the same process.
  UniqueFd inUse(::open((root_ + "/image.qcow2.part-inuse").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(inUse.get(), LOCK_EX), 0);
  removeOldPartialFiles(cachePath_);
  EXPECT_EQ(entries(), (std::vector<std::string>{"image.qcow2.part-inuse", "image.qcow2.partial",
                                                 "other.qcow2.part-0badf00d"}));
}

// Runs body in a child process and returns its wait status.
template <typename Body>
int statusOfChild(Body body) {
  // When body returns, the child leaves through _exit, so it doesn't go on to run the remaining
  // tests as a second test runner.
  pid_t child = ::fork();
  if (child == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

TEST_F(PartialFileTest, TerminationSignalRemovesOnlyAFileThatCannotBeResumed) {
  for (int signalNumber : {SIGHUP, SIGINT, SIGTERM}) {
    for (bool resumable : {false, true}) {
      SCOPED_TRACE(std::to_string(signalNumber) + (resumable ? " resumable" : " not resumable"));
      // Death by a signal runs no destructors, so the removal has to happen while the signal is
      // handled. The exit codes 4 and 3 mark a failed start and a signal that didn't end the
      // process.
      int status = statusOfChild([&] {
        PartialFile file(cachePath_);
        std::optional<PartialMetadata> kept;
        if (resumable) kept = metadata;
        if (!file.startOver(kept).empty()) ::_exit(4);
        std::ignore = file.write("half", 4);
        ::raise(signalNumber);
        ::_exit(3);  // not reached when the signal ends the process
      });
      // The process must die of the same signal, so that its parent sees the true cause.
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signalNumber) << status;
      std::vector<std::string> expected;
      if (resumable) expected = {"image.qcow2.part", "image.qcow2.part.meta"};
      EXPECT_EQ(entries(), expected);
      removeKeptPartial(cachePath_);
    }
  }
}

TEST_F(PartialFileTest, IgnoredSignalStaysIgnoredAndHandlersAreOursOnlyWhileNeeded) {
  struct sigaction before = {};
  ::sigaction(SIGTERM, nullptr, &before);
  {
    PartialFile file(cachePath_);
    ASSERT_EQ(file.startOver(std::nullopt), "");
    struct sigaction during = {};
    ::sigaction(SIGTERM, nullptr, &during);
    EXPECT_NE(during.sa_handler, before.sa_handler);
  }
  struct sigaction after = {};
  ::sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  // An ignored SIGHUP, as nohup sets it, must survive startOver: raise then does nothing, the
  // commit follows and the child exits with 7. A handler put in its place that ended the process
  // would leave no image.
  int status = statusOfChild([&] {
    ::signal(SIGHUP, SIG_IGN);
    PartialFile file(cachePath_);
    if (!file.startOver(std::nullopt).empty()) ::_exit(4);
    ::raise(SIGHUP);
    file.commit();
    ::_exit(7);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
  EXPECT_EQ(entries(), std::vector<std::string>{"image.qcow2"});
}

}  // namespace
}  // namespace kestrow
