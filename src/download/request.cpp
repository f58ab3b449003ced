#include "download/request.hpp"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "download/curl.hpp"
#include "download/proxy.hpp"
#include "util/error.hpp"
#include "util/guards.hpp"
#include "util/text.hpp"

namespace kestrow {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long connectTimeoutMs = 30'000;  // name resolution included
constexpr std::chrono::seconds handshakeLimit(10);
// The tenth redirect reply in a row ends the chain; the nine before it are followed.
constexpr int redirectLimit = 10;
// libcurl hands over at most this much body per write call: large enough to keep the number of
// writes of a gigabyte image small, small enough to leave memory use flat.
constexpr long receiveBufferSize = 128 * 1024;

struct EasyCleanup {
  void operator()(CURL* easy) const { curl::easy_cleanup(easy); }
};
struct UrlCleanup {
  void operator()(CURLU* url) const { curl::url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlCleanup>;

std::string requestError(const std::string& location, const std::string& cause) {
  return "Get \"" + location + "\": " + cause;
}

template <CURLoption option, typename Value>
void setOption(CURL* easy, Value value, const std::string& location) {
  CURLcode code = curl::setOption<option>(easy, value);
  if (code != CURLE_OK) fatal(requestError(location, curl::easy_strerror(code)));
}

UrlHandle parseURL(const std::string& text) {
  UrlHandle url(curl::url());
  if (url && curl::url_set(url.get(), CURLUPART_URL, text.c_str(), 0u) != CURLUE_OK) url.reset();
  return url;
}

std::string urlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl::url_get(url, part, &text, 0u) != CURLUE_OK) return "";
  std::string value = text;
  curl::free(text);
  return value;
}

// "" when location is no URL: the request then fails on it with libcurl's own message.
std::string schemeOf(const std::string& location) {
  UrlHandle url = parseURL(location);
  return url ? urlPart(url.get(), CURLUPART_SCHEME) : "";
}

// Whether text starts with a word whose only capital is its first letter ("Could", "Recv"), which
// then reads as well in lower case. An acronym or a name with a capital inside ("SSL", "TLS",
// "OpenSSL") keeps its case.
bool startsWithCapitalisedWord(const std::string& text) {
  if (text.size() < 2 || !std::isupper(static_cast<unsigned char>(text[0]))) return false;
  size_t end = 1;
  while (end < text.size() && std::isalnum(static_cast<unsigned char>(text[end]))) {
    if (!std::islower(static_cast<unsigned char>(text[end]))) return false;
    ++end;
  }
  return end > 1;
}

// The server that a failed connection was for, the proxy or the location's host, as libcurl's
// message names it: "Failed to connect to <host> port <port> after <n> ms: ...". As libcurl
// applies the no-proxy list, only it knows which of the two it was, and only this message says
// (CURLINFO_PRIMARY_IP and CURLINFO_PRIMARY_PORT stay empty after a failed connection).
struct ConnectTarget {
  std::string_view host;
  std::string_view port;
};

std::optional<ConnectTarget> connectTargetOf(std::string_view message) {
  constexpr std::string_view lead = "Failed to connect to ";
  constexpr std::string_view portWord = " port ";
  constexpr std::string_view timingWord = " after ";
  if (!message.starts_with(lead)) return std::nullopt;
  message.remove_prefix(lead.size());
  size_t portAt = message.find(portWord);
  if (portAt == std::string_view::npos) return std::nullopt;
  ConnectTarget target{message.substr(0, portAt), {}};
  message.remove_prefix(portAt + portWord.size());
  size_t portEnd = message.find_first_not_of("0123456789");
  if (portEnd == 0 || portEnd == std::string_view::npos) return std::nullopt;
  target.port = message.substr(0, portEnd);
  if (!message.substr(portEnd).starts_with(timingWord)) return std::nullopt;
  return target;
}

// What one request's callbacks share with the code that drives it. Callbacks never throw: a
// failure is kept here, the callback stops the transfer, and the driver raises it afterwards.
struct Transfer {
  CURL* easy = nullptr;
  ReplyReceiver* receiver = nullptr;
  std::string location;  // of the request under way
  // The header block being read; a new status line starts the next reply's.
  ReplyHeaders headers;
  // Set once the headers of a 2xx reply are in, which is the final reply of the chain.
  bool began = false;
  std::string receiverFailure;
  std::optional<Clock::time_point> handshakeStart;
  bool requestSent = false;
  bool handshakeTimedOut = false;
};

bool isSuccess(long status) { return status >= 200 && status <= 299; }

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isBlankLine(std::string_view line) { return withoutLineEnd(line).empty(); }

std::string_view trimmed(std::string_view text) {
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

void recordHeader(ReplyHeaders& headers, std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string name = lowerCase(std::string(trimmed(line.substr(0, colon))));
  std::string value(trimmed(line.substr(colon + 1)));
  if (name == "etag") {
    headers.etag = value;
  } else if (name == "last-modified") {
    headers.lastModified = value;
  } else if (name == "content-range") {
    headers.contentRange = value;
  } else if (name == "content-encoding") {
    headers.contentEncoding = value;
  }
}

size_t onHeaderLine(char* data, size_t size, size_t count, void* context) noexcept {
  auto* transfer = static_cast<Transfer*>(context);
  size_t length = size * count;
  std::string_view line(data, length);
  // Trailers after a final reply's body are no concern of ours.
  if (transfer->began) return length;
  if (line.starts_with("HTTP/")) {
    transfer->headers = ReplyHeaders{};
    return length;
  }
  if (!isBlankLine(line)) {
    try {
      recordHeader(transfer->headers, line);
    } catch (const std::exception&) {
      transfer->receiverFailure = "out of memory";
      return 0;
    }
    return length;
  }
  // A blank line ends a header block. Interim replies (1xx), redirects and error replies carry
  // no body for us; the receiver is given the 2xx reply, its body's only home.
  ReplyHeaders& headers = transfer->headers;
  headers.status = curl::getInfo<CURLINFO_RESPONSE_CODE>(transfer->easy, 0L);
  if (!isSuccess(headers.status)) return length;
  headers.contentLength = curl::getInfo<CURLINFO_CONTENT_LENGTH_DOWNLOAD_T>(transfer->easy, -1L);
  transfer->began = true;
  transfer->receiverFailure = transfer->receiver->begin(transfer->location, headers);
  return transfer->receiverFailure.empty() ? length : 0;
}

size_t onBody(char* data, size_t size, size_t count, void* context) noexcept {
  auto* transfer = static_cast<Transfer*>(context);
  size_t length = size * count;
  // The body of a redirect or of an error reply is read and dropped.
  if (!transfer->began) return length;
  transfer->receiverFailure = transfer->receiver->receive(data, length);
  return transfer->receiverFailure.empty() ? length : 0;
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

void startLibcurl(const std::string& url) {
  if (std::string failure = curl::load(); !failure.empty()) fatal(requestError(url, failure));
  static const CURLcode globalInit = curl::global_init(CURL_GLOBAL_DEFAULT);
  if (globalInit != CURLE_OK) fatal(requestError(url, curl::easy_strerror(globalInit)));
}

struct SlistCleanup {
  void operator()(curl_slist* list) const { curl::slist_free_all(list); }
};

// The chain of requests of one GET: one easy handle for all its hops, run by the multi handle of
// the download's connections, which lets us time the TLS handshake and keeps the connections for
// the next hop and the next GET.
class Request {
 public:
  Request(CURLM* multi, const std::string& url, ReplyReceiver& receiver,
          const RequestOptions& options);

  // Sends one GET of location and reads its reply to the end. Returns "" or the failure of the
  // request or of the receiver.
  std::string perform(const std::string& location, const std::string& referer);

  CURL* easy() const { return easy_.get(); }
  Transfer& transfer() { return transfer_; }

 private:
  void configure(const std::string& url, const RequestOptions& options);
  CURLcode run(const std::string& location);

  // Declared before the handles, which may still write an error text while they are cleaned up.
  char errorBuffer_[CURL_ERROR_SIZE] = "";
  Transfer transfer_;
  ProxyEnvironment proxies_;
  std::unique_ptr<curl_slist, SlistCleanup> headers_;
  CURLM* multi_;
  std::unique_ptr<CURL, EasyCleanup> easy_;
};

Request::Request(CURLM* multi, const std::string& url, ReplyReceiver& receiver,
                 const RequestOptions& options)
    : proxies_(readProxyEnvironment([](const char* name) { return ::getenv(name); })),
      multi_(multi),
      easy_(curl::easy_init()) {
  if (!easy_) fatal(requestError(url, curl::easy_strerror(CURLE_OUT_OF_MEMORY)));
  transfer_.easy = easy_.get();
  transfer_.receiver = &receiver;
  configure(url, options);
}

// The settings that are the same for every hop.
void Request::configure(const std::string& url, const RequestOptions& options) {
  CURL* easy = easy_.get();
  setOption<CURLOPT_ERRORBUFFER>(easy, errorBuffer_, url);
  // A redirect must not lead to a local file or another protocol's server.
  setOption<CURLOPT_PROTOCOLS_STR>(easy, "http,https", url);
  // Redirects are ours to follow (see get); libcurl would follow without limit and send its
  // Referer also from https to http.
  setOption<CURLOPT_FOLLOWLOCATION>(easy, 0L, url);
  setOption<CURLOPT_HTTPGET>(easy, 1L, url);
  // Also where the header is taken out (a resumed range must come as stored), a reply that is
  // gzip-coded all the same is decoded.
  setOption<CURLOPT_ACCEPT_ENCODING>(easy, "gzip", url);
  for (const std::string& line : options.headers) {
    curl_slist* list = curl::slist_append(headers_.get(), line.c_str());
    if (list == nullptr) fatal(requestError(url, curl::easy_strerror(CURLE_OUT_OF_MEMORY)));
    // The head of a list stays its head; the first append makes one.
    if (!headers_) headers_.reset(list);
  }
  setOption<CURLOPT_HTTPHEADER>(easy, headers_.get(), url);
  setOption<CURLOPT_HTTP_VERSION>(easy, static_cast<long>(CURL_HTTP_VERSION_2TLS), url);
  setOption<CURLOPT_SSL_VERIFYPEER>(easy, 1L, url);
  setOption<CURLOPT_SSL_VERIFYHOST>(easy, 2L, url);
  // libcurl's connect limit also covers the TLS handshake, which has its own limit in run(); a
  // handshake that starts late in the 30 s is cut short by this one.
  setOption<CURLOPT_CONNECTTIMEOUT_MS>(easy, connectTimeoutMs, url);
  // The proxy is set for each hop (see perform); a list of our own, even an empty one, keeps
  // libcurl from reading the environment's.
  std::string noProxy = noProxyForLibcurl(proxies_.noProxy);
  setOption<CURLOPT_NOPROXY>(easy, noProxy.c_str(), url);
  setOption<CURLOPT_SUPPRESS_CONNECT_HEADERS>(easy, 1L, url);
  // A peer that vanishes without closing the connection is noticed instead of waited for
  // forever; a slow one is not cut off.
  setOption<CURLOPT_TCP_KEEPALIVE>(easy, 1L, url);
  setOption<CURLOPT_TCP_KEEPIDLE>(easy, 30L, url);
  setOption<CURLOPT_TCP_KEEPINTVL>(easy, 30L, url);
  setOption<CURLOPT_BUFFERSIZE>(easy, receiveBufferSize, url);
  setOption<CURLOPT_HEADERFUNCTION>(easy, onHeaderLine, url);
  setOption<CURLOPT_HEADERDATA>(easy, &transfer_, url);
  setOption<CURLOPT_WRITEFUNCTION>(easy, onBody, url);
  setOption<CURLOPT_WRITEDATA>(easy, &transfer_, url);
  setOption<CURLOPT_SSL_CTX_FUNCTION>(easy, onHandshakeStart, url);
  setOption<CURLOPT_SSL_CTX_DATA>(easy, &transfer_, url);
  setOption<CURLOPT_PREREQFUNCTION>(easy, onRequestReady, url);
  setOption<CURLOPT_PREREQDATA>(easy, &transfer_, url);
}

std::string Request::perform(const std::string& location, const std::string& referer) {
  CURL* easy = easy_.get();
  // The proxy of a hop's scheme, as the scheme may change with a redirect; "" for none.
  std::string proxy = proxyFor(proxies_, schemeOf(location));
  setOption<CURLOPT_URL>(easy, location.c_str(), location);
  setOption<CURLOPT_REFERER>(easy, referer.empty() ? nullptr : referer.c_str(), location);
  setOption<CURLOPT_PROXY>(easy, proxy.c_str(), location);
  transfer_.location = location;
  errorBuffer_[0] = '\0';
  CURLcode result = run(location);
  if (!transfer_.receiverFailure.empty()) return transfer_.receiverFailure;
  if (transfer_.handshakeTimedOut) {
    return requestError(
        location, "TLS handshake timed out after " + std::to_string(handshakeLimit.count()) + " s");
  }
  if (result != CURLE_OK) {
    std::string message = errorBuffer_[0] != '\0' ? errorBuffer_ : curl::easy_strerror(result);
    long systemError = curl::getInfo<CURLINFO_OS_ERRNO>(easy, 0L);
    return requestError(location, requestFailureCause(result, message, systemError));
  }
  return "";
}

// Runs one request to its end; returns libcurl's result, or a time-out of the TLS handshake,
// for which libcurl has no limit of its own.
CURLcode Request::run(const std::string& location) {
  CURLM* multi = multi_;
  CURL* easy = easy_.get();
  transfer_.handshakeStart.reset();
  transfer_.requestSent = false;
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
    if (transfer_.handshakeStart && !transfer_.requestSent) {
      auto left = handshakeLimit - (Clock::now() - *transfer_.handshakeStart);
      if (left <= Clock::duration::zero()) {
        transfer_.handshakeTimedOut = true;
        return CURLE_OPERATION_TIMEDOUT;
      }
      auto leftMs = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      if (leftMs < waitMs) waitMs = static_cast<int>(leftMs);
    }
    code = curl::multi_poll(multi, nullptr, 0u, waitMs, nullptr);
    if (code != CURLM_OK) fatal(requestError(location, curl::multi_strerror(code)));
  }
  CURLcode result = CURLE_OK;
  int queued = 0;
  while (CURLMsg* message = curl::multi_info_read(multi, &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
  }
  return result;
}

// Where the reply that the request just read sends us on, if it is a redirect that we follow.
std::optional<std::string> redirectTarget(CURL* easy) {
  long status = curl::getInfo<CURLINFO_RESPONSE_CODE>(easy, 0L);
  const char* target = curl::getInfo<CURLINFO_REDIRECT_URL>(easy, nullptr);
  if (!isFollowedRedirect(status) || target == nullptr) return std::nullopt;
  return target;
}

// Sends the GETs of the chain that starts at url, up to the reply that is no followed redirect;
// sets the outcome's location to that of the final reply, or its failure.
void followRedirects(Request& request, const std::string& url, GetOutcome& outcome) {
  std::string location = url;
  std::string referer;
  for (int redirects = 0;;) {
    outcome.location = location;
    outcome.failure = request.perform(location, referer);
    if (!outcome.failure.empty()) return;
    std::optional<std::string> next = redirectTarget(request.easy());
    if (!next) return;
    if (++redirects == redirectLimit) {
      outcome.location = *next;
      outcome.failure =
          requestError(*next, "stopped after " + std::to_string(redirectLimit) + " redirects");
      return;
    }
    referer = refererFor(location, *next);
    location = *next;
  }
}

// A 2xx body shorter or longer than the length the reply declared. libcurl already fails a body
// cut short of its declared length; this makes sure of it before the body is taken. The counts
// are of the body as sent, before the gzip coding is undone.
std::string lengthFailure(Request& request, const std::string& location) {
  curl_off_t declared = curl::getInfo<CURLINFO_CONTENT_LENGTH_DOWNLOAD_T>(request.easy(), -1L);
  curl_off_t received = curl::getInfo<CURLINFO_SIZE_DOWNLOAD_T>(request.easy(), 0L);
  if (declared < 0 || received == declared) return "";
  return requestError(location, "reply body ended after " + std::to_string(received) + " of " +
                                    std::to_string(declared) + " bytes");
}

// Keeps a text body in memory, up to a bound.
class TextReceiver final : public ReplyReceiver {
 public:
  TextReceiver(std::string& text, size_t maxBytes) : text_(text), maxBytes_(maxBytes) {}

  std::string begin(const std::string& location, const ReplyHeaders&) noexcept override {
    location_ = location;
    return "";
  }
  std::string receive(const char* data, size_t size) noexcept override {
    try {
      if (size > maxBytes_ - text_.size()) {
        return requestError(location_, "reply longer than " + std::to_string(maxBytes_) + " bytes");
      }
      text_.append(data, size);
    } catch (const std::exception&) {
      return "out of memory";
    }
    return "";
  }

 private:
  std::string& text_;
  size_t maxBytes_;
  std::string location_;
};

}  // namespace

std::string refererFor(const std::string& previous, const std::string& next) {
  UrlHandle previousURL = parseURL(previous);
  if (!previousURL) return "";
  if (lowerCase(urlPart(previousURL.get(), CURLUPART_SCHEME)) == "https" &&
      lowerCase(schemeOf(next)) == "http") {
    return "";
  }
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_FRAGMENT}) {
    curl::url_set(previousURL.get(), part, nullptr, 0u);
  }
  return urlPart(previousURL.get(), CURLUPART_URL);
}

