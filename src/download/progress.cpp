/*
 * Builds the text of a download's status line from three numbers: the byte at which the body
 * began, the bytes received since, and the total. Each reply's begin must come before its received
 * calls, since it resets the count and restarts the clock that the rate is measured by. A second
 * clock runs from construction, so the final time also covers the hashing of kept bytes and the
 * wait for a reply.
 */
#include "download/progress.hpp"

#include <algorithm>
#include <exception>

namespace kestrow {
namespace {

// A rate measured over less than this is mostly the time to first byte; it is not shown.
constexpr std::chrono::milliseconds rateWarmUp{500};

std::string percentOf(long long done, long long total) {
  // Rounds down, so 999 of 1000 bytes is 99% and 100% means that all are there. total must not be
  // 0; both callers check that first.
  return std::to_string(std::min<long long>(100, done * 100 / total)) + "%";
}

}  // namespace

DownloadProgress::DownloadProgress() : started_(Clock::now()), bodyStarted_(started_) {}

void DownloadProgress::checking(long long done, long long kept) noexcept {
  if (!line_.enabled() || kept <= 0) return;
  try {
    line_.show("checking the kept " + formatBytes(static_cast<double>(kept)) + "  " +
               percentOf(done, kept));
  } catch (const std::exception&) {
  }
}

void DownloadProgress::begin(long long at, long long total) noexcept {
  at_ = at;
  total_ = total;
  received_ = 0;
  bodyStarted_ = Clock::now();
  if (!line_.enabled()) return;
  try {
    if (at > 0) {
      line_.finish("resuming at " + formatBytes(static_cast<double>(at)) + " of " +
                   formatBytes(static_cast<double>(total)));
    }
    line_.show(frame(), true);
  } catch (const std::exception&) {
  }
}

void DownloadProgress::received(size_t bytes) noexcept {
  received_ += static_cast<long long>(bytes);
  if (!line_.enabled()) return;
  try {
    // The last bytes are always shown: the line is then seen at 100 %.
    line_.show(frame(), at_ + received_ == total_);
  } catch (const std::exception&) {
  }
}

void DownloadProgress::verified(long long size, const char* digestName) noexcept {
  if (!line_.enabled()) return;
  try {
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_);
    std::string text = formatBytes(static_cast<double>(size)) + " in " + formatDuration(elapsed);
    // No warm-up here, so that even a short body gets a rate. When no bytes were received, the
    // rate is 0 and is left out.
    if (double bytesPerSecond = rate(Clock::duration::zero()); bytesPerSecond > 0) {
      text += ", " + formatBytes(bytesPerSecond) + "/s";
    }
    line_.finish(text + ", " + digestName + " digest matched");
  } catch (const std::exception&) {
  }
}

// Bytes a second since the body began, or 0 before warmUp has passed.
double DownloadProgress::rate(Clock::duration warmUp) const {
  std::chrono::duration<double> elapsed = Clock::now() - bodyStarted_;
  // The second test keeps the division from a zero time when warmUp is zero.
  if (elapsed <= warmUp || elapsed.count() <= 0 || received_ == 0) return 0;
  return static_cast<double>(received_) / elapsed.count();
}

std::string DownloadProgress::frame() const {
  long long done = at_ + received_;
  std::string text = formatBytes(static_cast<double>(done));
  if (total_ > 0) {
    text += " of " + formatBytes(static_cast<double>(total_)) + "  " + percentOf(done, total_);
  }
  double bytesPerSecond = rate(rateWarmUp);
  if (bytesPerSecond <= 0) return text;
  text += "  " + formatBytes(bytesPerSecond) + "/s";
  // An unknown total (-1) is never above done, so no time left is shown. Resumed at 600 MB of
  // 1000, with 100 MB received in 10 s, 300 MB at 10 MB/s gives 30 s; adding 0.5 rounds to the
  // nearest second.
  if (total_ > done) {
    auto left = std::chrono::seconds(
        static_cast<long long>(static_cast<double>(total_ - done) / bytesPerSecond + 0.5));
    text += "  " + formatDuration(left) + " left";
  }
  return text;
}

}  // namespace kestrow
