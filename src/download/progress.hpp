// What a person at a terminal sees of an image's download: one line on standard error with the
// bytes so far, the total and percent, the rate and the time left; where a resume starts; the
// hash of the kept bytes before it; and at the end the size, time, rate and the digest's verdict.
// Where standard error is no terminal, nothing at all (see util/status_line.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "util/status_line.hpp"

namespace kestrow {

// None of the calls throws: the progress line is never worth a failed download.
class DownloadProgress {
 public:
  DownloadProgress();

  // done of the kept bytes have been hashed.
  void checking(long long done, long long kept) noexcept;

  // The body of a reply starts at byte at (a resume, which is said on a line of its own) of
  // total, -1 when the reply does not say.
  void begin(long long at, long long total) noexcept;

  void received(size_t bytes) noexcept;

  // Ends the line with the image's size, the time, the rate and that its digest matched.
  void verified(long long size, const char* digestName) noexcept;

 private:
  using Clock = std::chrono::steady_clock;

  std::string frame() const;
  double rate(Clock::duration warmUp) const;

  StatusLine line_;
  Clock::time_point started_;
  Clock::time_point bodyStarted_;
  long long at_ = 0;
  long long total_ = -1;
  long long received_ = 0;
};

}  // namespace kestrow
