// One GET with our own redirect rules: the request every file of a download is fetched with, the
// image and its checksum files alike. The reply's body goes to a receiver as it arrives.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace kestrow {

// What the download needs to know of a final reply's header block.
struct ReplyHeaders {
  long status = 0;
  long long contentLength = -1;  // -1 when the reply declares none
  std::string etag;
  std::string lastModified;
  std::string contentRange;
  std::string contentEncoding;
};

// Where the body of a request's final reply goes. Neither call may throw: each returns "" or the
// text of a failure, which ends the transfer and is handed back once it has ended.
class ReplyReceiver {
 public:
  // The headers of the final reply, a 2xx one from location, are in; none of its body has come.
  virtual std::string begin(const std::string& location, const ReplyHeaders& headers) noexcept = 0;
  virtual std::string receive(const char* data, size_t size) noexcept = 0;

 protected:
  ~ReplyReceiver() = default;
};

struct RequestOptions {
  // Further header lines ("Range: bytes=5-"); "Accept-Encoding:" takes that header out.
  std::vector<std::string> headers;
};

struct GetOutcome {
  // "" or the request's failure: Get "<location>": <cause>, for a failed connection, TLS or
  // transfer, the tenth redirect in a row, or a 2xx body shorter or longer than it declared.
  std::string failure;
  std::string location;         // of the final reply (of the failed request on failure)
  ReplyHeaders headers;         // of the final reply
  bool began = false;           // whether the receiver was given a reply
  std::string receiverFailure;  // "" or what the receiver returned to end the transfer
};

// The connections that the requests of one download share: a request to a server (or through a
// proxy) that an earlier one reached goes over the connection that one left open, with no new
// TCP or TLS handshake and no new tunnel. They close when the object ends.
class Connections {
 public:
  Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;
  ~Connections();

  // libcurl's multi handle, which keeps the connection cache; made on the first request.
  CURLM* multi(const std::string& url);

 private:
  struct MultiCleanup {
    void operator()(CURLM* multi) const;
  };
  std::unique_ptr<CURLM, MultiCleanup> multi_;
};

// GETs url, following redirects (301, 302, 303, 307, 308) as new GETs, at most nine; every hop
// after the first names the previous location as Referer unless it goes from https to plain
// http. Offers gzip, and a gzip-coded body reaches the receiver decoded. The proxy comes from
// HTTPS_PROXY / HTTP_PROXY / NO_PROXY (each also in lower case, see download/proxy.hpp). Time
// limits: 30 s to connect, 10 s for the TLS handshake, none for the transfer. Any status but a
// 2xx one is returned, not raised, and its body dropped; so are the failures of the request and
// of the receiver. Raises "Get ...: <cause>" when libcurl cannot be loaded or set up.
GetOutcome get(Connections& connections, const std::string& url, ReplyReceiver& receiver,
               const RequestOptions& options = {});

// The body of url's final reply, which must be 2xx and at most maxBytes long; raises the
// request's failure, Get "<location>": unexpected HTTP status <code>, or Get "<location>": reply
// longer than <maxBytes> bytes.
std::string fetchText(Connections& connections, const std::string& url, size_t maxBytes);

// The Get error of a reply whose status is not 2xx.
std::string unexpectedStatus(const std::string& location, long status);

// The Referer of a redirected request to next that comes from previous: previous without user
// name, password and fragment, or "" (none) from https to http or when previous is no URL.
std::string refererFor(const std::string& previous, const std::string& next);

// The cause of a failed request, from libcurl's result code, its message and the system's error
// number of the failure. A failed connection reads "failed to connect to <host> port <port>:
// <reason>", the reason the system's text or "timed out after 30 s". Any other message is
// libcurl's, starting in lower case like the system's unless it starts with an acronym ("SSL
// certificate problem: ...").
std::string requestFailureCause(CURLcode code, const std::string& message, long systemError);

}  // namespace kestrow
