#include "download/image.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <charconv>
#include <exception>
#include <optional>
#include <string_view>

#include "download/digest.hpp"
#include "download/lock.hpp"
#include "download/partial_file.hpp"
#include "download/request.hpp"
#include "util/error.hpp"

namespace kestrow {
namespace {

// A checksum file is one line, or a list of a few dozen; a reply that goes on is no such file.
constexpr size_t checksumFileLimit = 1024 * 1024;

std::string fetchChecksumFile(const std::string& url) { return fetchText(url, checksumFileLimit); }

// The validator that makes a reply safe to resume: a strong ETag, or without any ETag the
// Last-Modified date; "" for none.
std::string strongValidator(const ReplyHeaders& headers) {
  if (!headers.etag.empty()) return headers.etag.starts_with("W/") ? "" : headers.etag;
  return headers.lastModified;
}

// What a resume of this reply's body would need, or nothing when it cannot be resumed safely: a
// coded body (its bytes are not the stored ones), no strong validator or no declared length.
std::optional<PartialMetadata> resumeMetadata(const std::string& location,
                                              const ReplyHeaders& headers) {
  std::string validator = strongValidator(headers);
  if (!headers.contentEncoding.empty() || validator.empty() || headers.contentLength <= 0) {
    return std::nullopt;
  }
  return PartialMetadata{location, validator, headers.contentLength};
}

bool parseNumber(std::string_view text, long long& number) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// "" or why a body of the given length cannot be stored beside the image at cachePath: a body
// that fills the file system on its way would leave every other file of the store without
// space. Counts what is free for any user, as df shows it: the blocks kept for root are the
// system's. A file system that cannot be asked leaves the question to the writes.
std::string spaceFailure(const std::string& cachePath, long long length) {
  struct statvfs status = {};
  if (length < 0 || ::statvfs(directoryOf(cachePath).c_str(), &status) != 0) return "";
  unsigned long long free = static_cast<unsigned long long>(status.f_bavail) * status.f_frsize;
  if (static_cast<unsigned long long>(length) <= free) return "";
  return "not enough space for " + cachePath + ": " + std::to_string(length) + " bytes needed, " +
         std::to_string(free) + " free";
}

// Takes the body of the image's final reply into the partial file, hashing it as it comes.
class ImageReceiver final : public ReplyReceiver {
 public:
  ImageReceiver(const std::string& cachePath, PartialFile& file, std::optional<Digest>& digest,
                DigestAlgorithm algorithm)
      : cachePath_(cachePath), file_(file), digest_(digest), algorithm_(algorithm) {}

  // Takes a 206 that continues the kept bytes; any other 2xx starts the file over.
  void expectRange(bool ranged) { ranged_ = ranged; }
  bool wrongRange() const { return wrongRange_; }

  std::string begin(const std::string& location, const ReplyHeaders& headers) noexcept override {
    try {
      if (headers.status == 206) {
        const std::optional<PartialMetadata>& kept = file_.kept();
        if (ranged_ && kept && headers.contentEncoding.empty() &&
            isRangeFrom(headers.contentRange, file_.size(), kept->totalLength)) {
          // The kept bytes stay for a later resume, when there is room for the rest.
          if (std::string failed = spaceFailure(cachePath_, headers.contentLength);
              !failed.empty()) {
            return failed;
          }
          return file_.resume({location, kept->validator, kept->totalLength});
        }
        // Asked for nothing, a 206 is no whole image either.
        if (!ranged_) return unexpectedStatus(location, headers.status);
        wrongRange_ = true;
        return "wrong range";
      }
      // The whole image, because it changed, the server ignores ranges, or none was asked for.
      // Kept bytes are of no use then, and their space counts as free.
      file_.discard();
      if (std::string failed = spaceFailure(cachePath_, headers.contentLength); !failed.empty()) {
        return failed;
      }
      digest_.emplace(algorithm_);
      return file_.startOver(resumeMetadata(location, headers));
    } catch (const std::exception& error) {
      return error.what();
    }
  }

  std::string receive(const char* data, size_t size) noexcept override {
    digest_->update(data, size);
    if (int error = file_.write(data, size)) {
      try {
        return systemOperationError("write", cachePath_, error);
      } catch (const std::exception&) {
        return "write " + cachePath_;
      }
    }
    return "";
  }

