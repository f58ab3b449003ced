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
#include "download/progress.hpp"
#include "download/request.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

namespace kestrow {
namespace {

// A checksum file is one line, or a list of a few dozen; a reply that goes on is no such file.
constexpr size_t checksumFileLimit = 1024 * 1024;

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

// "" or why a body of the given length cannot be stored beside the image at cachePath: a body
// that fills the file system on its way would leave every other file of the store without
// space. Counts what is free for any user, as df shows it: the blocks kept for root are the
// system's. A file system that cannot be asked leaves the question to the writes.
std::string spaceFailure(const std::string& cachePath, long long length) {
  struct statvfs status = {};
  if (length < 0 || ::statvfs(splitPath(cachePath).directory.c_str(), &status) != 0) return "";
  unsigned long long free = static_cast<unsigned long long>(status.f_bavail) * status.f_frsize;
  if (static_cast<unsigned long long>(length) <= free) return "";
  return "not enough space for " + cachePath + ": " + std::to_string(length) + " bytes needed, " +
         std::to_string(free) + " free";
}

// Takes the body of the image's final reply into the partial file, hashing it as it comes.
class ImageReceiver final : public ReplyReceiver {
 public:
  ImageReceiver(const std::string& cachePath, PartialFile& file,
                std::optional<DigestThread>& digest, DigestAlgorithm algorithm,
                DownloadProgress& progress)
      : cachePath_(cachePath),
        file_(file),
        digest_(digest),
        algorithm_(algorithm),
        progress_(progress) {}

  // Takes a 206 that continues the kept bytes; any other 2xx starts the file over.
  void expectRange(bool ranged) {
    ranged_ = ranged;
    wrongRange_ = false;
  }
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
          progress_.begin(file_.size(), kept->totalLength);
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
      // The length of a coded body is not that of the bytes we count.
      progress_.begin(0, headers.contentEncoding.empty() ? headers.contentLength : -1);
      return file_.startOver(resumeMetadata(location, headers));
    } catch (const std::exception& error) {
      return error.what();
    }
  }

  std::string receive(const char* data, size_t size) noexcept override {
    digest_->update(data, size);
    progress_.received(size);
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
  std::optional<DigestThread>& digest_;
  DigestAlgorithm algorithm_;
  DownloadProgress& progress_;
  bool ranged_ = false;
  bool wrongRange_ = false;
};

// What the reply to a GET of the image means for its partial file.
enum class ReplyMeaning {
  failed,        // the request or the receiver failed, or a status that brings no image
  body,          // a 2xx reply's body is in the file from its first byte
  continued,     // a 206 continued the kept bytes
  alreadyWhole,  // a 416 to our range: the kept bytes may be the whole image, as their digest says
  startOver,     // a 206 of another range than ours: the kept bytes are of no use
};

// askedRange: the request asked for the rest of the kept bytes; otherRange: the receiver refused
// the reply's range.
ReplyMeaning meaningOf(const GetOutcome& outcome, bool askedRange, bool otherRange) {
  if (otherRange) return ReplyMeaning::startOver;
  if (!outcome.failure.empty() || !outcome.receiverFailure.empty()) return ReplyMeaning::failed;
  if (outcome.began) {
    return outcome.headers.status == 206 ? ReplyMeaning::continued : ReplyMeaning::body;
  }
  // Whatever the 416 says of the length (nginx "bytes */<length>", Apache and lighttpd nothing),
  // the digest of the kept bytes is the judge, so no header is trusted here.
  if (askedRange && outcome.headers.status == 416) return ReplyMeaning::alreadyWhole;
  return ReplyMeaning::failed;
}

// Raises the failure of a reply that brings no image.
[[noreturn]] void raiseFailure(const GetOutcome& outcome) {
  if (!outcome.receiverFailure.empty()) fatal(outcome.receiverFailure);
  if (!outcome.failure.empty()) fatal(outcome.failure);
  fatal(unexpectedStatus(outcome.location, outcome.headers.status));
}

struct FetchedImage {
  std::string location;  // of the final reply
  std::string digest;    // of the bytes in the file
};

// Fetches the body of the image at url into file, resuming what file keeps, and hashes it. Kept
// bytes that a server calls complete (416) are taken without a byte fetched when their digest is
// expected; otherwise they go and the image is fetched once more from its first byte.
FetchedImage fetchImage(Connections& connections, const std::string& url,
                        const std::string& cachePath, PartialFile& file, DigestAlgorithm algorithm,
                        const std::string& expected, DownloadProgress& progress) {
  std::optional<DigestThread> digest;
  ImageReceiver receiver(cachePath, file, digest, algorithm, progress);
  auto fetched = [&digest](const GetOutcome& outcome, ReplyMeaning meaning) {
    if (meaning == ReplyMeaning::failed) raiseFailure(outcome);
    return FetchedImage{outcome.location, digest->finish()};
  };
  if (const std::optional<PartialMetadata>& kept = file.kept()) {
    digest.emplace(algorithm);
    long long keptLength = file.size();
    auto showChecking = [&progress, keptLength](long long done) {
      progress.checking(done, keptLength);
    };
    if (int error = file.hashInto(*digest, showChecking)) fatalSys("read", cachePath, error);
    // Without Accept-Encoding: a range is of the bytes as stored.
    RequestOptions ranged{{"Range: bytes=" + std::to_string(keptLength) + "-",
                           "If-Range: " + kept->validator, "Accept-Encoding:"}};
    receiver.expectRange(true);
    GetOutcome outcome = get(connections, kept->location, receiver, ranged);
    ReplyMeaning meaning = meaningOf(outcome, true, receiver.wrongRange());
    // A mirror that no longer serves the kept bytes: the catalogue's URL may lead to one that does.
    if (meaning == ReplyMeaning::failed && outcome.receiverFailure.empty() && !outcome.began &&
        kept->location != url) {
      outcome = get(connections, url, receiver, ranged);
      meaning = meaningOf(outcome, true, receiver.wrongRange());
    }
    if (meaning == ReplyMeaning::alreadyWhole) {
      std::string keptDigest = digest->finish();
      if (keptDigest == expected) return {outcome.location, keptDigest};
    } else if (meaning != ReplyMeaning::startOver) {
      return fetched(outcome, meaning);
    }
    file.discard();
    digest.reset();
    receiver.expectRange(false);
  }
  GetOutcome outcome = get(connections, url, receiver);
  return fetched(outcome, meaningOf(outcome, false, false));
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
  // The checksum files and the image share their connections where they share a server.
  Connections connections;
  auto fetchChecksumFile = [&connections](const std::string& checksumURL) {
    return fetchText(connections, checksumURL, checksumFileLimit);
  };
  std::string expected = expectedDigest(digestSource, url, fetchChecksumFile);
  PartialFile file(cachePath);
  DownloadProgress progress;
  FetchedImage fetched =
      fetchImage(connections, url, cachePath, file, digestSource.algorithm, expected, progress);
  // "current" may have rolled to a new build between the fetch of the list and of the image.
  if (fetched.digest != expected && digestSource.kind == DigestSource::Kind::signedSums) {
    expected = expectedDigest(digestSource, url, fetchChecksumFile);
  }
  if (fetched.digest != expected) {
    file.discard();
    fatal("Get \"" + fetched.location + "\": " + digestName(digestSource.algorithm) +
          " mismatch: expected " + expected + ", got " + fetched.digest);
  }
  file.commit();
  progress.verified(file.size(), digestName(digestSource.algorithm));
}

}  // namespace kestrow