std::string requestFailureCause(CURLcode code, const std::string& message, long systemError) {
  std::string cause(withoutLineEnd(message));
  std::string reason;
  if (code == CURLE_COULDNT_CONNECT && systemError > 0) {
    reason = systemErrorText(static_cast<int>(systemError));
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    reason = "timed out after " + std::to_string(connectTimeoutMs / 1000) + " s";
  }
  if (std::optional<ConnectTarget> target = connectTargetOf(cause); target && !reason.empty()) {
    return "failed to connect to " + std::string(target->host) + " port " +
           std::string(target->port) + ": " + reason;
  }
  // A word starts in lower case; an acronym ("SSL certificate problem") or a name with a capital
  // inside ("OpenSSL SSL_read: ...") keeps its case.
  return startsWithCapitalisedWord(cause) ? lowerCaseFirstLetter(cause) : cause;
}

std::string unexpectedStatus(const std::string& location, long status) {
  return requestError(location, "unexpected HTTP status " + std::to_string(status));
}

Connections::Connections() = default;
Connections::~Connections() = default;

void Connections::MultiCleanup::operator()(CURLM* multi) const { curl::multi_cleanup(multi); }

CURLM* Connections::multi(const std::string& url) {
  if (multi_) return multi_.get();
  startLibcurl(url);
  multi_.reset(curl::multi_init());
  if (!multi_) fatal(requestError(url, curl::easy_strerror(CURLE_OUT_OF_MEMORY)));
  return multi_.get();
}

GetOutcome get(Connections& connections, const std::string& url, ReplyReceiver& receiver,
               const RequestOptions& options) {
  Request request(connections.multi(url), url, receiver, options);
  GetOutcome outcome;
  followRedirects(request, url, outcome);
  outcome.began = request.transfer().began;
  outcome.headers = request.transfer().headers;
  if (!request.transfer().receiverFailure.empty()) {
    outcome.receiverFailure = std::exchange(outcome.failure, "");
  } else if (outcome.failure.empty() && outcome.began) {
    outcome.failure = lengthFailure(request, outcome.location);
  }
  return outcome;
}

std::string fetchText(Connections& connections, const std::string& url, size_t maxBytes) {
  std::string text;
  TextReceiver receiver(text, maxBytes);
  GetOutcome outcome = get(connections, url, receiver);
  if (!outcome.receiverFailure.empty()) fatal(outcome.receiverFailure);
  if (!outcome.failure.empty()) fatal(outcome.failure);
  if (!isSuccess(outcome.headers.status)) {
    fatal(unexpectedStatus(outcome.location, outcome.headers.status));
  }
  return text;
}

}  // namespace kestrow
