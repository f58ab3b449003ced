#include "util/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <tuple>

#include "util/error.hpp"
#include "util/fs.hpp"

extern char** environ;

namespace kestrow {

namespace {

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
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

// Starts program with the given file actions; returns its pid, or -1 when it cannot be started
// (with startError, when given, set to the reason). The child keeps its descriptors below
// firstClosed.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, SpawnActions& actions,
            int firstClosed, int* startError = nullptr) {
  // Every descriptor of ours is opened close-on-exec, and this closes the rest too (those a
  // library may have opened without the flag): a detaching child that held a copy of a pipe
  // would keep the caller waiting for the child's whole life.
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), firstClosed);
  std::vector<char*> argv = argumentVector(program, args);
  pid_t pid = -1;
  int error = ::posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ);
  if (error != 0) {
    if (startError != nullptr) *startError = error;
    return -1;
  }
  return pid;
}

// Waits for pid to end; true when it exited with status 0.
bool waitForExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// runCapturing with the standard input read from inputFd, or from the null device when it is -1.
ToolOutcome runCapturingFrom(int inputFd, const std::string& program,
                             const std::vector<std::string>& args, int workingDirectoryFd,
                             int passedFd) {
  ToolOutcome outcome;
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
    outcome.startError = errno;
    return outcome;
  }
  UniqueFd readEnd(pipeEnds[0]);
  UniqueFd writeEnd(pipeEnds[1]);

  SpawnActions actions;
  if (inputFd >= 0) {
    ::posix_spawn_file_actions_adddup2(actions.get(), inputFd, STDIN_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDERR_FILENO);
  // Before spawn adds its closefrom, which would close the directory first.
  if (workingDirectoryFd >= 0) {
    ::posix_spawn_file_actions_addfchdir_np(actions.get(), workingDirectoryFd);
  }
  int firstClosed = STDERR_FILENO + 1;
  if (passedFd >= 0) {
    // After the fchdir, which may need the descriptor that this one replaces. The dup2 clears
    // close-on-exec on the copy, also when passedFd already is passedDescriptor.
    ::posix_spawn_file_actions_adddup2(actions.get(), passedFd, passedDescriptor);
    // A program may close the number it was told of while the caller needs what it names held
    // for the program's whole life; the copy under the keeper's number, which the program is
    // never told of, stays open as long as the program leaves unknown descriptors alone.
    ::posix_spawn_file_actions_adddup2(actions.get(), passedDescriptor, passedDescriptorKeeper);
    firstClosed = passedDescriptorKeeper + 1;
  }
  pid_t pid = spawn(program, args, actions, firstClosed, &outcome.startError);
  // Our copy of the write end must go, or the read below would never see the end of file.
  writeEnd.reset();
  if (pid < 0) return outcome;

  // A read that fails ends the output there; the exit status still tells the outcome.
  std::ignore = readToEnd(readEnd.get(), outcome.output);
  outcome.succeeded = waitForExit(pid);
  return outcome;
}

}  // namespace

ToolOutcome runCapturing(const std::string& program, const std::vector<std::string>& args,
                         int workingDirectoryFd, int passedFd) {
  return runCapturingFrom(-1, program, args, workingDirectoryFd, passedFd);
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
  return runCapturingFrom(inputFile.get(), program, args, -1, -1);
}

void runCapturingOrFail(const std::string& program, const std::vector<std::string>& args,
                        int workingDirectoryFd, int passedFd) {
  ToolOutcome outcome = runCapturing(program, args, workingDirectoryFd, passedFd);
  if (!outcome.succeeded) fatal(outcome.output);
}

void runPlain(const std::string& program, const std::vector<std::string>& args) {
  SpawnActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = spawn(program, args, actions, STDERR_FILENO + 1);
  if (pid >= 0) std::ignore = waitForExit(pid);
}

}  // namespace kestrow
