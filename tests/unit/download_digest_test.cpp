#include "download/digest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace kestrow {
namespace {

struct Vector {
  DigestAlgorithm algorithm;
  std::string input;
  std::string expected;
};

// The published test vectors of FIPS 180-2 and the digests of the empty input.
const Vector knownVectors[] = {
    {DigestAlgorithm::sha256, "",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {DigestAlgorithm::sha256, "abc",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {DigestAlgorithm::sha256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {DigestAlgorithm::sha256, std::string(1000000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {DigestAlgorithm::sha512, "",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
     "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
    {DigestAlgorithm::sha512, "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {DigestAlgorithm::sha512, std::string(1000000, 'a'),
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
     "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
};

// Hands input to digest in pieces of the given sizes, in turn, over and over.
template <typename AnyDigest, size_t count>
void updateInPieces(AnyDigest& digest, const std::string& input,
                    const size_t (&pieceSizes)[count]) {
  size_t offset = 0;
  for (size_t piece = 0; offset < input.size(); ++piece) {
    size_t size = std::min(pieceSizes[piece % count], input.size() - offset);
    digest.update(input.data() + offset, size);
    offset += size;
  }
}

std::string traceOf(const Vector& vector) {
  return std::string(digestName(vector.algorithm)) + " of " + std::to_string(vector.input.size()) +
         " bytes";
}

TEST(Digest, OnePieceGivesTheKnownDigestInLowerCaseHex) {
  for (const Vector& vector : knownVectors) {
    SCOPED_TRACE(traceOf(vector));
    Digest digest(vector.algorithm);
    digest.update(vector.input.data(), vector.input.size());
    EXPECT_EQ(digest.finish(), vector.expected);
  }
}

// A body arrives in pieces of any size, empty ones too: the state must carry across them, also
// across the hash's block boundaries (64 and 128 bytes).
TEST(Digest, ManyPiecesOfUnevenSizesGiveTheOnePieceDigest) {
  const size_t pieceSizes[] = {1, 0, 63, 64, 65, 127, 128, 129, 7, 4096, 65536, 3};
  for (const Vector& vector : knownVectors) {
    SCOPED_TRACE(traceOf(vector));
    Digest digest(vector.algorithm);
    updateInPieces(digest, vector.input, pieceSizes);
    EXPECT_EQ(digest.finish(), vector.expected);
  }
}

TEST(Digest, BytesAddedAfterFinishAreReportedNotLost) {
  Digest digest(DigestAlgorithm::sha256);
  digest.update("abc", 3);
  EXPECT_EQ(digest.finish(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  digest.update("d", 1);
  try {
    digest.finish();
    FAIL() << "a second finish gave a digest";
  } catch (const FatalError& error) {
    EXPECT_STREQ(error.what(), "SHA-256: the digest failed");
  }
}

// The thread's buffers are 256 KiB, eight of them: the vectors of a million bytes fill four, and
// 2,359,301 bytes go round the ring once and end in a buffer partly filled.
TEST(DigestThread, BytesFedInPiecesAcrossItsBuffersGiveTheKnownDigest) {
  std::vector<Vector> vectors(std::begin(knownVectors), std::end(knownVectors));
  vectors.push_back({DigestAlgorithm::sha256, std::string(256 * 1024, 'a'),
                     "dd3dde87623d9a6b354c68c943d189c89c63652d945e7bbdf0986cae91a49521"});
  vectors.push_back({DigestAlgorithm::sha256, std::string(9 * 256 * 1024 + 5, 'a'),
                     "084158ab954341ffc6ba5a4d736c8120f1231efd3fb5b5e3f19a528d89a2f8c4"});
  const size_t pieceSizes[] = {131072, 1, 0, 262143, 262145, 7, 600000};
  for (const Vector& vector : vectors) {
    SCOPED_TRACE(traceOf(vector));
    DigestThread digest(vector.algorithm);
    updateInPieces(digest, vector.input, pieceSizes);
    EXPECT_EQ(digest.finish(), vector.expected);
  }
}

// A download that fails drops its digest unfinished, with buffers still queued: the thread must
// end, not wait for bytes that never come.
TEST(DigestThread, EndsWithoutFinishWhileBuffersWait) {
  const std::string bytes(3 * 1024 * 1024, 'x');
  for (size_t size : {size_t{0}, size_t{5}, bytes.size()}) {
    SCOPED_TRACE(size);
    DigestThread digest(DigestAlgorithm::sha512);
    digest.update(bytes.data(), size);
  }
}

}  // namespace
}  // namespace kestrow
