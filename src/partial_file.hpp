// A file that appears at its destination only once it is complete: it is written under a
// temporary name beside the destination and renamed onto it by commit. Until then the temporary
// file is removed on every way out: a failure, destruction without commit, and SIGHUP, SIGINT or
// SIGTERM (see termination_cleanup.hpp). A writer holds an flock on its file, by which the
// leftovers of writers that were killed are told from files still being written.
#pragma once

#include <cstddef>
#include <string>

#include "termination_cleanup.hpp"
#include "util/fs.hpp"

namespace kestrow {

// Removes the leftovers of earlier writers of destination that have ended: files in its directory
// named "<destination's name>.part-<anything>" that no writer holds locked.
void removeAbandonedPartialFiles(const std::string& destination);

class PartialFile {
 public:
  // First removes the abandoned partial files of destination. Then creates
  // "<destination>.part-<random>" with mode 0666 (before the umask), close-on-exec. Raises
  // "open <destination>: <reason>" when that file cannot be created.
  explicit PartialFile(const std::string& destination);
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  // Removes the temporary file unless commit succeeded; failures pass unnoticed.
  ~PartialFile();

  // Appends all of data; returns 0, or the errno of the write that failed.
  int write(const char* data, size_t size) noexcept;

  // Flushes the file to disk and renames it onto the destination, replacing what stands there.
  // Raises "write <destination>: <reason>" when the flush fails and "rename <destination>:
  // <reason>" when the rename does; the temporary file is removed then.
  void commit();

  const std::string& temporaryPath() const { return temporaryPath_; }

 private:
  std::string destination_;
  std::string temporaryPath_;
  UniqueFd fd_;
  RemovalOnTermination removalOnSignal_;
  bool committed_ = false;
};

}  // namespace kestrow
