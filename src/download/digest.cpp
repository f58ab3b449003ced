#include "download/digest.hpp"

#include <openssl/evp.h>

#include <string>

#include "util/dynamic_library.hpp"
#include "util/error.hpp"

namespace kestrow {

namespace {

// The run-time name of OpenSSL 3's libcrypto, whose EVP interface is stable across 3.x. libcurl
// links it already, so loading it for a download costs nothing more.
constexpr const char* libraryName = "libcrypto.so.3";

#define KESTROW_CRYPTO_FUNCTIONS(FUNCTION) \
  FUNCTION(EVP_sha256)                     \
  FUNCTION(EVP_sha512)                     \
  FUNCTION(EVP_MD_CTX_new)                 \
  FUNCTION(EVP_MD_CTX_free)                \
  FUNCTION(EVP_DigestInit_ex)              \
  FUNCTION(EVP_DigestUpdate)               \
  FUNCTION(EVP_DigestFinal_ex)

struct CryptoApi {
#define KESTROW_CRYPTO_POINTER(name) decltype(&::name) name;
  KESTROW_CRYPTO_FUNCTIONS(KESTROW_CRYPTO_POINTER)
#undef KESTROW_CRYPTO_POINTER
};

struct LoadedCrypto {
  CryptoApi api{};
  std::string failure;
};

LoadedCrypto loadLibrary() {
  LoadedCrypto loaded;
  DynamicLibrary library(libraryName);
#define KESTROW_CRYPTO_RESOLVE(name) library.resolve(#name, loaded.api.name);
  KESTROW_CRYPTO_FUNCTIONS(KESTROW_CRYPTO_RESOLVE)
#undef KESTROW_CRYPTO_RESOLVE
  loaded.failure = library.failure();
  return loaded;
}

const CryptoApi& crypto() {
  static const LoadedCrypto library = loadLibrary();
  if (!library.failure.empty()) fatal(library.failure);
  return library.api;
}

EVP_MD_CTX* contextOf(void* context) { return static_cast<EVP_MD_CTX*>(context); }

}  // namespace

const char* digestName(DigestAlgorithm algorithm) {
  return algorithm == DigestAlgorithm::sha256 ? "SHA-256" : "SHA-512";
}

size_t digestHexLength(DigestAlgorithm algorithm) {
  return algorithm == DigestAlgorithm::sha256 ? 64 : 128;
}

Digest::Digest(DigestAlgorithm algorithm) : algorithm_(algorithm) {
  const CryptoApi& api = crypto();
  const EVP_MD* method = algorithm == DigestAlgorithm::sha256 ? api.EVP_sha256() : api.EVP_sha512();
  EVP_MD_CTX* context = api.EVP_MD_CTX_new();
  if (context == nullptr) fatal(std::string(digestName(algorithm)) + ": out of memory");
  context_ = context;
  // No destructor runs for a constructor that throws, so the context is freed here.
  if (method == nullptr || api.EVP_DigestInit_ex(context, method, nullptr) != 1) {
    api.EVP_MD_CTX_free(context);
    context_ = nullptr;
    fatal(std::string(digestName(algorithm)) + ": " + libraryName + " cannot compute it");
  }
}

Digest::~Digest() {
  // A context exists only once crypto() has succeeded, so this cannot throw.
  if (context_ != nullptr) crypto().EVP_MD_CTX_free(contextOf(context_));
}

void Digest::update(const void* data, size_t size) noexcept {
  if (failed_) return;
  // context_ is null after finish: the bytes would be lost, so a later finish reports it.
  if (context_ == nullptr) {
    failed_ = true;
  } else if (size != 0 && crypto().EVP_DigestUpdate(contextOf(context_), data, size) != 1) {
    failed_ = true;
  }
}

std::string Digest::finish() {
  const std::string failure = std::string(digestName(algorithm_)) + ": the digest failed";
  if (failed_ || context_ == nullptr) fatal(failure);
  const CryptoApi& api = crypto();
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  int finished = api.EVP_DigestFinal_ex(contextOf(context_), value, &size);
  api.EVP_MD_CTX_free(contextOf(context_));
  context_ = nullptr;
  if (finished != 1 || size * 2 != digestHexLength(algorithm_)) fatal(failure);

  static constexpr char hexDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int index = 0; index < size; ++index) {
    hex += hexDigits[value[index] >> 4];
    hex += hexDigits[value[index] & 0x0f];
  }
  return hex;
}

}  // namespace kestrow
