#include "util/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "util/error.hpp"
#include "util/fs.hpp"

extern char** environ;

namespace kestrow {

namespace {

// What a child is given between its fork and its exec.
struct ChildSetup {
  int inputFd = -1;             // its standard input; -1 for the null device
  int outputFd = -1;            // its standard output and error; -1 for the null device
  int workingDirectoryFd = -1;  // where it starts; -1 for our working directory
  int passedFd = -1;            // the one descriptor it keeps (see process.hpp); -1 for none
  bool endsWithUs = false;      // killed when we end, however we end
};

std::vector<char*> argumentVector(const std::string& program,
                                  const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// The paths to try for program, in order, as the search through PATH takes them: program
// itself when it holds a slash, else each directory of PATH joined with it (an empty one meaning
// the working directory), PATH's default when it is unset.
std::vector<std::string> programCandidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* searchPath = ::getenv("PATH");
  std::string_view directories = searchPath != nullptr ? searchPath : "/bin:/usr/bin";
  std::vector<std::string> candidates;
  for (;;) {
    size_t colon = directories.find(':');
    std::string_view directory = directories.substr(0, colon);
    candidates.push_back(directory.empty() ? program : std::string(directory) + "/" + program);
    if (colon == std::string_view::npos) return candidates;
    directories.remove_prefix(colon + 1);
  }
}

// Tells the parent why the child could not start, and ends the child.
[[noreturn]] void failChild(int reportFd, int error) {
  while (::write(reportFd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Closes every descriptor from first on, but for keep.
void closeAllFrom(int first, int keep) {
  if (first < keep) ::close_range(static_cast<unsigned>(first), static_cast<unsigned>(keep - 1), 0);
  ::close_range(static_cast<unsigned>(keep + 1), ~0U, 0);
}

// The child's side: only calls that are safe after a fork, then the exec. reportFd is the write
// end of a close-on-exec pipe through which a failure goes to the parent.
[[noreturn]] void becomeProgram(const ChildSetup& setup, pid_t parent,
                                const std::vector<const char*>& candidates, char* const* argv,
                                int reportFd, const sigset_t& signalMask) {
  // Our handlers are for our own process: a signal before the exec must act on the child as it
  // would on the program.
  for (int number = 1; number < NSIG; ++number) {
    struct sigaction action = {};
    if (::sigaction(number, nullptr, &action) == 0 && action.sa_handler != SIG_IGN &&
        action.sa_handler != SIG_DFL) {
      struct sigaction defaultAction = {};
      defaultAction.sa_handler = SIG_DFL;
      ::sigaction(number, &defaultAction, nullptr);
    }
  }
  ::sigprocmask(SIG_SETMASK, &signalMask, nullptr);
  if (setup.endsWithUs) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failChild(reportFd, errno);
    // We may have ended before the request took effect; then no signal will come.
    if (::getppid() != parent) ::_exit(127);
  }
  // Above the numbers set up below, so that none of them replaces it.
  reportFd = ::fcntl(reportFd, F_DUPFD_CLOEXEC, passedDescriptorKeeper + 1);
  if (reportFd < 0) ::_exit(127);
  int input = setup.inputFd;
  if (input < 0 && (input = ::open("/dev/null", O_RDONLY)) < 0) failChild(reportFd, errno);
  if (input != STDIN_FILENO && ::dup2(input, STDIN_FILENO) < 0) failChild(reportFd, errno);
  int output = setup.outputFd;
  if (output < 0 && (output = ::open("/dev/null", O_WRONLY)) < 0) failChild(reportFd, errno);
  if (::dup2(output, STDOUT_FILENO) < 0 || ::dup2(STDOUT_FILENO, STDERR_FILENO) < 0) {
    failChild(reportFd, errno);
  }
  // Before the passed descriptor, which may take the directory's number.
  if (setup.workingDirectoryFd >= 0 && ::fchdir(setup.workingDirectoryFd) != 0) {
    failChild(reportFd, errno);
  }
  int firstClosed = STDERR_FILENO + 1;
  if (setup.passedFd >= 0) {
    // A dup2 onto itself would leave close-on-exec set.
    int copied = setup.passedFd == passedDescriptor ? ::fcntl(passedDescriptor, F_SETFD, 0)
                                                    : ::dup2(setup.passedFd, passedDescriptor);
    // A program may close the number it was told of while the caller needs what it names held
    // for the program's whole life; the copy under the keeper's number, which the program is
    // never told of, stays open as long as the program leaves unknown descriptors alone.
    if (copied < 0 || ::dup2(passedDescriptor, passedDescriptorKeeper) < 0) {
      failChild(reportFd, errno);
    }
    firstClosed = passedDescriptorKeeper + 1;
  }
  // Every descriptor of ours is opened close-on-exec, and this closes the rest too (those a
  // library may have opened without the flag): a detaching child that held a copy of a pipe
  // would keep the caller waiting for the child's whole life.
  closeAllFrom(firstClosed, reportFd);
  // The search of execvp: a program that cannot be run in one directory may be in the next,
  // and one that was found but could not be run is reported as such.
  int error = ENOENT;
  bool denied = false;
  for (const char* candidate : candidates) {
    ::execve(candidate, argv, environ);
    error = errno;
    if (error == EACCES) {
      denied = true;
    } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV &&
               error != ETIMEDOUT) {
      failChild(reportFd, error);
    }
  }
  failChild(reportFd, denied ? EACCES : error);
}

// Starts program as setup says; returns its pid, or -1 when it cannot be started (with
// startError, when given, set to the reason). The child's standard input is the null device.
pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const ChildSetup& setup, int* startError = nullptr) {
  auto fail = [startError](int error) -> pid_t {
    if (startError != nullptr) *startError = error;
    return -1;
  };
  // Everything the child needs is made here: after the fork it may not allocate.
  std::vector<char*> argv = argumentVector(program, args);
  std::vector<std::string> candidateTexts = programCandidates(program);
  std::vector<const char*> candidates;
  for (const std::string& candidate : candidateTexts) candidates.push_back(candidate.c_str());
  int reportEnds[2];
  if (::pipe2(reportEnds, O_CLOEXEC) != 0) return fail(errno);
  UniqueFd reportRead(reportEnds[0]);
  UniqueFd reportWrite(reportEnds[1]);

  // No handler of ours may run in the child before it has put them away.
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    becomeProgram(setup, parent, candidates, argv.data(), reportWrite.get(), previous);
  }
  int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return fail(forkError);
  reportWrite.reset();
  int childError = 0;
  ssize_t count = 0;
  while ((count = ::read(reportRead.get(), &childError, sizeof childError)) < 0 && errno == EINTR) {
  }
  if (count <= 0) return pid;  // the exec closed the pipe: the program runs
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return fail(childError);
}

// Waits for pid to end; true when it exited with status 0. With ending, says how it ended
// otherwise ("exited with status 1", "was ended by signal 9").
bool waitForExit(pid_t pid, std::string* ending = nullptr) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      if (ending != nullptr) *ending = "could not be waited for: " + systemErrorText(errno);
      return false;
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  if (ending != nullptr) {
    *ending = WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                                : "was ended by signal " + std::to_string(WTERMSIG(status));
  }
  return false;
}

