#include "util/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/guards.hpp"

namespace kestrow {
namespace {

TEST(RunCapturing, MergesBothStreamsInTheOrderWritten) {
  ToolOutcome outcome =
      runCapturing("sh", {"-c", "echo one; echo two >&2; echo three; printf four >&2"});
  EXPECT_TRUE(outcome.succeeded);
  EXPECT_EQ(outcome.output, "one\ntwo\nthree\nfour");
}

TEST(RunCapturing, PassesArgumentsVerbatimWithoutAShell) {
  ToolOutcome outcome = runCapturing("printf", {"[%s]", "a b", "$HOME", "", "*"});
  EXPECT_TRUE(outcome.succeeded);
  EXPECT_EQ(outcome.output, "[a b][$HOME][][*]");
}

TEST(RunCapturing, StandardInputIsTheNullDevice) {
  ToolOutcome outcome = runCapturing("cat", {});
  EXPECT_TRUE(outcome.succeeded);
  EXPECT_EQ(outcome.output, "");
}

TEST(RunCapturing, FailureKeepsTheOutput) {
  ToolOutcome outcome = runCapturing("sh", {"-c", "echo bad input >&2; exit 3"});
  EXPECT_FALSE(outcome.succeeded);
  EXPECT_EQ(outcome.output, "bad input\n");
  try {
    runCapturingOrFail("sh", {"-c", "echo line1; echo line2; exit 1"});
    ADD_FAILURE() << "no fatal error";
  } catch (const FatalError& error) {
    EXPECT_EQ(std::string(error.what()), "line1\nline2\n");
  }
  EXPECT_NO_THROW(runCapturingOrFail("sh", {"-c", "echo ignored"}));
}

TEST(RunCapturingOrFail, AFailureWithoutOutputSaysHowTheProgramEnded) {
  struct Row {
    std::string program;
    std::vector<std::string> args;
    std::string message;
  };
  const Row rows[] = {
      {"sh", {"-c", "exit 3"}, "sh exited with status 3 and printed nothing"},
      {"sh", {"-c", "echo; kill -KILL $$"}, "sh was ended by signal 9 and printed nothing"},
      {"kestrow-no-such-program", {}, "run kestrow-no-such-program: no such file or directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    try {
      runCapturingOrFail(row.program, row.args);
      ADD_FAILURE() << "no fatal error";
    } catch (const FatalError& error) {
      EXPECT_EQ(std::string(error.what()), row.message);
    }
  }
}

TEST(RunCapturing, KilledBySignalIsAFailure) {
  EXPECT_FALSE(runCapturing("sh", {"-c", "kill -TERM $$"}).succeeded);
}

TEST(RunCapturing, MissingProgramGivesAnEmptyMessageAndTheReasonItDidNotStart) {
  ToolOutcome outcome = runCapturing("kestrow-no-such-program", {});
  EXPECT_FALSE(outcome.succeeded);
  EXPECT_EQ(outcome.output, "");
  EXPECT_EQ(outcome.startError, ENOENT);
}

// A program that started and failed is not one that could not start.
TEST(RunCapturing, AFailingProgramHasNoStartError) {
  ToolOutcome outcome = runCapturing("false", {});
  EXPECT_FALSE(outcome.succeeded);
  EXPECT_EQ(outcome.startError, 0);
}

TEST(RunCapturing, OutputLargerThanAPipeBuffer) {
  ToolOutcome outcome = runCapturing("head", {"-c", "3000000", "/dev/zero"});
  EXPECT_TRUE(outcome.succeeded);
  EXPECT_EQ(outcome.output.size(), 3000000u);
}

// A program that writes as it reads (cat; nft reporting one error after another) must not block
// on its full output while we still give it input, whatever the input's size.
TEST(RunCapturingWithInput, GivesTheWholeInputToAProgramThatAnswersAsItReads) {
  std::string input;
  for (int line = 0; line < 200000; ++line) input += std::to_string(line) + "\n";
  ToolOutcome outcome = runCapturingWithInput("cat", {}, input);
  EXPECT_TRUE(outcome.succeeded);
  EXPECT_TRUE(outcome.output == input) << outcome.output.size() << " bytes of " << input.size();
  EXPECT_EQ(runCapturingWithInput("sh", {"-c", "cat; echo; echo $0 >&2", "x"}, "a b").output,
            "a b\nx\n");
}

TEST(RunCapturing, ADetachedGrandchildThatReleasesItsStreamsDoesNotHoldUsUp) {
  auto start = std::chrono::steady_clock::now();
  ToolOutcome outcome =
      runCapturing("sh", {"-c", "sleep 30 >/dev/null 2>&1 & echo $! ; echo started"});
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(outcome.succeeded);
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  std::string grandchild = outcome.output.substr(0, outcome.output.find('\n'));
  runPlain("kill", {grandchild});
}

TEST(RunCapturing, NoDescriptorOfOursLeaksIntoTheChild) {
  // A descriptor opened without close-on-exec, as a library might.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  ToolOutcome outcome = runCapturing("ls", {"/proc/self/fd"});
  ::close(leaky);
  EXPECT_TRUE(outcome.succeeded);
  // 0, 1, 2 and the directory ls itself opened to list.
  EXPECT_EQ(outcome.output, "0\n1\n2\n3\n");
}

// The read end of a pipe that holds "held\n", close-on-exec, under the number asked for.
UniqueFd pipeHoldingAWord(int number) {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  {
    // Closed before the copy below, which may take the write end's number.
    UniqueFd writeEnd(ends[1]);
    EXPECT_EQ(::write(writeEnd.get(), "held\n", 5), 5);
  }
  if (ends[0] == number) return UniqueFd(ends[0]);
  UniqueFd readEnd(ends[0]);
  EXPECT_EQ(::dup3(readEnd.get(), number, O_CLOEXEC), number);
  return UniqueFd(number);
}

TEST(RunCapturing, PassesExactlyTheOneDescriptorUnderItsTwoNumbers) {
  // A descriptor without close-on-exec, as a library might leave one; high, to keep 3 and 4 free.
  UniqueFd leaky(::fcntl(UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)).get(), F_DUPFD, 30));
  ASSERT_TRUE(leaky);
  // Under a higher number, and under each number the child is to see it as, where dup2 onto
  // itself would leave close-on-exec set unless the runner clears it.
  for (int number : {20, passedDescriptor, passedDescriptorKeeper}) {
    SCOPED_TRACE(number);
    if (number != 20 && ::fcntl(number, F_GETFD) != -1) GTEST_SKIP() << number << " is in use";
    UniqueFd passed = pipeHoldingAWord(number);
    // Both numbers name the one pipe, and the keeper still does once the child has closed 3.
    ToolOutcome outcome = runCapturing(
        "sh",
        {"-c",
         "ls /proc/$$/fd; [ \"$(readlink /proc/$$/fd/3)\" = \"$(readlink /proc/$$/fd/4)\" ]"
         " && echo same; exec 3<&-; cat <&4; ls /proc/$$/fd"},
        -1, passed.get());
    EXPECT_TRUE(outcome.succeeded);
    EXPECT_EQ(outcome.output, "0\n1\n2\n3\n4\nsame\nheld\n0\n1\n2\n4\n");
  }
}

