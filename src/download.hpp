// The download of a base image: one GET of its URL into a file, redirects followed by our own
// rules, the body streamed to disk and put in place only once it is complete.
#pragma once

#include <curl/curl.h>

#include <string>

namespace kestrow {

// GETs url and stores the body of the final reply, gzip coding undone, at destination (mode 0666
// before the umask). Redirects (301, 302, 303, 307, 308) are followed as new GETs, at most nine;
// every hop after the first names the previous location as Referer unless it goes from https to
// plain http. The proxy comes from HTTPS_PROXY / HTTP_PROXY / NO_PROXY (each also in lower case,
// see download_proxy.hpp). Time limits: 30 s to connect, 10 s for the TLS handshake, none for
// the transfer.
//
// destination holds nothing new unless the whole body arrived: the body is written beside it
// under a temporary name and renamed onto it at the end (see partial_file.hpp). Raises:
//   Get "<location>": <cause>   a failed request, including a non-2xx final status
//                               ("unexpected HTTP status 404") and the tenth redirect in a row
//                               ("stopped after 10 redirects", with the Location it named)
//   open <destination>: <reason>, write <destination>: <reason>   the file could not be written
void downloadFile(const std::string& url, const std::string& destination);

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
