// The digest of a download's body, computed as the bytes arrive. The hashing is libcrypto's,
// loaded on the first download as libcurl is (libcurl itself links it), so that commands that
// never download pay nothing for it.
#pragma once

#include <cstddef>
#include <string>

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

}  // namespace kestrow
