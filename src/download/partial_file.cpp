#include "download/partial_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <tuple>

#include "util/error.hpp"
#include "util/flock.hpp"
#include "util/fs.hpp"

namespace kestrow {
namespace {

constexpr size_t metadataLimit = 16 * 1024;
constexpr size_t hashBufferSize = 256 * 1024;
// How much is written before its writing to disk is started.
constexpr long long writebackStep = 8 * 1024 * 1024;

std::string partialPathOf(const std::string& cachePath) { return cachePath + ".part"; }
std::string metadataPathOf(const std::string& cachePath) { return cachePath + ".part.meta"; }
// The metadata being written, renamed onto the metadata's name once complete.
std::string newMetadataPathOf(const std::string& cachePath) { return cachePath + ".part.meta.new"; }

// Names the cache path, as every failure of the image's files does: the user asked for the image,
// and the partial's name is ours.
std::string failure(const char* op, const std::string& cachePath, int error) noexcept {
  try {
    return systemOperationError(op, cachePath, error);
  } catch (const std::exception&) {
    return op;
  }
}

// Whether status is that of a file that a download of ours made: a regular file of our user
// (root) with no other name and no rights for anyone else, so that nobody else can have it open
// or reach it by another path. Anything else at our names was put there by someone else.
bool isOwnFile(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_uid == ::geteuid() && status.st_nlink == 1 &&
         (status.st_mode & 077) == 0;
}

// path opened with flags if it is such a file, with its status; otherwise nothing. The open
// follows no symbolic link and does not wait for a FIFO's other end.
UniqueFd openOwnFile(const std::string& path, int flags, struct stat& status) {
  // O_NONBLOCK changes nothing for the reads and writes of a regular file, the only kind kept.
  UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd || ::fstat(fd.get(), &status) != 0 || !isOwnFile(status)) return {};
  return fd;
}

// Removes what stands at path, whatever it is (a file, a symbolic link, a FIFO, an empty
// directory), without following it. Raises "remove <path>: <reason>" when it cannot go: it
// would be in the way of the download's own file, and only its own name tells what it is.
void clearName(const std::string& path) {
  // Asked first: a store that cannot be written (read-only, or a user's run) refuses even the
  // removal of a name that is not there. A name that cannot even be looked up is left to the
  // open of the download's file, whose error says why.
  struct stat status = {};
  if (::lstat(path.c_str(), &status) != 0) return;
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  int error = errno;
  if (error == EISDIR) {
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return;
    error = errno;
  }
  fatalSys("remove", path, error);
}

bool isOutOfSpace(int error) { return error == ENOSPC || error == EDQUOT; }

}  // namespace

std::string formatPartialMetadata(const PartialMetadata& metadata) {
  return metadata.location + "\n" + metadata.validator + "\n" +
         std::to_string(metadata.totalLength) + "\n";
}

std::optional<PartialMetadata> parsePartialMetadata(const std::string& text) {
  size_t first = text.find('\n');
  if (first == std::string::npos) return std::nullopt;
  size_t second = text.find('\n', first + 1);
  if (second == std::string::npos || text.size() < second + 2 || text.back() != '\n') {
    return std::nullopt;
  }
  PartialMetadata metadata;
  metadata.location = text.substr(0, first);
  metadata.validator = text.substr(first + 1, second - first - 1);
  std::string_view length(text.data() + second + 1, text.size() - second - 2);
  auto [end, error] =
      std::from_chars(length.data(), length.data() + length.size(), metadata.totalLength);
  bool isURL =
      metadata.location.starts_with("https://") || metadata.location.starts_with("http://");
  if (error != std::errc() || end != length.data() + length.size() || metadata.totalLength <= 0 ||
      !isURL || metadata.validator.empty() || metadata.validator.find('\r') != std::string::npos) {
    return std::nullopt;
  }
  return metadata;
}

void removeKeptPartial(const std::string& cachePath) {
  // A name that is already gone is the state we want; one that cannot go costs only disk space.
  for (const std::string& path :
       {partialPathOf(cachePath), metadataPathOf(cachePath), newMetadataPathOf(cachePath)}) {
    std::ignore = ::unlink(path.c_str());
  }
}

void removeOldPartialFiles(const std::string& cachePath) {
  PathParts image = splitPath(cachePath);
  std::string prefix = image.name + ".part-";
  for (const std::string& entry : listDirectory(image.directory)) {
    // A file that cannot be removed costs only disk space.
    if (entry.starts_with(prefix)) std::ignore = removeUnlessLocked(image.directory + "/" + entry);
  }
}

PartialFile::PartialFile(const std::string& cachePath)
    : cachePath_(cachePath),
      path_(partialPathOf(cachePath)),
      metadataPath_(metadataPathOf(cachePath)) {
  clearName(newMetadataPathOf(cachePath));  // a writer's unfinished metadata
  std::optional<PartialMetadata> metadata;
  struct stat status = {};
  if (UniqueFd metadataFd = openOwnFile(metadataPath_, O_RDONLY, status)) {
    std::string text;
    if (readUpTo(metadataFd.get(), metadataLimit, text) == 0) metadata = parsePartialMetadata(text);
  }
  UniqueFd fd;
  if (metadata) fd = openOwnFile(path_, O_RDWR, status);
  if (fd && status.st_size > 0 && status.st_size <= metadata->totalLength &&
      ::fchmod(fd.get(), 0600) == 0) {
    fd_ = std::move(fd);
    kept_ = std::move(metadata);
    size_ = status.st_size;
    writebackStart_ = size_;
    keep_ = true;
    return;
  }
  clearName(metadataPath_);
  clearName(path_);
}

