#include "download.hpp"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>

#include "curl_library.hpp"
#include "download_proxy.hpp"
#include "partial_file.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

namespace kestrow {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long connectTimeoutMs = 30'000;  // name resolution included
constexpr std::chrono::seconds handshakeLimit(10);
constexpr const char* handshakeTimeoutCause = "TLS handshake timed out after 10 s";
// The tenth redirect reply in a row ends the chain; the nine before it are followed.
constexpr int redirectLimit = 10;
// libcurl hands over at most this much body per write call: large enough to keep the number of
// writes of a gigabyte image small, small enough to leave memory use flat.
constexpr long receiveBufferSize = 128 * 1024;

struct EasyCleanup {
  void operator()(CURL* easy) const { curl::easy_cleanup(easy); }
};
struct MultiCleanup {
  void operator()(CURLM* multi) const { curl::multi_cleanup(multi); }
};
struct UrlCleanup {
  void operator()(CURLU* url) const { curl::url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlCleanup>;

std::string requestError(const std::string& location, const std::string& cause) {
  return "Get \"" + location + "\": " + cause;
}

// libcurl's text for a failed request, made plainer: a failed connect ("Failed to connect to
// example.org port 443 after 0 ms: Couldn't connect to server") loses the timing and names the
// system's reason ("... port 443: connection refused") or the time limit; and the text starts in
// lower case, like the system's, unless it starts with an acronym ("SSL certificate problem").
std::string causeText(CURLcode code, const char* errorBuffer, long systemError) {
  std::string cause = *errorBuffer != '\0' ? errorBuffer : curl::easy_strerror(code);
  while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) cause.pop_back();
  std::string generic = std::string(": ") + curl::easy_strerror(code);
  if (cause.starts_with("Failed to connect to ") && cause.ends_with(generic)) {
    std::string reason;
    if (code == CURLE_COULDNT_CONNECT && systemError > 0) {
      reason = systemErrorText(static_cast<int>(systemError));
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
      reason = "timed out after " + std::to_string(connectTimeoutMs / 1000) + " s";
    }
    size_t after = cause.rfind(" after ", cause.size() - generic.size());
    if (!reason.empty() && after != std::string::npos &&
        cause.find_first_not_of("0123456789", after + 7) == cause.size() - generic.size() - 3) {
      cause = cause.substr(0, after) + ": " + reason;
    }
  }
  if (cause.size() >= 2 && std::isupper(static_cast<unsigned char>(cause[0])) &&
      std::islower(static_cast<unsigned char>(cause[1]))) {
    cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
  }
  return cause;
}

UrlHandle parseURL(const std::string& text) {
  UrlHandle url(curl::url());
  if (url && curl::url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) url.reset();
  return url;
}

std::string urlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl::url_get(url, part, &text, flags) != CURLUE_OK) return "";
  std::string value = text;
  curl::free(text);
  return value;
}

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The proxy for a request to location; "" for none, also when location is no URL (the request
// then fails on it with libcurl's own message).
std::string proxyForLocation(const ProxyEnvironment& proxies, const std::string& location) {
  UrlHandle url = parseURL(location);
  if (!url) return "";
  std::string port = urlPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return proxyFor(proxies, urlPart(url.get(), CURLUPART_SCHEME), urlPart(url.get(), CURLUPART_HOST),
                  std::atoi(port.c_str()));
}

// What one request's callbacks share with the code that drives it. Callbacks never throw: a
// failure is kept here, the callback stops the transfer, and the driver raises it afterwards.
struct Transfer {
  CURL* easy = nullptr;
  std::string destination;
  // Made once the headers of a 2xx reply are in, which is the final reply of the chain.
  std::optional<PartialFile> file;
  std::string fileFailure;
  std::optional<Clock::time_point> handshakeStart;
  bool requestSent = false;
  bool handshakeTimedOut = false;
};

bool isBlankLine(const char* line, size_t length) {
  return (length == 2 && line[0] == '\r' && line[1] == '\n') || (length == 1 && line[0] == '\n');
}

// Makes the file once the final reply's headers are in, which a 2xx status marks. Returns false
// when it cannot be made; the failure is kept for the driver.
bool startFileIfFinalReply(Transfer& transfer) noexcept {
  if (transfer.file) return true;
  long status = 0;
  curl::easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return true;
  try {
    transfer.file.emplace(transfer.destination);
  } catch (const std::exception& error) {
    transfer.fileFailure = error.what();
    return false;
  }
  return true;
}

size_t onHeaderLine(char* line, size_t size, size_t count, void* context) noexcept {
  auto* transfer = static_cast<Transfer*>(context);
  size_t length = size * count;
  // A blank line ends a header block. Interim replies (1xx), redirects and error replies carry
  // no body for us; a later blank line of the final reply ends its trailers.
  if (!isBlankLine(line, length)) return length;
  return startFileIfFinalReply(*transfer) ? length : 0;
}

size_t onBody(char* data, size_t size, size_t count, void* context) noexcept {
  auto* transfer = static_cast<Transfer*>(context);
  size_t length = size * count;
  if (!startFileIfFinalReply(*transfer)) return 0;
  // The body of a redirect or of an error reply is read and dropped.
  if (!transfer->file) return length;
  if (int error = transfer->file->write(data, length)) {
    try {
      transfer->fileFailure = systemOperationError("write", transfer->destination, error);
    } catch (const std::exception&) {
      transfer->fileFailure = "write " + transfer->destination;
    }
    return 0;
  }
  return length;
}

// Called as a TLS handshake starts: the byte stream to the server (TCP, and through a proxy the
// tunnel) is up. The TLS library's context is no concern of ours. A handshake can also start
// after a request was ready, when libcurl retries on a new connection because the reused one
// had died.
CURLcode onHandshakeStart(CURL*, void*, void* context) noexcept {
  auto* transfer = static_cast<Transfer*>(context);
  transfer->handshakeStart = Clock::now();
  transfer->requestSent = false;
  return CURLE_OK;
}

// Called once the connection, TLS included, is ready (new or reused), before the request goes.
int onRequestReady(void* context, char*, char*, int, int) noexcept {
  static_cast<Transfer*>(context)->requestSent = true;
  return CURL_PREREQFUNC_OK;
}

template <typename Value>
void setOption(CURL* easy, CURLoption option, Value value, const std::string& location) {
  CURLcode code = curl::easy_setopt(easy, option, value);
  if (code != CURLE_OK) fatal(requestError(location, curl::easy_strerror(code)));
}

// The settings that are the same for every hop.
void configure(Transfer& transfer, char* errorBuffer, const std::string& location) {
  CURL* easy = transfer.easy;
  setOption(easy, CURLOPT_ERRORBUFFER, errorBuffer, location);
  // A redirect must not lead to a local file or another protocol's server.
  setOption(easy, CURLOPT_PROTOCOLS_STR, "http,https", location);
  // Redirects are ours to follow (see downloadFile); libcurl would follow without limit and send
  // its Referer also from https to http.
  setOption(easy, CURLOPT_FOLLOWLOCATION, 0L, location);
  setOption(easy, CURLOPT_HTTPGET, 1L, location);
  setOption(easy, CURLOPT_ACCEPT_ENCODING, "gzip", location);
  setOption(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS), location);
  setOption(easy, CURLOPT_SSL_VERIFYPEER, 1L, location);
  setOption(easy, CURLOPT_SSL_VERIFYHOST, 2L, location);
  // libcurl's connect limit also covers the TLS handshake, which has its own limit in
  // performHop; a handshake that starts late in the 30 s is cut short by this one.
  setOption(easy, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs, location);
  // The proxy is chosen per hop; an empty no-proxy list keeps libcurl from reading the
  // environment's on its own.
  setOption(easy, CURLOPT_NOPROXY, "", location);
  setOption(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L, location);
  // A peer that vanishes without closing the connection is noticed instead of waited for
  // forever; a slow one is not cut off.
  setOption(easy, CURLOPT_TCP_KEEPALIVE, 1L, location);
  setOption(easy, CURLOPT_TCP_KEEPIDLE, 30L, location);
  setOption(easy, CURLOPT_TCP_KEEPINTVL, 30L, location);
  setOption(easy, CURLOPT_BUFFERSIZE, receiveBufferSize, location);
  setOption(easy, CURLOPT_HEADERFUNCTION, onHeaderLine, location);
  setOption(easy, CURLOPT_HEADERDATA, &transfer, location);
  setOption(easy, CURLOPT_WRITEFUNCTION, onBody, location);
  setOption(easy, CURLOPT_WRITEDATA, &transfer, location);
  setOption(easy, CURLOPT_SSL_CTX_FUNCTION, onHandshakeStart, location);
  setOption(easy, CURLOPT_SSL_CTX_DATA, &transfer, location);
  setOption(easy, CURLOPT_PREREQFUNCTION, onRequestReady, location);
  setOption(easy, CURLOPT_PREREQDATA, &transfer, location);
}

