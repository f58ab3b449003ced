// File-system helpers: directory creation that names the component that failed, whole-file and
// bounded reads, whole-file writes, tree removal, directory listing and private scratch
// directories.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

// The descriptor and scope guards, which every user of these helpers needs too.
#include "util/guards.hpp"

namespace kestrow {

// Makes path and every missing parent with the given mode (before the umask). An existing
// directory counts as made, also when another process makes it at the same moment. Raises
// "mkdir <the directory at which creation stopped>: <reason>".
void mkdirAll(const std::string& path, mode_t mode);

struct ReadOutcome {
  std::string contents;  // on failure: the bytes read before it
  int error = 0;         // 0, or the errno of the failed operation
  std::string op;        // "open" or "read" when error is set
};

ReadOutcome readWholeFile(const std::string& path);

// The directory and the name of a path at its last slash: "/var/lib/a.qcow2" gives "/var/lib" and
// "a.qcow2", "/a" gives "/" and "a", and "a" gives "." and "a".
struct PathParts {
  std::string directory;
  std::string name;
};
PathParts splitPath(std::string_view path);

// Appends what fd gives to contents until the end of input or maxBytes in all, never asking for
// more than is still wanted; returns 0 or the errno of the failed read (contents then holds the
// bytes read before it).
int readUpTo(int fd, size_t maxBytes, std::string& contents);

// readUpTo without a bound: everything up to the end of input.
int readToEnd(int fd, std::string& contents);

// readWholeFile that stops after maxBytes: no read asks for more than is still wanted, so a pipe
// or device keeps everything after the first maxBytes bytes and an endless one still ends.
ReadOutcome readFileUpTo(const std::string& path, size_t maxBytes);

// readWholeFile that raises "open <path>: <reason>" or "read <path>: <reason>".
std::string readFile(const std::string& path);

// Creates or truncates path with mode (before the umask) and writes all of data. Returns 0 or the
// errno of the failed open or write.
int writeWholeFile(const std::string& path, const std::string& data, mode_t mode);

// Writes all of data to fd, retrying short writes; returns 0 or the errno of the failed write.
int writeAll(int fd, std::string_view data);

// writeWholeFile that raises "open <path>: <reason>" or "write <path>: <reason>".
void writeFile(const std::string& path, const std::string& data, mode_t mode);

// Flushes the file or directory at path to disk. Raises "fsync <path>: <reason>".
void syncToDisk(const std::string& path);

// Gives the file at from the name to in one step (a rename, so that to only ever names a whole
// file) and flushes their directory, so that the new name survives a crash; the file's own bytes
// must be on disk before. Returns 0, or the errno of the failed rename, or (renamed set: the file
// is in place) of the failed flush of the directory.
int putInPlace(const std::string& from, const std::string& to, bool& renamed) noexcept;

// putInPlace that raises "rename <to>: <reason>" or "fsync <directory>: <reason>".
void putFileInPlace(const std::string& from, const std::string& to);

// Removes path and everything below it; symbolic links are removed, never followed. A path that
// is already gone counts as removed. Raises "remove <entry>: <reason>" for the first entry that
// cannot be removed; entries removed before it stay removed.
void removeTree(const std::string& path);

// The names of the entries of a directory, "." and ".." left out, in the order the system gives
// them. Errors end the listing silently: a directory that cannot be opened yields nothing.
std::vector<std::string> listDirectory(const std::string& path);

// The directory for scratch files: TMPDIR, or "/tmp" when it is unset or empty.
std::string temporaryDirectory();

// A new private directory (mode 0700) named prefix plus a random 32-bit number in decimal,
// made exclusively inside parent. It is removed with everything in it when the object goes
// out of scope; a failed removal passes unnoticed.
class ScratchDir {
 public:
  // Raises "mkdir <path>: <reason>" when the directory cannot be made.
  ScratchDir(const std::string& parent, const std::string& prefix);
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace kestrow
