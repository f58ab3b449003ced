// Running external programs: found through PATH, given an argument vector, never through a
// shell, with the null device as standard input, and always waited for.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace kestrow {

struct ToolOutcome {
  bool succeeded = false;  // started, and exited with status 0
  std::string output;      // standard output and standard error, interleaved as written
  int startError = 0;      // when the program could not be started: the reason, an errno value
  std::string ending;      // when it ran and failed: "exited with status 1" (or by signal 9)
};

// Whether a program that we start may outlive us.
enum class ChildLifetime {
  mayOutliveUs,
  // Killed (SIGKILL) the moment we end, however we end, also when we end before it has started:
  // a tool that works on files of ours must not go on working on them once a new run has taken
  // over. The program must be started and waited for from one thread, whose end counts as ours.
  endsWithUs,
};

// The number under which a program that runCapturing starts finds the descriptor passed to it.
inline constexpr int passedDescriptor = 3;
// A second number of the same passed descriptor, which the program leaves alone.
inline constexpr int passedDescriptorKeeper = passedDescriptor + 1;

// Runs program with args and collects its standard output and standard error through one pipe.
// Returns once the program has ended and every holder of the pipe has closed it, so a program
// that detaches keeps the call waiting until its detached part releases its streams. A program
// that cannot be started yields an unsuccessful outcome with empty output and startError set. With
// a workingDirectoryFd (an open directory), the program starts there; otherwise in ours. With a
// passedFd, the program gets that one descriptor twice, as passedDescriptor and as
// passedDescriptorKeeper; every other descriptor of ours beyond the standard streams is closed in
// it, whatever its close-on-exec flag.
ToolOutcome runCapturing(const std::string& program, const std::vector<std::string>& args,
                         int workingDirectoryFd = -1, int passedFd = -1,
                         ChildLifetime lifetime = ChildLifetime::mayOutliveUs);

// runCapturing with input as the program's standard input instead of the null device; the whole
// input is there before the program starts, so nothing waits for the other side whatever its size.
// A failure to make the input is an unsuccessful outcome with its errno as startError.
ToolOutcome runCapturingWithInput(const std::string& program, const std::vector<std::string>& args,
                                  std::string_view input);

// The message for an unsuccessful outcome of program: the collected output exactly;
// "<program> exited with status <n> and printed nothing" (or "was ended by signal <n>") where it
// printed nothing; "run <program>: <reason>" where it could not be started.
std::string failureMessage(const std::string& program, const ToolOutcome& outcome);

// runCapturing that raises a fatal error when the program fails: the collected output exactly;
// "<program> exited with status <n> and printed nothing" (or "was ended by signal <n>") where it
// printed nothing; "run <program>: <reason>" where it could not be started. On success the output
// is dropped.
void runCapturingOrFail(const std::string& program, const std::vector<std::string>& args,
                        int workingDirectoryFd = -1, int passedFd = -1,
                        ChildLifetime lifetime = ChildLifetime::mayOutliveUs);

// Runs program with its standard streams on the null device and waits for it; whether it could
// be started and how it ended are not examined.
void runPlain(const std::string& program, const std::vector<std::string>& args);

}  // namespace kestrow