// Runs one request to its end through the multi interface, which lets us time the TLS handshake:
// libcurl has no limit of its own for it.
CURLcode performHop(CURLM* multi, Transfer& transfer, const std::string& location) {
  CURL* easy = transfer.easy;
  transfer.handshakeStart.reset();
  transfer.requestSent = false;
  if (CURLMcode code = curl::multi_add_handle(multi, easy); code != CURLM_OK) {
    fatal(requestError(location, curl::multi_strerror(code)));
  }
  ScopeExit removal([&] { curl::multi_remove_handle(multi, easy); });
  for (;;) {
    int running = 0;
    CURLMcode code = curl::multi_perform(multi, &running);
    if (code != CURLM_OK) fatal(requestError(location, curl::multi_strerror(code)));
    if (running == 0) break;
    int waitMs = 1000;
    if (transfer.handshakeStart && !transfer.requestSent) {
      auto left = handshakeLimit - (Clock::now() - *transfer.handshakeStart);
      if (left <= Clock::duration::zero()) {
        transfer.handshakeTimedOut = true;
        return CURLE_OPERATION_TIMEDOUT;
      }
      auto leftMs = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      if (leftMs < waitMs) waitMs = static_cast<int>(leftMs);
    }
    code = curl::multi_poll(multi, nullptr, 0, waitMs, nullptr);
    if (code != CURLM_OK) fatal(requestError(location, curl::multi_strerror(code)));
  }
  CURLcode result = CURLE_OK;
  int queued = 0;
  while (CURLMsg* message = curl::multi_info_read(multi, &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
  }
  return result;
}

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::string refererFor(const std::string& previous, const std::string& next) {
  UrlHandle previousURL = parseURL(previous);
  if (!previousURL) return "";
  UrlHandle nextURL = parseURL(next);
  std::string nextScheme = nextURL ? lowerCase(urlPart(nextURL.get(), CURLUPART_SCHEME)) : "";
  if (lowerCase(urlPart(previousURL.get(), CURLUPART_SCHEME)) == "https" && nextScheme == "http") {
    return "";
  }
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_FRAGMENT}) {
    curl::url_set(previousURL.get(), part, nullptr, 0);
  }
  return urlPart(previousURL.get(), CURLUPART_URL);
}

