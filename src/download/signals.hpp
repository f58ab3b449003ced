// The files of a download that a termination signal must not leave behind: while one is armed,
// SIGHUP, SIGINT and SIGTERM remove it and then end the process with the signal's default action.
// A run downloads one image at a time, so it holds at most two such files at once: the image's
// lock file and its partial file.
#pragma once

#include <sys/types.h>

#include <string>

#include "util/guards.hpp"

namespace kestrow {

// The removal of one file on a termination signal, armed from arm() until disarm() or the end of
// the object. The signal handlers are ours only while some removal is armed. Every call blocks
// the termination signals while it works, so that no signal falls between making a file and
// arming its removal, or between removing it and disarming (when the handler would remove a file
// that another run has made at the name meanwhile).
class RemovalOnTermination {
 public:
  RemovalOnTermination() = default;
  RemovalOnTermination(const RemovalOnTermination&) = delete;
  RemovalOnTermination& operator=(const RemovalOnTermination&) = delete;
  ~RemovalOnTermination();

  // Arms the removal of path. Returns false, arming nothing, when path is too long or the run
  // already holds two such files.
  bool arm(const std::string& path) noexcept;

  // Makes the file at path (open with flags | O_CREAT | O_EXCL and mode) and arms its removal,
  // with no signal between the two. Returns the descriptor, invalid with errno set when the open
  // failed. A file whose removal cannot be armed (see arm) is made all the same.
  UniqueFd create(const std::string& path, int flags, mode_t mode) noexcept;

  // Nothing happens when nothing is armed.
  void disarm() noexcept;

  // Removes path (the armed file, or one that nothing armed) and disarms.
  void removeNow(const std::string& path) noexcept;

 private:
  int slot_ = -1;
};

}  // namespace kestrow
