// The digest of a download's body, computed as the bytes arrive. The hashing is libcrypto's,
// loaded on the first download as libcurl is (libcurl itself links it), so that commands that
// never download pay nothing for it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kestrow {

enum class DigestAlgorithm { sha256, sha512 };

// "SHA-256" or "SHA-512", as the error texts name the algorithm.
const char* digestName(DigestAlgorithm algorithm);

// The number of hex digits of a digest: 64 or 128.
size_t digestHexLength(DigestAlgorithm algorithm);

// One digest computation over bytes handed in piece by piece.
class Digest {
 public:
  // Raises a fatal error naming the reason when libcrypto cannot be loaded or set up.
  explicit Digest(DigestAlgorithm algorithm);
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  ~Digest();

  DigestAlgorithm algorithm() const { return algorithm_; }

  // Adds bytes; safe in a libcurl callback (never throws). A failure is kept and raised by
  // finish.
  void update(const void* data, size_t size) noexcept;

  // The digest of every byte added so far, in lower-case hex; the object takes no more bytes.
  std::string finish();

 private:
  DigestAlgorithm algorithm_;
  void* context_ = nullptr;  // libcrypto's EVP_MD_CTX
  bool failed_ = false;
};

// A digest computed on a thread of its own, so that bytes are hashed while the next ones arrive.
// update() copies the bytes into one of a few fixed buffers and returns; it waits only while all
// of them wait to be hashed, so memory stays flat however fast the bytes come.
class DigestThread {
 public:
  // Raises what Digest raises, or "<algorithm>: cannot start a thread: <reason>".
  explicit DigestThread(DigestAlgorithm algorithm);
  DigestThread(const DigestThread&) = delete;
  DigestThread& operator=(const DigestThread&) = delete;
  // Ends the thread; bytes not yet hashed are dropped.
  ~DigestThread();

  DigestAlgorithm algorithm() const { return digest_.algorithm(); }

  // Adds bytes; safe in a libcurl callback (never throws).
  void update(const void* data, size_t size) noexcept;

  // Waits for every byte added to be hashed; then as Digest::finish.
  std::string finish();

 private:
  static constexpr size_t bufferCount = 8;
  static constexpr size_t bufferSize = 256 * 1024;
  struct Buffer {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
  };

  void handOver() noexcept;
  void hashQueued() noexcept;

  Digest digest_;
  Buffer buffers_[bufferCount];
  // Buffers [first_, first_ + queued_) (modulo the count) wait to be hashed, the first of them
  // while it is hashed; the one after them, filling_, is being filled. Only the thread that adds
  // bytes touches filling_; first_ and queued_ are under the mutex.
  size_t filling_ = 0;
  size_t first_ = 0;
  size_t queued_ = 0;
  bool noMoreBytes_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
};

}  // namespace kestrow
