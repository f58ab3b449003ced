// The one way into the download of a base image: the sweep of what killed downloads left, the
// image's lock, the re-check of the cache, the fetch (resuming a kept partial) and the check of
// the body against its expected digest before it takes the cache path.
#pragma once

#include <functional>
#include <string>

#include "download/checksums.hpp"

namespace kestrow {

// Returns at once when something stands at cachePath (removing any kept partial of it).
// Otherwise calls announce, waits for the image's lock while another run downloads it, and, if
// the image is still absent, fetches its expected digest from digest's source, then its body
// from url (or the rest of a kept partial, or nothing when the server answers its range with
// 416 and the kept bytes have the expected digest), and renames it onto cachePath, mode 0644,
// only when its digest is the expected one. On a terminal, standard error shows its progress
// (download/progress.hpp). Raises the request's Get error, the checksum files' errors
// (see download/checksums.hpp), a file's failure ("open <cachePath>: <reason>", "write ...") or
//   Get "<location of the final reply>": SHA-256 mismatch: expected <hex>, got <hex>
// after which nothing of the body is kept.
void ensureDownloaded(const std::string& url, const DigestSource& digest,
                      const std::string& cachePath, const std::function<void()>& announce);

// Whether a Content-Range value is "bytes <start>-<total - 1>/<total>".
bool isRangeFrom(const std::string& contentRange, long long start, long long total);

}  // namespace kestrow
