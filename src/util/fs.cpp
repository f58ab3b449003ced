/*
 * Creates, reads, writes, replaces and removes files and directories through plain system calls.
 * The inner functions return 0 or an errno, some also setting the failed path or operation through
 * a reference, and wrappers such as mkdirAll, readFile and removeTree turn that into a fatal
 * error. Reads of file contents all end in readUpTo, whole-file writes in writeAll. To replace a
 * file so that the new one survives a crash, write it under another name, call syncToDisk on it,
 * then putFileInPlace.
 */
#include "util/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <random>
#include <tuple>

#include "util/error.hpp"

namespace kestrow {

namespace {

// stat follows symbolic links, so a link to a directory counts as one.
bool isDirectory(const std::string& path) {
  struct stat status = {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Ignores trailing and doubled slashes: "/a//b/" gives "/a". A relative path of one element gives
// "", and "/" gives "/" itself.
std::string parentOf(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return "";
  while (slash > 0 && path[slash - 1] == '/') --slash;
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Returns 0, or the errno of the first failure with failedPath set to the directory at which
// creation stopped.
int makeDirectories(const std::string& path, mode_t mode, std::string& failedPath) {
  struct stat status = {};
  if (::stat(path.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return 0;
    failedPath = path;
    return ENOTDIR;
  }
  std::string parent = parentOf(path);
  // These two cases end the recursion: "" means the parent is the working directory, and "/" is
  // its own parent.
  if (!parent.empty() && parent != path) {
    if (int error = makeDirectories(parent, mode, failedPath)) return error;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved first, because the stat inside isDirectory may overwrite errno.
    int error = errno;
    // Another process may have made it between our stat and our mkdir.
    if (error == EEXIST && isDirectory(path)) return 0;
    failedPath = path;
    return error;
  }
  return 0;
}

}  // namespace

void mkdirAll(const std::string& path, mode_t mode) {
  std::string failedPath;
  if (int error = makeDirectories(path, mode, failedPath)) fatalSys("mkdir", failedPath, error);
}

ReadOutcome readWholeFile(const std::string& path) {
  return readFileUpTo(path, std::numeric_limits<size_t>::max());
}

PathParts splitPath(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(path)};
  // A slash at index 0 would leave an empty directory, so the root is spelled out. A trailing
  // slash gives an empty name: "a/" becomes "a" and "".
  return {slash == 0 ? "/" : std::string(path.substr(0, slash)),
          std::string(path.substr(slash + 1))};
}

int readToEnd(int fd, std::string& contents) {
  return readUpTo(fd, std::numeric_limits<size_t>::max(), contents);
}

// The bound counts what contents already holds. With contents empty and maxBytes 100000, the first
// read asks for 65536 bytes and, if that is filled, the next for 34464.
int readUpTo(int fd, size_t maxBytes, std::string& contents) {
  char buffer[65536];
  while (contents.size() < maxBytes) {
    size_t wanted = std::min(sizeof buffer, maxBytes - contents.size());
    ssize_t count = ::read(fd, buffer, wanted);
    // A signal that arrives before any byte was read is no failure; the same read is tried again.
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return errno;
    if (count == 0) break;
    contents.append(buffer, static_cast<size_t>(count));
  }
  return 0;
}

ReadOutcome readFileUpTo(const std::string& path, size_t maxBytes) {
  ReadOutcome outcome;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    outcome.error = errno;
    outcome.op = "open";
    return outcome;
  }
  outcome.error = readUpTo(fd.get(), maxBytes, outcome.contents);
  if (outcome.error) outcome.op = "read";
  return outcome;
}

std::string readFile(const std::string& path) {
  ReadOutcome outcome = readWholeFile(path);
  if (outcome.error) fatalSys(outcome.op, path, outcome.error);
  // A member of a local is not moved implicitly on return, so the move spares a copy of the whole
  // file.
  return std::move(outcome.contents);
}

namespace {

// writeWholeFile, with op set to the failed operation's word.
int writeWholeFileReporting(const std::string& path, const std::string& data, mode_t mode,
                            const char*& op) {
  // Set before each step, so that on an early return op already names the step that failed.
  op = "open";
  // mode applies only when the file is created; an existing file keeps its permissions and loses
  // its old contents here.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return errno;
  op = "write";
  return writeAll(fd.get(), data);
}

}  // namespace

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t count = ::write(fd, data.data(), data.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return errno;
    // write may take fewer bytes than offered; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(count));
  }
  return 0;
}

int writeWholeFile(const std::string& path, const std::string& data, mode_t mode) {
  const char* op = nullptr;
  return writeWholeFileReporting(path, data, mode, op);
}

void writeFile(const std::string& path, const std::string& data, mode_t mode) {
  const char* op = nullptr;
  if (int error = writeWholeFileReporting(path, data, mode, op)) fatalSys(op, path, error);
}

void syncToDisk(const std::string& path) {
  // Read-only is enough for fsync, and opens a directory as well as a file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) fatalSys("fsync", path, errno);
}

int putInPlace(const std::string& from, const std::string& to, bool& renamed) noexcept {
  renamed = false;
  if (::rename(from.c_str(), to.c_str()) != 0) return errno;
  // From here on a failure no longer means that the old state stands: to already names the new
  // file.
  renamed = true;
  try {
    UniqueFd directory(::open(splitPath(to).directory.c_str(), O_RDONLY | O_CLOEXEC));
    if (!directory || ::fsync(directory.get()) != 0) return errno;
  } catch (const std::exception&) {
    // Building the directory's name can run out of memory, and an exception leaving a noexcept
    // function would end the process.
    return ENOMEM;
  }
  return 0;
}

void putFileInPlace(const std::string& from, const std::string& to) {
  bool renamed = false;
  if (int error = putInPlace(from, to, renamed)) {
    // renamed tells the two failures apart, since the errno alone cannot say which step it came
    // from.
    if (!renamed) fatalSys("rename", to, error);
    fatalSys("fsync", splitPath(to).directory, error);
  }
}

namespace {

// Returns 0 or the errno of the first failure, with failedPath naming the entry.
int removeTreeEntry(const std::string& path, std::string& failedPath) {
  struct stat status = {};
  // lstat looks at a symbolic link itself, so a link to a directory goes to unlink below and its
  // target stays untouched.
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return 0;
    failedPath = path;
    return errno;
  }
  if (S_ISDIR(status.st_mode)) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
    if (!dir) {
      failedPath = path;
      return errno;
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart after the loop.
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    if (errno != 0) {
      failedPath = path;
      return errno;
    }
    // The names are collected first and the directory closed before descending, so a deep tree
    // does not hold one open descriptor per level, and entries are not removed during the listing.
    dir.reset();
    for (const std::string& name : names) {
      if (int error = removeTreeEntry(path + "/" + name, failedPath)) return error;
    }
    // An entry that vanished since the lstat is as good as removed.
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
      failedPath = path;
      return errno;
    }
    return 0;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    failedPath = path;
    return errno;
  }
  return 0;
}

// removeTree without the error: returns whether the whole tree is gone.
bool tryRemoveTree(const std::string& path) noexcept {
  try {
    std::string failedPath;
    return removeTreeEntry(path, failedPath) == 0;
  } catch (...) {
    // Out of memory while listing; a clean-up must not throw.
    return false;
  }
}

}  // namespace

