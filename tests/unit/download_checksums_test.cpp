/*
 * Checks how the expected digest of an image is obtained: pinned, read from a digest file beside
 * the image, or looked up in a signed list. The first tests call parseDigestFile, findListedDigest
 * and isSignedBy directly with tables of inputs. The later ones go through expectedDigest, where a
 * FakeServer answers from a map and records the URLs, so that the result, the error and the order
 * of requests can be compared. The signature tests run gpgv on fixture files, which must keep
 * matching the fingerprints written here.
 */
#include "download/checksums.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "download/keys.hpp"
#include "provision.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

namespace kestrow {
namespace {

// KESTROW_FIXTURES_DIR is a macro that the build has to define as a string literal or another
// value that std::string can be built from.
std::string fixture(const std::string& name) {
  return readFile(std::string(KESTROW_FIXTURES_DIR) + "/" + name);
}

// The test keys of tests/fixtures: key 1 signs with a subkey, key 2 with its primary key.
constexpr const char* testKey1 = "102137BB47866ECC70115A0F3F6F698C5E3AD548";
// This key made the signature in SHA256SUMS.gpg, yet naming it must be refused: isSignedBy
// compares with the fingerprint of the primary key it belongs to.
constexpr const char* testKey1SigningSubkey = "1098206688DBDD6EFBD7972E78699C94DAA29869";
constexpr const char* testKey2 = "B86ACF74218E8067C2CE98CC16BE1C9C1B9E9B7F";

// The SHA-256 of "abc", which the fixture SHA256SUMS lists for the image.
constexpr const char* listedDigest =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// 128 hexadecimal digits, two for each of SHA-512's 64 bytes. Rows below drop, add or replace one
// digit to get texts that are no longer a digest.
const std::string sha512Hex =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
    "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";
// The same digits in capitals. Rows that use it expect sha512Hex back, so a digest must come out
// in lower case however it was written.
const std::string sha512HexUpper =
    "DDAF35A193617ABACC417349AE20413112E6FA4E89A97EA20A9EEEE64B55D39A"
    "2192992A274FC1A836BA3C23A3FEEBBD454D4423643CE80E2A9AC94FA54CA49F";

TEST(ParseDigestFile, OneLineOfTheRightLengthAndAtMostTheImageNameExactly) {
  struct Row {
    std::string text;
    std::optional<std::string> expected;
  };
  const std::string image = "alpine.qcow2";
  // The name may be missing, and blanks after the digest count as no name, but a name that is
  // there must match to the last byte: "./" before it or a blank after it gives nullopt. One line
  // end is accepted; a second one makes another line and is refused.
  const Row rows[] = {
      {sha512Hex, sha512Hex},
      {sha512Hex + "\n", sha512Hex},
      {sha512Hex + "\r\n", sha512Hex},
      {sha512HexUpper + "\n", sha512Hex},
      {sha512Hex + "  alpine.qcow2\n", sha512Hex},
      {sha512Hex + " *alpine.qcow2\n", sha512Hex},
      {sha512Hex + " alpine.qcow2\n", sha512Hex},
      {sha512Hex + "\talpine.qcow2", sha512Hex},
      {sha512Hex + "  alpine.qcow2\r\n", sha512Hex},
      {sha512Hex + "  \n", sha512Hex},
      // Not this image's digest.
      {sha512Hex + "  other.qcow2\n", std::nullopt},
      {sha512Hex + "  alpine.qcow2.asc\n", std::nullopt},
      {sha512Hex + "  alpine.qcow\n", std::nullopt},
      {sha512Hex + "  ./alpine.qcow2\n", std::nullopt},
      {sha512Hex + "  alpine.qcow2 \n", std::nullopt},
      // Not a digest file.
      {"", std::nullopt},
      {"\n", std::nullopt},
      {sha512Hex.substr(1) + "\n", std::nullopt},
      {sha512Hex + "0\n", std::nullopt},
      {sha512Hex.substr(0, 64) + "  alpine.qcow2\n", std::nullopt},
      {"g" + sha512Hex.substr(1) + "\n", std::nullopt},
      {" " + sha512Hex + "\n", std::nullopt},
      {sha512Hex + "\n" + sha512Hex + "\n", std::nullopt},
      {sha512Hex + "\n\n", std::nullopt},
      {"<html><body>Welcome to the hotel network</body></html>\n", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // The length must fit the algorithm asked for: the row with 64 digits would be long enough for
    // SHA-256, but here it gives nullopt.
    EXPECT_EQ(parseDigestFile(row.text, image, DigestAlgorithm::sha512), row.expected);
  }
}

TEST(FindListedDigest, TheLineForTheNameExactlyInEitherGnuForm) {
  const std::string digest = listedDigest;
  const std::string other = "05b3abf2579a5eb66403cd78be557fd860633a1fe2103c7642030defe32c657f";
  // Names that a loose comparison would take for the image: longer ones with the same beginning,
  // and a path that ends in the name. They carry another digest, so a wrong match shows up as a
  // wrong value.
  const std::string nearNames = other + " *noble-server-cloudimg-amd64.img.manifest\n" + other +
                                " *noble-server-cloudimg-amd64-disk-kvm.img\n" + other +
                                "  noble-server-cloudimg-amd64.img.manifest\n" + other +
                                " *sub/noble-server-cloudimg-amd64.img\n";
  struct Row {
    std::string sums;
    std::optional<std::string> expected;
  };
  // The near names come before the right line in one row and after it in the next, so taking
  // either the first or the last similar name would fail. Two characters must part digest and
  // name, two blanks or a blank and '*'; parseDigestFile is laxer and also takes one blank or a
  // tab.
  const Row rows[] = {
      {nearNames + digest + " *noble-server-cloudimg-amd64.img\n", digest},
      {digest + "  noble-server-cloudimg-amd64.img\n" + nearNames, digest},
      {nearNames + digest + " *noble-server-cloudimg-amd64.img", digest},
      {other + " *a.img\r\n" + digest + " *noble-server-cloudimg-amd64.img\r\n", digest},
      {"BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"
       " *noble-server-cloudimg-amd64.img\n",
       digest},
      {fixture("SHA256SUMS"), digest},
      {nearNames, std::nullopt},
      {fixture("SHA256SUMS.near-names"), std::nullopt},
      {"", std::nullopt},
      // One blank is neither form.
      {digest + " noble-server-cloudimg-amd64.img\n", std::nullopt},
      {digest + "\tnoble-server-cloudimg-amd64.img\n", std::nullopt},
      {digest + "  noble-server-cloudimg-amd64.img \n", std::nullopt},
      {digest.substr(1) + "  noble-server-cloudimg-amd64.img\n", std::nullopt},
      {digest + "0  noble-server-cloudimg-amd64.img\n", std::nullopt},
      {sha512Hex + "  noble-server-cloudimg-amd64.img\n", std::nullopt},
      {"z" + digest.substr(1) + "  noble-server-cloudimg-amd64.img\n", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sums);
    EXPECT_EQ(
        findListedDigest(row.sums, "noble-server-cloudimg-amd64.img", DigestAlgorithm::sha256),
        row.expected);
  }
}

// Real gpgv, the committed test keys and signatures.
TEST(IsSignedBy, OnlyAValidSignatureOfTheDataByThePrimaryKeyNamedCounts) {
  const std::string sums = fixture("SHA256SUMS");
  std::string tampered = sums;
  // Picks whichever of '0' and '1' differs from the present character, so the text is sure to
  // change whatever the fixture begins with, while its length stays the same.
  tampered[0] = tampered[0] == '0' ? '1' : '0';
  const std::string byKey1 = fixture("SHA256SUMS.gpg");
  const std::string byKey2 = fixture("SHA256SUMS.key-2.gpg");
  const std::string byKeys2And1 = fixture("SHA256SUMS.key-2-and-1.gpg");
  const std::string key1 = fixture("test-key-1.gpg");
  const std::string key2 = fixture("test-key-2.gpg");
  const std::string bothKeys = fixture("test-keys-1-and-2.gpg");
  struct Row {
    std::string trace, data, signature;
    // Only a view: key1, key2 and bothKeys are named variables so that they outlive the rows. A
    // call of fixture written straight into this column would leave the view dangling.
    std::string_view keyring;
    std::string fingerprint;
    bool expected;
  };
  const std::string ubuntuSums = fixture("ubuntu-bionic-core-SHA256SUMS");
  const std::string byUbuntu = fixture("ubuntu-bionic-core-SHA256SUMS.gpg");
  // A true row needs the data as it was signed, the signer's key in the keyring and the
  // fingerprint of that primary key. A further signature by a key not held does no harm: keys 2
  // and 1 signed, key 1 held and named, gives true. Holding the signer's key is not enough: key 2
  // signed, both held, key 1 named, gives false.
  const Row rows[] = {
      {"the Ubuntu key's own signature", ubuntuSums, byUbuntu, ubuntuCloudImageKeyring,
       ubuntuCloudImageKeyFingerprint, true},
      {"the Ubuntu key's signature of another text", sums, byUbuntu, ubuntuCloudImageKeyring,
       ubuntuCloudImageKeyFingerprint, false},
      {"key 1's subkey signed, key 1 named", sums, byKey1, key1, testKey1, true},
      {"key 2 signed, key 2 named", sums, byKey2, key2, testKey2, true},
      {"key 1 signed, both keys held, key 1 named", sums, byKey1, bothKeys, testKey1, true},
      {"key 2 signed, both keys held, key 1 named", sums, byKey2, bothKeys, testKey1, false},
      {"the signing subkey named, not its primary key", sums, byKey1, key1, testKey1SigningSubkey,
       false},
      {"key 2 signed, only key 1 held", sums, byKey2, key1, testKey2, false},
      {"keys 2 and 1 signed, only key 1 held", sums, byKeys2And1, key1, testKey1, true},
      {"keys 2 and 1 signed, only key 2 held, key 1 named", sums, byKeys2And1, key2, testKey1,
       false},
      {"keys 2 and 1 signed, both held, key 2 named", sums, byKeys2And1, bothKeys, testKey2, true},
      {"the data changed after signing", tampered, byKey1, key1, testKey1, false},
      {"the signature of another text", sums, fixture("SHA256SUMS.near-names.gpg"), key1, testKey1,
       false},
      {"a garbage signature", sums, "-----BEGIN PGP SIGNATURE-----\n\nnot one\n", key1, testKey1,
       false},
      {"an empty signature", sums, "", key1, testKey1, false},
      {"an empty keyring", sums, byKey1, "", testKey1, false},
      {"the Ubuntu key, a test key's signature", sums, byKey1, ubuntuCloudImageKeyring,
       ubuntuCloudImageKeyFingerprint, false},
      {"the Ubuntu key, a test key named", sums, byKey1, ubuntuCloudImageKeyring, testKey1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.trace);
    // A refused signature is a plain false, not an exception, even for garbage, an empty signature
    // or an empty keyring. Only the trace tells which row failed.
    EXPECT_EQ(isSignedBy(row.data, row.signature, row.keyring, row.fingerprint), row.expected);
  }
}

// Restores an environment variable when the test ends.
class SavedVariable {
 public:
  explicit SavedVariable(const char* name) : name_(name) {
    const char* value = ::getenv(name);
    // Copied into a string, because a later setenv may change or free the text that getenv points
    // to.
    if (value != nullptr) value_ = value;
  }
  // A copy would restore the variable a second time, possibly over a value set in between.
  SavedVariable(const SavedVariable&) = delete;
  SavedVariable& operator=(const SavedVariable&) = delete;
  ~SavedVariable() {
    // No stored value means that the variable was not set at all, which is not the same as being
    // set to the empty text, so it is removed again.
    if (value_) {
      ::setenv(name_, value_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object, as a string literal does.
  const char* name_;
  std::optional<std::string> value_;
};

TEST(IsSignedBy, AMissingGpgvIsAnErrorNotABadSignature) {
  // Must come before PATH is changed, so that it holds the real value. Its destructor puts that
  // back however the test ends, also when FAIL returns early; otherwise later tests in this
  // process would not find gpgv.
  SavedVariable path("PATH");
  // With an empty directory as the whole of PATH, gpgv cannot be found there even on a machine
  // that has it installed.
  ScratchDir emptyDirectory(temporaryDirectory(), "kestrow-unit-test-");
  ::setenv("PATH", emptyDirectory.path().c_str(), 1);
  try {
    isSignedBy(fixture("SHA256SUMS"), fixture("SHA256SUMS.gpg"), fixture("test-key-1.gpg"),
               testKey1);
    FAIL() << "no error";
  } catch (const FatalError& error) {
    EXPECT_STREQ(error.what(), "run gpgv: no such file or directory");
  }
}

// Serves checksum files from memory and records what was asked for, in order; an unknown URL
// gets the error a 404 reply would give.
using Files = std::map<std::string, std::string>;

class FakeServer {
 public:
  explicit FakeServer(Files files) : files_(std::move(files)) {}

  // The function returned holds a pointer to this server, so the server must stay alive and in
  // place as long as the function is used.
  TextFetcher fetcher() {
    return [this](const std::string& url) {
      // Recorded before the lookup, so that a request that fails is counted too.
      requested_.push_back(url);
      auto file = files_.find(url);
      // fatal leaves by raising a FatalError, which errorOf turns into text. The next line depends
      // on that, since file is end() for an unknown URL and must not be read through.
      if (file == files_.end()) fatal("Get \"" + url + "\": unexpected HTTP status 404");
      return file->second;
    };
  }
  const std::vector<std::string>& requested() const { return requested_; }

 private:
  Files files_;
  std::vector<std::string> requested_;
};

// Gives the message of the FatalError that expectedDigest raises. If none is raised, the text
// returned carries the digest instead; it equals no expected message, so the comparison fails and
// prints what was accepted.
std::string errorOf(const DigestSource& source, const std::string& imageURL, FakeServer& server) {
  try {
    std::string digest = expectedDigest(source, imageURL, server.fetcher());
    return "no error, digest " + digest;
  } catch (const FatalError& error) {
    return error.what();
  }
}

constexpr const char* alpineURL = "https://images.test/v3/alpine.qcow2";
constexpr const char* ubuntuURL =
    "https://images.test/noble/current/noble-server-cloudimg-amd64.img";
// The list is looked for in the image's own directory: the last part of ubuntuURL gives way to
// SHA256SUMS, and the signature's URL is the list's with ".gpg" added.
constexpr const char* sumsURL = "https://images.test/noble/current/SHA256SUMS";
constexpr const char* signatureURL = "https://images.test/noble/current/SHA256SUMS.gpg";

TEST(ExpectedDigest, APinnedDigestIsTheDigestAndFetchesNothing) {
  // With no files held, a request would end in the 404 error, so a digest that comes back at all
  // was found without the server.
  FakeServer server(Files{});
  EXPECT_EQ(
      expectedDigest(pinnedDigest(DigestAlgorithm::sha512, sha512Hex), alpineURL, server.fetcher()),
      sha512Hex);
  EXPECT_TRUE(server.requested().empty());
}

TEST(ExpectedDigest, ADigestFileIsFetchedBesideTheImageAndMustBeADigestOfIt) {
  const DigestSource source = digestFileBesideImage(DigestAlgorithm::sha512);
  // The digest file's URL is the image's with ".sha512" added. Its digits are capitals and the
  // result is expected in small letters, so the conversion is seen to reach expectedDigest's
  // caller.
  FakeServer good(
      {{"https://images.test/v3/alpine.qcow2.sha512", sha512HexUpper + "  alpine.qcow2\n"}});
  EXPECT_EQ(expectedDigest(source, alpineURL, good.fetcher()), sha512Hex);
  EXPECT_EQ(good.requested(),
            std::vector<std::string>{"https://images.test/v3/alpine.qcow2.sha512"});

  // A login page and a digest for b.qcow2 give this same message, as neither is a digest of the
  // image. A failed request differs: the fetcher's own error comes through unchanged.
  const std::string notADigest =
      "Get \"https://images.test/v3/alpine.qcow2.sha512\": not a SHA-512 digest";
  FakeServer portal(
      Files{{"https://images.test/v3/alpine.qcow2.sha512", "<html>Sign in to continue</html>\n"}});
  EXPECT_EQ(errorOf(source, alpineURL, portal), notADigest);
  FakeServer otherImage(
      {{"https://images.test/v3/alpine.qcow2.sha512", sha512Hex + "  b.qcow2\n"}});
  EXPECT_EQ(errorOf(source, alpineURL, otherImage), notADigest);
  FakeServer missing(Files{});
  EXPECT_EQ(errorOf(source, alpineURL, missing),
            "Get \"https://images.test/v3/alpine.qcow2.sha512\": unexpected HTTP status 404");
}

TEST(ExpectedDigest, ASignedListGivesTheImagesLineFetchingTheListBeforeItsSignature) {
  const std::string key1 = fixture("test-key-1.gpg");
  FakeServer server({{sumsURL, fixture("SHA256SUMS")}, {signatureURL, fixture("SHA256SUMS.gpg")}});
  EXPECT_EQ(
      expectedDigest(signedSumsBesideImage(DigestAlgorithm::sha256, key1, testKey1, "test key"),
                     ubuntuURL, server.fetcher()),
      listedDigest);
  // Comparing the whole vector checks the order and also that nothing else was requested. The
  // outer parentheses are needed because the preprocessor would otherwise split the macro's
  // arguments at the comma between the braces.
  EXPECT_EQ(server.requested(), (std::vector<std::string>{sumsURL, signatureURL}));
}

TEST(ExpectedDigest, ASignedListRefusesOtherSignersMissingSignaturesAndListsWithoutTheImage) {
  const std::string key1 = fixture("test-key-1.gpg");
  const std::string bothKeys = fixture("test-keys-1-and-2.gpg");
  // The refusal is reported against the signature's URL, not the list's, and ends with the label
  // and the fingerprint given to signedSumsBesideImage.
  const std::string notSigned =
      "Get \"https://images.test/noble/current/SHA256SUMS.gpg\": not signed by the test key "
      "102137BB47866ECC70115A0F3F6F698C5E3AD548";
  struct Row {
    std::string trace;
    Files files;
    std::string_view keyring;
    std::string expected;
  };
  // The rows fail at different steps. One added line feed voids the signature although the entries
  // read the same. The list with near names is properly signed by key 1, so it passes that check
  // and fails only at the lookup, with an error that names the list's URL.
  const Row rows[] = {
      {"signed by another key the keyring holds",
       {{sumsURL, fixture("SHA256SUMS")}, {signatureURL, fixture("SHA256SUMS.key-2.gpg")}},
       bothKeys,
       notSigned},
      {"an empty signature",
       {{sumsURL, fixture("SHA256SUMS")}, {signatureURL, ""}},
       key1,
       notSigned},
      {"the list changed after signing",
       {{sumsURL, fixture("SHA256SUMS") + "\n"}, {signatureURL, fixture("SHA256SUMS.gpg")}},
       key1,
       notSigned},
      {"no signature on the server",
       {{sumsURL, fixture("SHA256SUMS")}},
       key1,
       "Get \"https://images.test/noble/current/SHA256SUMS.gpg\": unexpected HTTP status 404"},
      {"no list on the server",
       {{signatureURL, fixture("SHA256SUMS.gpg")}},
       key1,
       "Get \"https://images.test/noble/current/SHA256SUMS\": unexpected HTTP status 404"},
      {"a signed list with near names only",
       {{sumsURL, fixture("SHA256SUMS.near-names")},
        {signatureURL, fixture("SHA256SUMS.near-names.gpg")}},
       key1,
       "Get \"https://images.test/noble/current/SHA256SUMS\": no SHA-256 for "
       "noble-server-cloudimg-amd64.img"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.trace);
    // A new server for each row, so that only the files of that row can answer.
    FakeServer server(row.files);
    EXPECT_EQ(
        errorOf(signedSumsBesideImage(DigestAlgorithm::sha256, row.keyring, testKey1, "test key"),
                ubuntuURL, server),
        row.expected);
  }
}

// The catalogue's Ubuntu entry with a list that Ubuntu really signed: the built-in key, its
// fingerprint and the reading of the list together.
TEST(ExpectedDigest, TheUbuntuEntryAcceptsAListSignedByTheUbuntuKey) {
  // The image itself is not among the files: finding its digest takes only the list and the
  // signature, and a request for the image would end in the 404 error.
  FakeServer server(Files{
      {"https://images.test/core/bionic/SHA256SUMS", fixture("ubuntu-bionic-core-SHA256SUMS")},
      {"https://images.test/core/bionic/SHA256SUMS.gpg",
       fixture("ubuntu-bionic-core-SHA256SUMS.gpg")}});
  // Only the digest source comes from the catalogue. The list is sought beside whatever image URL
  // is passed, which lets the test use a host and a path of its own.
  EXPECT_EQ(expectedDigest(
                osImages.at("ubuntu").Digest,
                "https://images.test/core/bionic/ubuntu-bionic-core-cloudimg-amd64-root.tar.gz",
                server.fetcher()),
            "16250a5ca6b045065a273b19c2e9072e23d6d89a4d69f0a9f67ee1306268aac6");
}

// The catalogue's Ubuntu entry trusts the built-in key alone, and names it in the refusal.
TEST(ExpectedDigest, TheUbuntuEntryRefusesAListSignedByATestKey) {
  // This list and signature belong together and are accepted where key 1 is the key named, so the
  // refusal here is due to the key alone.
  FakeServer server({{sumsURL, fixture("SHA256SUMS")}, {signatureURL, fixture("SHA256SUMS.gpg")}});
  EXPECT_EQ(errorOf(osImages.at("ubuntu").Digest, ubuntuURL, server),
            "Get \"https://images.test/noble/current/SHA256SUMS.gpg\": not signed by the Ubuntu "
            "cloud image key D2EB44626FDDC30B513D5BB71A5D6C4C7DB87C81");
}

}  // namespace
}  // namespace kestrow
