#include "download/checksums.hpp"

#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace kestrow {

namespace {

bool isHexDigit(char character) {
  return (character >= '0' && character <= '9') || (character >= 'a' && character <= 'f') ||
         (character >= 'A' && character <= 'F');
}

// The first length characters of text in lower case when they are all hex digits.
std::optional<std::string> leadingHex(std::string_view text, size_t length) {
  if (text.size() < length) return std::nullopt;
  std::string_view hex = text.substr(0, length);
  for (char character : hex) {
    if (!isHexDigit(character)) return std::nullopt;
  }
  return lowerCase(hex);
}

bool isBlank(char character) { return character == ' ' || character == '\t'; }

// "sha256" or "sha512": the extension of a digest file and, upper-cased, the name of a list.
std::string algorithmTag(DigestAlgorithm algorithm) {
  return algorithm == DigestAlgorithm::sha256 ? "sha256" : "sha512";
}

// Whether gpgv's status output holds a VALIDSIG line whose last field, the fingerprint of the
// primary key of the key that signed, is fingerprint, and no BADSIG line. The first field names
// the signing key, which may be a subkey; only the primary key is what the caller trusts.
// gpgv's exit status is not asked: it fails also when the file holds, beside the trusted key's
// valid signature, one by a key it does not have, as a list signed during a change of keys does.
bool statusHasValidSignatureBy(std::string_view status, std::string_view fingerprint) {
  constexpr std::string_view validSignature = "[GNUPG:] VALIDSIG ";
  constexpr std::string_view badSignature = "[GNUPG:] BADSIG ";
  bool validByKey = false;
  for (std::string_view line : splitLines(status)) {
    if (line.starts_with(badSignature)) return false;
    if (line.starts_with(validSignature) && line.substr(line.rfind(' ') + 1) == fingerprint) {
      validByKey = true;
    }
  }
  return validByKey;
}

}  // namespace

std::optional<std::string> parseDigestFile(std::string_view text, std::string_view imageFileName,
                                           DigestAlgorithm algorithm) {
  const size_t hexLength = digestHexLength(algorithm);
  // A file written on another system still reads as the one line it is.
  std::string_view line = withoutLineEnd(text);
  std::optional<std::string> digest = leadingHex(line, hexLength);
  if (!digest) return std::nullopt;
  std::string_view rest = line.substr(hexLength);
  if (rest.empty()) return digest;
  // A digit more is a digest of the wrong length; a second line is not a digest file.
  if (!isBlank(rest.front())) return std::nullopt;
  while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
  if (rest.empty()) return digest;
  // The mark of GNU's binary mode ("<hex> *<name>"), which sha512sum -b writes.
  if (rest.front() == '*') rest.remove_prefix(1);
  if (rest != imageFileName) return std::nullopt;
  return digest;
}

std::optional<std::string> findListedDigest(std::string_view sums, std::string_view fileName,
                                            DigestAlgorithm algorithm) {
  const size_t hexLength = digestHexLength(algorithm);
  for (std::string_view line : splitLines(sums)) {
    // "<hex> *<name>" (binary mode) or "<hex>  <name>" (text mode): the name is the rest of the
    // line, compared whole, so "<name>.manifest" or "<stem>-disk-kvm.img" never stand for it.
    if (line.size() < hexLength + 2 || line[hexLength] != ' ') continue;
    if (line[hexLength + 1] != '*' && line[hexLength + 1] != ' ') continue;
    if (line.substr(hexLength + 2) != fileName) continue;
    if (std::optional<std::string> digest = leadingHex(line, hexLength)) return digest;
  }
  return std::nullopt;
}

bool isSignedBy(std::string_view data, std::string_view signature, std::string_view keyring,
                std::string_view fingerprint) {
  ScratchDir scratch(temporaryDirectory(), "kestrow-gpgv-");
  const std::string dataPath = scratch.path() + "/data";
  const std::string signaturePath = scratch.path() + "/data.sig";
  const std::string keyringPath = scratch.path() + "/keyring.gpg";
  const std::string homePath = scratch.path() + "/home";
  const std::string logPath = scratch.path() + "/log";
  writeFile(dataPath, std::string(data), 0600);
  writeFile(signaturePath, std::string(signature), 0600);
  writeFile(keyringPath, std::string(keyring), 0600);
  // A home of its own, so that no keyring or option file of the caller's takes part.
  mkdirAll(homePath, 0700);

  // Only the status lines reach the captured output. The human-readable log, which quotes what
  // the signature file says (its notations, the names in it), goes to a file that is never read:
  // nothing in it can pass for a status line.
  ToolOutcome outcome =
      runCapturing("gpgv", {"--homedir", homePath, "--log-file", logPath, "--status-fd", "1",
                            "--keyring", keyringPath, "--", signaturePath, dataPath});
  if (outcome.startError != 0) {
    fatal("run gpgv: " + systemErrorText(outcome.startError));
  }
  return statusHasValidSignatureBy(outcome.output, fingerprint);
}

std::string expectedDigest(const DigestSource& source, const std::string& imageURL,
                           const TextFetcher& fetch) {
  const std::string algorithmName = digestName(source.algorithm);
  // "https://host/dir/name.img": the directory "https://host/dir" and the name "name.img". The
  // catalogue's URLs name the file in their last path segment and carry no query.
  const PathParts image = splitPath(imageURL);
  const std::string& imageFileName = image.name;
  switch (source.kind) {
    case DigestSource::Kind::pinned:
      return source.pinnedDigest;

    case DigestSource::Kind::digestFile: {
      const std::string digestURL = imageURL + "." + algorithmTag(source.algorithm);
      std::optional<std::string> digest =
          parseDigestFile(fetch(digestURL), imageFileName, source.algorithm);
      if (!digest) fatal("Get \"" + digestURL + "\": not a " + algorithmName + " digest");
      return *digest;
    }

    case DigestSource::Kind::signedSums: {
      const std::string sumsURL =
          image.directory + "/" + upperCase(algorithmTag(source.algorithm)) + "SUMS";
      const std::string signatureURL = sumsURL + ".gpg";
      const std::string sums = fetch(sumsURL);
      const std::string signature = fetch(signatureURL);
      if (!isSignedBy(sums, signature, source.keyring, source.fingerprint)) {
        fatal("Get \"" + signatureURL + "\": not signed by the " + source.keyName + " " +
              source.fingerprint);
      }
      std::optional<std::string> digest = findListedDigest(sums, imageFileName, source.algorithm);
      if (!digest) {
        fatal("Get \"" + sumsURL + "\": no " + algorithmName + " for " + imageFileName);
      }
      return *digest;
    }
  }
  fatal("unknown kind of digest source");
}

}  // namespace kestrow
