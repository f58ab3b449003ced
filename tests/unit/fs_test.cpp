#include "util/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "temp_root_fixture.hpp"
#include "util/error.hpp"

namespace kestrow {
namespace {

class FsTest : public TempRootTest {
 protected:
  static mode_t modeOf(const std::string& path) {
    struct stat status = {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
  }
  static void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
  }
};

TEST_F(FsTest, MkdirAllMakesMissingParentsAndAcceptsExisting) {
  mkdirAll(root_ + "/a/b/c", 0755);
  EXPECT_EQ(modeOf(root_ + "/a"), 0755u);
  EXPECT_EQ(modeOf(root_ + "/a/b/c"), 0755u);
  ::chmod((root_ + "/a/b").c_str(), 0700);
  mkdirAll(root_ + "/a/b/c", 0755);
  EXPECT_EQ(modeOf(root_ + "/a/b"), 0700u) << "an existing directory keeps its mode";
}

TEST_F(FsTest, MkdirAllNamesTheComponentThatFailed) {
  writeFile(root_ + "/file", "x");
  struct Row {
    std::string path;
    std::string expected;
  };
  const Row rows[] = {
      {root_ + "/file", "mkdir " + root_ + "/file: not a directory"},
      {root_ + "/file/sub/leaf", "mkdir " + root_ + "/file: not a directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    try {
      mkdirAll(row.path, 0755);
      ADD_FAILURE() << "no fatal error";
    } catch (const FatalError& error) {
      EXPECT_EQ(std::string(error.what()), row.expected);
    }
  }
}

TEST_F(FsTest, ReadWholeFileReportsTheFailedOperation) {
  writeFile(root_ + "/key", "ssh-ed25519 AAAA\n");
  EXPECT_EQ(readFile(root_ + "/key"), "ssh-ed25519 AAAA\n");
  ReadOutcome missing = readWholeFile(root_ + "/missing");
  EXPECT_EQ(missing.op, "open");
  EXPECT_TRUE(missing.contents.empty());
  try {
    readFile(root_);
    ADD_FAILURE() << "reading a directory must fail";
  } catch (const FatalError& error) {
    EXPECT_EQ(std::string(error.what()), "read " + root_ + ": is a directory");
  }
}

TEST_F(FsTest, ReadFileUpToStopsAtTheBoundAndLeavesTheRestOfAPipe) {
  writeFile(root_ + "/short", "ssh-rsa AAAA\n");
  EXPECT_EQ(readFileUpTo(root_ + "/short", 100).contents, "ssh-rsa AAAA\n");
  EXPECT_EQ(readFileUpTo(root_ + "/short", 4).contents, "ssh-");
  EXPECT_EQ(readFileUpTo("/dev/zero", 65537).contents, std::string(65537, '\0'));

  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd readEnd(ends[0]);
  {
    UniqueFd writeEnd(ends[1]);
    ASSERT_EQ(::write(writeEnd.get(), "0123456789", 10), 10);
  }
  ReadOutcome head = readFileUpTo("/proc/self/fd/" + std::to_string(readEnd.get()), 4);
  EXPECT_EQ((std::pair{head.contents, head.error}), (std::pair{std::string("0123"), 0}));
  char rest[16];
  EXPECT_EQ(std::string(rest, static_cast<size_t>(::read(readEnd.get(), rest, sizeof rest))),
            "456789");
}

TEST_F(FsTest, RemoveTreeRemovesLinksWithoutFollowingThem) {
  mkdirAll(root_ + "/keep", 0755);
  writeFile(root_ + "/keep/data", "precious");
  mkdirAll(root_ + "/tree/sub", 0755);
  writeFile(root_ + "/tree/sub/file", "x");
  std::filesystem::create_directory_symlink(root_ + "/keep", root_ + "/tree/link");
  removeTree(root_ + "/tree");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/tree"));
  EXPECT_TRUE(std::filesystem::exists(root_ + "/keep/data"));
  removeTree(root_ + "/tree");  // already gone counts as removed
}

TEST_F(FsTest, ScratchDirIsPrivateAndRemovedEvenWhenAThrowUnwindsIt) {
  std::string seen;
  try {
    ScratchDir scratch(root_, "cloudinit");
    seen = scratch.path();
    EXPECT_EQ(modeOf(seen), 0700u);
    std::string suffix = seen.substr((root_ + "/cloudinit").size());
    ASSERT_FALSE(suffix.empty());
    EXPECT_LE(suffix.size(), 10u);
    EXPECT_EQ(suffix.find_first_not_of("0123456789"), std::string::npos) << suffix;
    EXPECT_TRUE(suffix == "0" || suffix[0] != '0') << "no leading zeros: " << suffix;
    writeFile(seen + "/user-data", "x");
    fatal("boom");
  } catch (const FatalError&) {
  }
  EXPECT_FALSE(std::filesystem::exists(seen));
}

TEST_F(FsTest, ScratchDirInAMissingParentIsAMkdirError) {
  try {
    ScratchDir scratch(root_ + "/missing", "cloudinit");
    FAIL() << "no fatal error";
  } catch (const FatalError& error) {
    std::string message = error.what();
    EXPECT_EQ(message.rfind("mkdir " + root_ + "/missing/cloudinit", 0), 0u) << message;
    EXPECT_TRUE(message.ends_with(": no such file or directory")) << message;
  }
}

TEST(SplitPath, DirectoryAndNameAtTheLastSlash) {
  struct Row {
    std::string path;
    std::string directory;
    std::string name;
  };
  const Row rows[] = {
      {"/var/lib/kestrow/images/alpine.qcow2", "/var/lib/kestrow/images", "alpine.qcow2"},
      {"/alpine.qcow2", "/", "alpine.qcow2"},
      {"alpine.qcow2", ".", "alpine.qcow2"},
      {"https://host/dir/name.img", "https://host/dir", "name.img"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    PathParts parts = splitPath(row.path);
    EXPECT_EQ(parts.directory, row.directory);
    EXPECT_EQ(parts.name, row.name);
  }
}

TEST_F(FsTest, PutInPlaceReplacesTheNameOrSaysTheRenameFailed) {
  writeFile(root_ + "/new", "whole");
  writeFile(root_ + "/target", "old");
  bool renamed = false;
  EXPECT_EQ(putInPlace(root_ + "/new", root_ + "/target", renamed), 0);
  EXPECT_TRUE(renamed);
  EXPECT_EQ(readFile(root_ + "/target"), "whole");
  EXPECT_EQ(putInPlace(root_ + "/new", root_ + "/target", renamed), ENOENT);
  EXPECT_FALSE(renamed);
  try {
    putFileInPlace(root_ + "/new", root_ + "/target");
    ADD_FAILURE() << "no fatal error";
  } catch (const FatalError& error) {
    EXPECT_EQ(std::string(error.what()), "rename " + root_ + "/target: no such file or directory");
  }
}

TEST(TemporaryDirectory, TmpdirOrTmp) {
  const char* saved = std::getenv("TMPDIR");
  std::string savedValue = saved ? saved : "";
  ::setenv("TMPDIR", "/var/tmp", 1);
  EXPECT_EQ(temporaryDirectory(), "/var/tmp");
  ::setenv("TMPDIR", "", 1);
  EXPECT_EQ(temporaryDirectory(), "/tmp");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(temporaryDirectory(), "/tmp");
  if (saved) ::setenv("TMPDIR", savedValue.c_str(), 1);
}

}  // namespace
}  // namespace kestrow