void removeTree(const std::string& path) {
  std::string failedPath;
  if (int error = removeTreeEntry(path, failedPath)) fatalSys("remove", failedPath, error);
}

std::vector<std::string> listDirectory(const std::string& path) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return names;
  // readdir returns null both at the end and on an error; either way the listing ends here.
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  return names;
}

std::string temporaryDirectory() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir && *tmpdir ? tmpdir : "/tmp";
}

ScratchDir::ScratchDir(const std::string& parent, const std::string& prefix) {
  std::random_device randomSource;
  std::uniform_int_distribution<uint32_t> randomNumber;
  for (;;) {
    std::string candidate = parent + "/" + prefix + std::to_string(randomNumber(randomSource));
    // mkdir fails when the name exists in any form, even as a symbolic link, so success proves
    // that the directory is new and ours. A taken name leads to another random number; other
    // errors end the loop.
    if (::mkdir(candidate.c_str(), 0700) == 0) {
      path_ = std::move(candidate);
      return;
    }
    int error = errno;
    if (error != EEXIST) fatalSys("mkdir", candidate, error);
  }
}

ScratchDir::~ScratchDir() {
  // A scratch directory that cannot be removed is left behind; the command's outcome stands.
  std::ignore = tryRemoveTree(path_);
}

}  // namespace kestrow