// A process of ours that runs `sh -c script` through runCapturing with the given lifetime and
// is then killed; returns the pid of the shell, which the script writes to pidPath first.
pid_t runUnderAKilledParent(ChildLifetime lifetime, const std::string& pidPath) {
  pid_t parent = ::fork();
  if (parent == 0) {
    runCapturing("sh",
                 {"-c", "echo $$ > " + pidPath + ".new && mv " + pidPath + ".new " + pidPath +
                            " && exec sleep 30"},
                 -1, -1, lifetime);
    ::_exit(0);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string pidText;
  while (pidText.empty() && std::chrono::steady_clock::now() < deadline) {
    ReadOutcome read = readWholeFile(pidPath);
    pidText = read.error == 0 ? read.contents : "";
  }
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  return pidText.empty() ? -1 : static_cast<pid_t>(std::stol(pidText));
}

// The orphan is ours to wait for (we are its subreaper): whether it was killed within seconds.
bool endsWithinSeconds(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFSIGNALED(status);
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return false;
}

TEST(RunCapturing, AProgramThatEndsWithUsIsKilledWhenWeAreAndOnlyThen) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  auto stopReaping = [] { ::prctl(PR_SET_CHILD_SUBREAPER, 0); };
  ScopeExit notReaper(stopReaping);
  char directory[] = "/tmp/kestrow-process-test-XXXXXX";
  ASSERT_NE(::mkdtemp(directory), nullptr);
  auto removeDirectory = [&directory] {
    try {
      removeTree(directory);
    } catch (const FatalError&) {
      // A scratch directory left in /tmp harms no later test.
    }
  };
  ScopeExit removal(removeDirectory);
  pid_t bound = runUnderAKilledParent(ChildLifetime::endsWithUs, std::string(directory) + "/a");
  pid_t unbound = runUnderAKilledParent(ChildLifetime::mayOutliveUs, std::string(directory) + "/b");
  ASSERT_GT(bound, 0);
  ASSERT_GT(unbound, 0);
  EXPECT_TRUE(endsWithinSeconds(bound));
  // Still running (an orphan of ours is no zombie before it ends).
  EXPECT_EQ(::kill(unbound, 0), 0);
  ::kill(unbound, SIGKILL);
  ::waitpid(unbound, nullptr, 0);
}

TEST(RunPlain, IgnoresOutputAndOutcome) {
  EXPECT_NO_THROW(runPlain("sh", {"-c", "echo hidden; exit 7"}));
  EXPECT_NO_THROW(runPlain("kestrow-no-such-program", {}));
}

}  // namespace
}  // namespace kestrow
