#include "download/digest.hpp"

#include <openssl/evp.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <system_error>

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

DigestThread::DigestThread(DigestAlgorithm algorithm) : digest_(algorithm) {
  for (Buffer& buffer : buffers_) buffer.bytes = std::make_unique<char[]>(bufferSize);
  // The thread takes no signal: a termination signal must reach the thread that blocks it while
  // it makes or removes a file (download/signals.hpp), and a new thread starts with the mask of
  // the one that makes it.
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    thread_ = std::thread(&DigestThread::hashQueued, this);
  } catch (const std::system_error& error) {
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    fatal(std::string(digestName(algorithm)) +
          ": cannot start a thread: " + systemErrorText(error.code().value()));
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

DigestThread::~DigestThread() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    noMoreBytes_ = true;
    queued_ = std::min<size_t>(queued_, 1);  // the one being hashed, if any, ends its turn
  }
  changed_.notify_all();
  thread_.join();
}

void DigestThread::update(const void* data, size_t size) noexcept {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    Buffer& filling = buffers_[filling_];
    size_t taken = std::min(size, bufferSize - filling.size);
    std::memcpy(filling.bytes.get() + filling.size, bytes, taken);
    filling.size += taken;
    bytes += taken;
    size -= taken;
    if (filling.size == bufferSize) handOver();
  }
}

// Queues the buffer being filled and waits until the next one is free.
void DigestThread::handOver() noexcept {
  std::unique_lock lock(mutex_);
  ++queued_;
  filling_ = (filling_ + 1) % bufferCount;
  changed_.notify_all();
  auto nextIsFree = [this] { return queued_ < bufferCount; };
  changed_.wait(lock, nextIsFree);
}

void DigestThread::hashQueued() noexcept {
  auto workOrEnd = [this] { return queued_ > 0 || noMoreBytes_; };
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, workOrEnd);
    if (queued_ == 0) return;
    Buffer& buffer = buffers_[first_];
    lock.unlock();
    digest_.update(buffer.bytes.get(), buffer.size);
    buffer.size = 0;
    lock.lock();
    first_ = (first_ + 1) % bufferCount;
    --queued_;
    changed_.notify_all();
  }
}

std::string DigestThread::finish() {
  if (thread_.joinable()) {
    std::unique_lock lock(mutex_);
    if (buffers_[filling_].size > 0) ++queued_;
    noMoreBytes_ = true;
    changed_.notify_all();
    lock.unlock();
    thread_.join();
  }
  return digest_.finish();
}

}  // namespace kestrow
