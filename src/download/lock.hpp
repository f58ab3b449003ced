// The lock that makes concurrent creates of one OS download its image once: the run that holds it
// downloads, the others wait for it and then find the image in place. It is the one file of a
// download that is held by an flock: the partial file and its metadata are the holder's alone
// (download/partial_file.hpp). It is an flock on a hidden
// file beside the cached image, ".<image file name>.lock", which exists only while some run holds
// or waits for the lock, so that the images directory keeps holding the images alone: the holder
// removes the file before it lets go, and so does a termination signal. A killed holder's lock is
// released by the kernel; the file it leaves is taken over by the next run that needs the lock.
#pragma once

#include <string>

#include "download/signals.hpp"
#include "util/guards.hpp"

namespace kestrow {

class ImageLock {
 public:
  // Waits until no other run holds the lock of the image at cachePath, then holds it; the wait
  // leaves the termination signals as they were, so that ^C ends it. When the lock file cannot
  // be made (an images directory we may not write), holds nothing: the download
  // then goes ahead on its own and reports its own failure.
  explicit ImageLock(const std::string& cachePath);
  ImageLock(const ImageLock&) = delete;
  ImageLock& operator=(const ImageLock&) = delete;
  // Removes the lock file, then lets go.
  ~ImageLock();

 private:
  std::string path_;
  UniqueFd fd_;
  RemovalOnTermination removalOnSignal_;
};

// Removes the lock file of the image at cachePath if no run holds it: what a killed holder left.
// Returns whether no lock file stands there any more.
bool removeAbandonedImageLock(const std::string& cachePath);

}  // namespace kestrow