// runCapturing with the standard input read from inputFd, or from the null device when it is -1.
ToolOutcome runCapturingFrom(int inputFd, const std::string& program,
                             const std::vector<std::string>& args, int workingDirectoryFd,
                             int passedFd, ChildLifetime lifetime) {
  ToolOutcome outcome;
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
    outcome.startError = errno;
    return outcome;
  }
  UniqueFd readEnd(pipeEnds[0]);
  UniqueFd writeEnd(pipeEnds[1]);

  ChildSetup setup;
  setup.inputFd = inputFd;
  setup.outputFd = writeEnd.get();
  setup.workingDirectoryFd = workingDirectoryFd;
  setup.passedFd = passedFd;
  setup.endsWithUs = lifetime == ChildLifetime::endsWithUs;
  pid_t pid = spawn(program, args, setup, &outcome.startError);
  // Our copy of the write end must go, or the read below would never see the end of file.
  writeEnd.reset();
  if (pid < 0) return outcome;

  // A read that fails ends the output there; the exit status still tells the outcome.
  std::ignore = readToEnd(readEnd.get(), outcome.output);
  outcome.succeeded = waitForExit(pid, &outcome.ending);
  return outcome;
}

}  // namespace

ToolOutcome runCapturing(const std::string& program, const std::vector<std::string>& args,
                         int workingDirectoryFd, int passedFd, ChildLifetime lifetime) {
  return runCapturingFrom(-1, program, args, workingDirectoryFd, passedFd, lifetime);
}

ToolOutcome runCapturingWithInput(const std::string& program, const std::vector<std::string>& args,
                                  std::string_view input) {
  // An anonymous file rather than a pipe: written in full before the spawn, it never blocks us on
  // a program that writes much before it reads.
  UniqueFd inputFile(::memfd_create("input", MFD_CLOEXEC));
  int error = inputFile ? writeAll(inputFile.get(), input) : errno;
  if (error == 0 && ::lseek(inputFile.get(), 0, SEEK_SET) != 0) error = errno;
  if (error != 0) {
    ToolOutcome outcome;
    outcome.startError = error;
    return outcome;
  }
  return runCapturingFrom(inputFile.get(), program, args, -1, -1, ChildLifetime::mayOutliveUs);
}

void runCapturingOrFail(const std::string& program, const std::vector<std::string>& args,
                        int workingDirectoryFd, int passedFd, ChildLifetime lifetime) {
  ToolOutcome outcome = runCapturing(program, args, workingDirectoryFd, passedFd, lifetime);
  if (!outcome.succeeded) fatal(failureMessage(program, outcome));
}

std::string failureMessage(const std::string& program, const ToolOutcome& outcome) {
  if (outcome.startError != 0) return "run " + program + ": " + systemErrorText(outcome.startError);
  // A program that fails in silence still gets a message that says what happened.
  if (outcome.output.find_first_not_of(" \t\r\n") == std::string::npos) {
    return program + " " + outcome.ending + " and printed nothing";
  }
  return outcome.output;
}

void runPlain(const std::string& program, const std::vector<std::string>& args) {
  pid_t pid = spawn(program, args, ChildSetup{});
  if (pid >= 0) std::ignore = waitForExit(pid);
}

}  // namespace kestrow