PartialFile::~PartialFile() {
  if (keep_ || !fd_) return;
  removalOnSignal_.removeNow(path_);
  fd_.reset();
}

int PartialFile::hashInto(DigestThread& digest,
                          const std::function<void(long long done)>& onProgress) noexcept {
  if (::lseek(fd_.get(), 0, SEEK_SET) != 0) return errno;
  std::string buffer;
  try {
    buffer.resize(hashBufferSize);
  } catch (const std::exception&) {
    return ENOMEM;
  }
  long long done = 0;
  for (;;) {
    ssize_t count = ::read(fd_.get(), buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (count == 0) return 0;
    digest.update(buffer.data(), static_cast<size_t>(count));
    done += count;
    onProgress(done);
  }
}

std::string PartialFile::startOver(const std::optional<PartialMetadata>& metadata) noexcept {
  discard();
  // Unarmed (a path too long for the handler's storage), a termination signal leaves the file to
  // the next download of the image, which removes it for want of metadata.
  fd_ = removalOnSignal_.create(path_, O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!fd_) return failure("open", cachePath_, errno);
  size_ = 0;
  writebackStart_ = 0;
  if (!metadata) return "";
  if (std::string failed = writeMetadata(*metadata); !failed.empty()) return failed;
  kept_ = metadata;
  keep_ = true;
  removalOnSignal_.disarm();
  return "";
}

std::string PartialFile::resume(const PartialMetadata& metadata) noexcept {
  if (::lseek(fd_.get(), 0, SEEK_END) < 0) return failure("write", cachePath_, errno);
  if (kept_ && metadata.location == kept_->location) return "";
  return writeMetadata(metadata);
}

std::string PartialFile::writeMetadata(const PartialMetadata& metadata) noexcept {
  std::string newPath;
  std::string text;
  try {
    newPath = newMetadataPathOf(cachePath_);
    text = formatPartialMetadata(metadata);
  } catch (const std::exception&) {
    return failure("write", cachePath_, ENOMEM);
  }
  // Written whole under a new name, flushed and then renamed, so that the metadata's name only
  // ever leads to complete metadata.
  std::ignore = ::unlink(newPath.c_str());
  UniqueFd fd(::open(newPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return failure("open", cachePath_, errno);
  int error = writeAll(fd.get(), text);
  if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
  bool renamed = false;
  if (error == 0) error = putInPlace(newPath, metadataPath_, renamed);
  // Unfinished, it is of no use to anyone.
  if (error != 0 && !renamed) std::ignore = ::unlink(newPath.c_str());
  if (error != 0 && isOutOfSpace(error)) discard();
  return error != 0 ? failure("write", cachePath_, error) : "";
}

int PartialFile::write(const char* data, size_t size) noexcept {
  if (int error = writeAll(fd_.get(), {data, size})) {
    // A kept partial would hold the space that every other file of the store then lacks.
    if (isOutOfSpace(error)) discard();
    return error;
  }
  size_ += static_cast<long long>(size);
  startWriteback();
  return 0;
}

// The commit's flush would otherwise write the whole image out after its last byte came; started
// as the bytes come, most of that writing overlaps the transfer. It only starts the writing (no
// wait for it), and a failure to start it leaves the flush all the work, so it is not reported.
void PartialFile::startWriteback() noexcept {
  if (size_ - writebackStart_ < writebackStep) return;
  std::ignore =
      ::sync_file_range(fd_.get(), writebackStart_, size_ - writebackStart_, SYNC_FILE_RANGE_WRITE);
  writebackStart_ = size_;
}

void PartialFile::discard() noexcept {
  std::ignore = ::unlink(metadataPath_.c_str());
  removalOnSignal_.removeNow(path_);
  fd_.reset();
  kept_.reset();
  keep_ = false;
  size_ = 0;
  writebackStart_ = 0;
}

void PartialFile::commit() {
  if (::fsync(fd_.get()) != 0) {
    int error = errno;
    if (isOutOfSpace(error)) discard();
    fatalSys("write", cachePath_, error);
  }
  // Readable by all, writable by none but root: every VM of the OS is made over this file.
  if (::fchmod(fd_.get(), 0644) != 0) fatalSys("chmod", cachePath_, errno);
  // Only the file written here goes into the cache, with no other name through which it could
  // be changed later, and only if it is still the one at the partial's name that the rename
  // moves.
  struct stat status = {};
  if (::fstat(fd_.get(), &status) != 0) fatalSys("stat", path_, errno);
  if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() || status.st_nlink != 1 ||
      (status.st_mode & 07777) != 0644 || !namesFile(path_, fd_.get())) {
    discard();
    fatal("rename " + cachePath_ + ": " + path_ + " is not the file that was downloaded");
  }
  bool renamed = false;
  int error = putInPlace(path_, cachePath_, renamed);
  if (!renamed) {
    std::ignore = ::fchmod(fd_.get(), 0600);
    fatalSys("rename", cachePath_, error);
  }
  keep_ = true;  // nothing of ours stands at the partial's name any more
  removalOnSignal_.disarm();
  // Metadata that outlives this (a failed removal, a crash) goes with the next create of the OS.
  std::ignore = ::unlink(metadataPath_.c_str());
  if (error != 0) fatalSys("fsync", splitPath(cachePath_).directory, error);
}

}  // namespace kestrow
