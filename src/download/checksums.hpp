// Where a base image's expected digest comes from, and reading it: pinned in the catalogue, a
// digest file beside the image on its server, or a signed list of sums in the image's directory.
// The checksum files are small texts fetched for each download and never cached.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "download/digest.hpp"

namespace kestrow {

struct DigestSource {
  enum class Kind {
    pinned,      // pinnedDigest is the digest
    digestFile,  // "<image URL>.<algorithm, e.g. sha512>": one line, the digest and maybe the name
    signedSums,  // "SHA256SUMS" beside the image, with its detached signature "SHA256SUMS.gpg"
  };
  Kind kind = Kind::pinned;
  DigestAlgorithm algorithm = DigestAlgorithm::sha256;
  std::string pinnedDigest;  // pinned: lower-case hex
  // signedSums: the binary OpenPGP keyring that gpgv reads, the fingerprint of the one primary
  // key whose signature counts (40 upper-case hex digits), and that key's name in error texts.
  std::string_view keyring;
  std::string fingerprint;
  std::string keyName;
};

inline DigestSource pinnedDigest(DigestAlgorithm algorithm, std::string digest) {
  DigestSource source;
  source.kind = DigestSource::Kind::pinned;
  source.algorithm = algorithm;
  source.pinnedDigest = std::move(digest);
  return source;
}

inline DigestSource digestFileBesideImage(DigestAlgorithm algorithm) {
  DigestSource source;
  source.kind = DigestSource::Kind::digestFile;
  source.algorithm = algorithm;
  return source;
}

inline DigestSource signedSumsBesideImage(DigestAlgorithm algorithm, std::string_view keyring,
                                          std::string fingerprint, std::string keyName) {
  DigestSource source;
  source.kind = DigestSource::Kind::signedSums;
  source.algorithm = algorithm;
  source.keyring = keyring;
  source.fingerprint = std::move(fingerprint);
  source.keyName = std::move(keyName);
  return source;
}

// The digest that a digest file states for imageFileName: one line of exactly the algorithm's
// number of hex digits (either case), optionally followed by white space and a file name, which
// must then be exactly imageFileName; a final line feed is allowed. Lower-case hex, or nothing
// when the text is not such a file.
std::optional<std::string> parseDigestFile(std::string_view text, std::string_view imageFileName,
                                           DigestAlgorithm algorithm);

// The digest that a GNU-style list of sums ("<hex> *<name>" or "<hex>  <name>", one per line)
// gives for fileName exactly, never for a name that only contains it. Lower-case hex, or nothing
// when no line names it.
std::optional<std::string> findListedDigest(std::string_view sums, std::string_view fileName,
                                            DigestAlgorithm algorithm);

// Whether signature is a valid detached OpenPGP signature of data made by the primary key with
// the given fingerprint, as gpgv checks it against keyring; a keyring that holds other keys too
// is not enough. Further signatures in the file by keys that keyring lacks do not count against
// it; a bad one does. Raises a fatal error only when gpgv cannot be run at all ("run gpgv:
// <reason>") or its scratch files cannot be written.
bool isSignedBy(std::string_view data, std::string_view signature, std::string_view keyring,
                std::string_view fingerprint);

// The body of url's final reply (a checksum file); raises the request's Get error.
using TextFetcher = std::function<std::string(const std::string& url)>;

// The expected lower-case hex digest of the image at imageURL, from source, fetching what it
// needs through fetch. Raises, besides fetch's own errors:
//   Get "<image URL>.sha512": not a SHA-512 digest
//   Get "<directory>/SHA256SUMS.gpg": not signed by the <keyName> <fingerprint>
//   Get "<directory>/SHA256SUMS": no SHA-256 for <image file name>
std::string expectedDigest(const DigestSource& source, const std::string& imageURL,
                           const TextFetcher& fetch);

}  // namespace kestrow