 private:
  const std::string& cachePath_;
  PartialFile& file_;
  std::optional<Digest>& digest_;
  DigestAlgorithm algorithm_;
  bool ranged_ = false;
  bool wrongRange_ = false;
};

bool isCompleteRangeRefusal(const GetOutcome& outcome, long long keptLength) {
  return outcome.headers.status == 416 &&
         outcome.headers.contentRange == "bytes */" + std::to_string(keptLength);
}

// Fetches the body of the image at url into file, resuming what file keeps; returns the outcome
// of the request whose reply completed it (a 2xx, or a 416 that says the kept bytes are all).
GetOutcome fetchImage(const std::string& url, const std::string& cachePath, PartialFile& file,
                      std::optional<Digest>& digest, DigestAlgorithm algorithm) {
  ImageReceiver receiver(cachePath, file, digest, algorithm);
  if (const std::optional<PartialMetadata>& kept = file.kept()) {
    digest.emplace(algorithm);
    if (int error = file.hashInto(*digest)) fatalSys("read", cachePath, error);
    long long keptLength = file.size();
    // Without Accept-Encoding: a range is of the bytes as stored.
    RequestOptions ranged{{"Range: bytes=" + std::to_string(keptLength) + "-",
                           "If-Range: " + kept->validator, "Accept-Encoding:"}};
    receiver.expectRange(true);
    GetOutcome outcome = get(kept->location, receiver, ranged);
    bool locationFailed =
        !outcome.failure.empty() ||
        (outcome.receiverFailure.empty() && !outcome.began && outcome.headers.status != 416);
    if (locationFailed && !outcome.began && kept->location != url) {
      outcome = get(url, receiver, ranged);
    }
    if (outcome.receiverFailure.empty() && outcome.failure.empty() && !outcome.began &&
        isCompleteRangeRefusal(outcome, keptLength)) {
      return outcome;
    }
    bool refusedRange = outcome.failure.empty() && outcome.receiverFailure.empty() &&
                        !outcome.began && outcome.headers.status == 416;
    if (!receiver.wrongRange() && !refusedRange) return outcome;
    // The server's range does not continue ours: the kept bytes are of no use.
    file.discard();
    digest.reset();
    receiver.expectRange(false);
  }
  return get(url, receiver);
}

}  // namespace

bool isRangeFrom(const std::string& contentRange, long long start, long long total) {
  std::string_view text = contentRange;
  if (!text.starts_with("bytes ")) return false;
  text.remove_prefix(6);
  size_t dash = text.find('-');
  size_t slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return false;
  }
  long long first = 0;
  long long last = 0;
  long long length = 0;
  return parseNumber(text.substr(0, dash), first) &&
         parseNumber(text.substr(dash + 1, slash - dash - 1), last) &&
         parseNumber(text.substr(slash + 1), length) && first == start && length == total &&
         last == total - 1 && start < total;
}

void ensureDownloaded(const std::string& url, const DigestSource& digestSource,
                      const std::string& cachePath, const std::function<void()>& announce) {
  // Whatever stands at the cache path is the image; any failed query counts as absence.
  auto isCached = [&cachePath] {
    struct stat status = {};
    return ::stat(cachePath.c_str(), &status) == 0;
  };
  // What killed downloads of this image left goes with the next create of the OS, whether it
  // finds the image or not; the lock of a download still at work stays.
  bool lockInUse = !removeAbandonedImageLock(cachePath);
  removeOldPartialFiles(cachePath);
  if (isCached()) {
    // No run starts a partial once the image stands; only the one that put it there may still
    // be at work.
    if (!lockInUse) removeKeptPartial(cachePath);
    return;
  }
  announce();
  // Creates that find the image absent download it once: the one that holds the lock downloads,
  // and the others wait here, then find the image, or, when that download failed, the next of
  // them downloads it, resuming what it kept.
  ImageLock lock(cachePath);
  if (isCached()) return;
  std::string expected = expectedDigest(digestSource, url, fetchChecksumFile);
  PartialFile file(cachePath);
  std::optional<Digest> digest;
  GetOutcome outcome = fetchImage(url, cachePath, file, digest, digestSource.algorithm);
  if (!outcome.receiverFailure.empty()) fatal(outcome.receiverFailure);
  if (!outcome.failure.empty()) fatal(outcome.failure);
  bool keptIsWhole = file.kept() && isCompleteRangeRefusal(outcome, file.size());
  if (!outcome.began && !keptIsWhole) {
    fatal(unexpectedStatus(outcome.location, outcome.headers.status));
  }
  std::string actual = digest->finish();
  // "current" may have rolled to a new build between the fetch of the list and of the image.
  if (actual != expected && digestSource.kind == DigestSource::Kind::signedSums) {
    expected = expectedDigest(digestSource, url, fetchChecksumFile);
  }
  if (actual != expected) {
    file.discard();
    fatal("Get \"" + outcome.location + "\": " + digestName(digestSource.algorithm) +
          " mismatch: expected " + expected + ", got " + actual);
  }
  file.commit();
}

}  // namespace kestrow
