// Running external programs: found through PATH, given an argument vector, never through a
// shell, with the null device as standard input, and always waited for.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kestrow {

struct ToolOutcome {
  bool succeeded = false;  // started, and exited with status 0
  std::string output;      // standard output and standard error, interleaved as written
  int startError = 0;      // when the program could not be started: the reason, an errno value
};

// Runs program with args and collects its standard output and standard error through one pipe.
// Returns once the program has ended and every holder of the pipe has closed it, so a program
// that detaches keeps the call waiting until its detached part releases its streams. A program
// that cannot be started yields an unsuccessful outcome with empty output and startError set. With
// a workingDirectoryFd (an open directory), the program starts there; otherwise in ours.
ToolOutcome runCapturing(const std::string& program, const std::vector<std::string>& args,
                         int workingDirectoryFd = -1);

// runCapturing that raises a fatal error whose message is exactly the collected output when the
// program cannot be started or fails; on success the output is dropped.
void runCapturingOrFail(const std::string& program, const std::vector<std::string>& args,
                        int workingDirectoryFd = -1);

// Runs program with its standard streams on the null device and waits for it; whether it could
// be started and how it ended are not examined.
void runPlain(const std::string& program, const std::vector<std::string>& args);

// Whether process pid has begun to exit (the kernel's PF_EXITING): it runs no more code of its
// own, though it may still be closing its files. False when there is no such process.
bool hasBegunExit(pid_t pid);

}  // namespace kestrow
