#include "util/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace kestrow {
namespace {

TEST(SystemOperationError, ReasonIsLowerCaseSystemText) {
  struct Row {
    int errnum;
    std::string expected;
  };
  const Row rows[] = {
      {EACCES, "mkdir /var/lib/kestrow: permission denied"},
      {ENOTDIR, "mkdir /var/lib/kestrow: not a directory"},
      {EROFS, "mkdir /var/lib/kestrow: read-only file system"},
      {ENOSPC, "mkdir /var/lib/kestrow: no space left on device"},
      {ENOENT, "mkdir /var/lib/kestrow: no such file or directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(systemOperationError("mkdir", "/var/lib/kestrow", row.errnum), row.expected);
  }
}

TEST(FatalSys, ThrowsFatalErrorWithTheText) {
  try {
    fatalSys("open", "/x", EACCES);
    FAIL() << "no throw";
  } catch (const FatalError& error) {
    EXPECT_STREQ(error.what(), "open /x: permission denied");
  }
}

TEST(PanicReport, IndentsContinuationLinesWithATab) {
  struct Row {
    std::string message;
    std::string expected;
  };
  const Row rows[] = {
      {"VM already running", "panic: VM already running\n"},
      {"", "panic: \n"},
      {"qemu: first\nsecond\n", "panic: qemu: first\n\tsecond\n\t\n"},
      {"\n\n", "panic: \n\t\n\t\n"},
      {"a\r\nb", "panic: a\r\n\tb\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    EXPECT_EQ(panicReport(row.message), row.expected);
  }
}

}  // namespace
}  // namespace kestrow
