// The files of a download that a termination signal must not leave behind: while one is armed,
// SIGHUP, SIGINT and SIGTERM remove it and then end the process with the signal's default action.
// A run downloads one image at a time, so it holds at most two such files at once: the image's
// lock file and its partial file.
#pragma once

#include <csignal>
#include <string>

namespace kestrow {

// Blocks the termination signals for its lifetime, so that no signal falls between making a file
// and arming its removal, or between removing it and disarming.
class TerminationSignalsBlocked {
 public:
  TerminationSignalsBlocked();
  TerminationSignalsBlocked(const TerminationSignalsBlocked&) = delete;
  TerminationSignalsBlocked& operator=(const TerminationSignalsBlocked&) = delete;
  ~TerminationSignalsBlocked();

 private:
  sigset_t previous_;
};

// The removal of one file on a termination signal, armed from arm() until disarm() or the end of
// the object. The signal handlers are ours only while some removal is armed.
class RemovalOnTermination {
 public:
  RemovalOnTermination() = default;
  RemovalOnTermination(const RemovalOnTermination&) = delete;
  RemovalOnTermination& operator=(const RemovalOnTermination&) = delete;
  ~RemovalOnTermination();

  // Arms the removal of path; call it with the signals blocked. Returns false, arming nothing,
  // when path is too long or the run already holds two such files.
  bool arm(const std::string& path);
  // Call it with the signals blocked; nothing happens when nothing is armed.
  void disarm();

 private:
  int slot_ = -1;
};

}  // namespace kestrow
