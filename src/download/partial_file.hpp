// The partial file of an image: "<image>.part" beside the cached image, where its body is written
// until it is complete and verified, then renamed onto the cache path. A partial whose reply can
// be resumed is kept when the download fails or is killed, with what a resume needs in
// "<image>.part.meta"; one that cannot be resumed is removed on every way out. Both are mode
// 0600 from their creation, so only root can open, and so lock or hold up, either. Only the
// holder of the image's lock (download/lock.hpp) touches them, so their names are fixed: there is
// at most one kept partial per image.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "download/digest.hpp"
#include "download/signals.hpp"
#include "util/guards.hpp"

namespace kestrow {

// What a resume of a kept partial needs: where its bytes came from, the strong validator that
// they belong to (for If-Range) and the whole body's length.
struct PartialMetadata {
  std::string location;
  std::string validator;
  long long totalLength = 0;
};

// The text of a metadata file, and back; nothing when the text is not one.
std::string formatPartialMetadata(const PartialMetadata& metadata);
std::optional<PartialMetadata> parsePartialMetadata(const std::string& text);

// Removes the kept partial of the image at cachePath and its metadata, if any.
void removeKeptPartial(const std::string& cachePath);

// Removes what writers of the first release left: "<image>.part-<anything>", each locked by its
// writer while it was at work; a file still locked stays.
void removeOldPartialFiles(const std::string& cachePath);

class PartialFile {
 public:
  // Takes over the kept partial of the image at cachePath if it has sound metadata and holds at
  // least one byte and at most the whole body, and both are files of our own (regular, ours, one
  // link, no rights for others), opened without following a link or waiting on a FIFO. Removes
  // what else stands at the two names; raises "remove <that name>: <reason>" for what cannot go.
  explicit PartialFile(const std::string& cachePath);
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  // Closes the file; removes it unless it was committed or is kept for a resume.
  ~PartialFile();

  // The kept partial's metadata, while its bytes stand in the file.
  const std::optional<PartialMetadata>& kept() const { return kept_; }
  long long size() const { return size_; }

  // Adds the bytes in the file to digest, telling onProgress how many are done after each read;
  // returns 0 or the errno of the failed read.
  int hashInto(DigestThread& digest,
               const std::function<void(long long done)>& onProgress) noexcept;

  // The file from byte 0: made anew, empty, mode 0600. With metadata, that is written first
  // (atomically) and the file is kept for a resume; without, any old metadata is removed and the
  // file goes with every way out. Returns "" or "open <cache path>: <reason>" (write, for the
  // metadata).
  std::string startOver(const std::optional<PartialMetadata>& metadata) noexcept;

  // Keeps appending to the kept bytes, whose metadata becomes this.
  std::string resume(const PartialMetadata& metadata) noexcept;

  // Appends all of data; returns 0, or the errno of the write that failed. A full file system
  // (ENOSPC, EDQUOT) discards the file and its metadata first, here and in every write below.
  int write(const char* data, size_t size) noexcept;

  // Removes the file and its metadata now.
  void discard() noexcept;

  // Flushes the file to disk, makes it mode 0644, renames it onto the cache path, flushes the
  // directory and removes the metadata. Raises "write <cache path>: <reason>", "chmod ...",
  // "rename ..." or "fsync <directory>: <reason>"; the file stays as it was before the failure.
  // Only our own file goes into the cache: one that has gained a second name, or no longer
  // stands at the partial's name, is discarded with "rename <cache path>: <partial> is not the
  // file that was downloaded".
  void commit();

 private:
  std::string writeMetadata(const PartialMetadata& metadata) noexcept;
  void startWriteback() noexcept;

  std::string cachePath_;
  std::string path_;
  std::string metadataPath_;
  UniqueFd fd_;
  std::optional<PartialMetadata> kept_;
  long long size_ = 0;
  long long writebackStart_ = 0;  // bytes before it are being written to disk or are on it
  bool keep_ = false;
  RemovalOnTermination removalOnSignal_;
};

}  // namespace kestrow