void downloadFile(const std::string& url, const std::string& destination) {
  if (std::string failure = curl::load(); !failure.empty()) fatal(requestError(url, failure));
  static const CURLcode globalInit = curl::global_init(CURL_GLOBAL_DEFAULT);
  if (globalInit != CURLE_OK) fatal(requestError(url, curl::easy_strerror(globalInit)));
  // Declared before the handles, which may still write an error text while they are cleaned up.
  char errorBuffer[CURL_ERROR_SIZE] = "";
  Transfer transfer;
  std::unique_ptr<CURLM, MultiCleanup> multi(curl::multi_init());
  std::unique_ptr<CURL, EasyCleanup> easy(curl::easy_init());
  if (!multi || !easy) fatal(requestError(url, curl::easy_strerror(CURLE_OUT_OF_MEMORY)));
  transfer.easy = easy.get();
  transfer.destination = destination;
  configure(transfer, errorBuffer, url);
  ProxyEnvironment proxies = readProxyEnvironment([](const char* name) { return ::getenv(name); });

  // One handle for the whole chain, so that a hop to the same server reuses the connection.
  std::string location = url;
  std::string referer;
  for (int redirects = 0;;) {
    std::string proxy = proxyForLocation(proxies, location);
    setOption(easy.get(), CURLOPT_URL, location.c_str(), location);
    setOption(easy.get(), CURLOPT_REFERER, referer.empty() ? nullptr : referer.c_str(), location);
    setOption(easy.get(), CURLOPT_PROXY, proxy.c_str(), location);
    errorBuffer[0] = '\0';
    CURLcode result = performHop(multi.get(), transfer, location);
    if (!transfer.fileFailure.empty()) fatal(transfer.fileFailure);
    if (transfer.handshakeTimedOut) fatal(requestError(location, handshakeTimeoutCause));
    if (result != CURLE_OK) {
      long systemError = 0;
      curl::easy_getinfo(easy.get(), CURLINFO_OS_ERRNO, &systemError);
      fatal(requestError(location, causeText(result, errorBuffer, systemError)));
    }

    long status = 0;
    curl::easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    char* redirectURL = nullptr;
    curl::easy_getinfo(easy.get(), CURLINFO_REDIRECT_URL, &redirectURL);
    if (isFollowedRedirect(status) && redirectURL != nullptr) {
      std::string next = redirectURL;
      if (++redirects == redirectLimit) {
        fatal(requestError(next, "stopped after " + std::to_string(redirectLimit) + " redirects"));
      }
      referer = refererFor(location, next);
      location = next;
      continue;
    }
    if (status < 200 || status > 299) {
      fatal(requestError(location, "unexpected HTTP status " + std::to_string(status)));
    }

    // libcurl already fails a body cut short of its declared length; this makes sure of it
    // before the file takes the image's place. The counts are of the body as sent, before the
    // gzip coding is undone.
    curl_off_t declared = -1;
    curl_off_t received = 0;
    curl::easy_getinfo(easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    curl::easy_getinfo(easy.get(), CURLINFO_SIZE_DOWNLOAD_T, &received);
    if (declared >= 0 && received != declared) {
      fatal(requestError(location, "reply body ended after " + std::to_string(received) + " of " +
                                       std::to_string(declared) + " bytes"));
    }
    // An empty body that no callback saw the end of the headers of still gets its file.
    if (!startFileIfFinalReply(transfer)) fatal(transfer.fileFailure);
    transfer.file->commit();
    return;
  }
}

}  // namespace kestrow
