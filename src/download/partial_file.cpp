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
  std::ignore = ::unlink(newMetadataPathOf(cachePath).c_str());  // a writer's unfinished metadata
  ReadOutcome text = readFileUpTo(metadataPath_, metadataLimit);
  std::optional<PartialMetadata> metadata;
  if (text.error == 0) metadata = parsePartialMetadata(text.contents);
  UniqueFd fd;
  if (metadata) fd = UniqueFd(::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  struct stat status = {};
  if (fd && ::fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0 &&
      status.st_size <= metadata->totalLength && ::fchmod(fd.get(), 0600) == 0) {
    fd_ = std::move(fd);
    kept_ = std::move(metadata);
    size_ = status.st_size;
    writebackStart_ = size_;
    keep_ = true;
    return;
  }
  removeKeptPartial(cachePath);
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
  return error != 0 ? failure("write", cachePath_, error) : "";
}

int PartialFile::write(const char* data, size_t size) noexcept {
  if (int error = writeAll(fd_.get(), {data, size})) return error;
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
  if (::fsync(fd_.get()) != 0) fatalSys("write", cachePath_, errno);
  // Readable by all, writable by none but root: every VM of the OS is made over this file.
  if (::fchmod(fd_.get(), 0644) != 0) fatalSys("chmod", cachePath_, errno);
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
