// Downloading one HTTP(S) location into a file: one GET, its redirects followed by our own rules,
// the body streamed to disk and put in place only once it is complete.
#pragma once

#include <string>

namespace kestrow {

// GETs url and stores the body of the final reply, gzip coding undone, at destination (mode 0666
// before the umask). Redirects (301, 302, 303, 307, 308) are followed as new GETs, at most nine;
// every hop after the first names the previous location as Referer unless it goes from https to
// plain http. The proxy comes from HTTPS_PROXY / HTTP_PROXY / NO_PROXY (each also in lower case).
// Time limits: 30 s to connect, 10 s for the TLS handshake, none for the transfer.
//
// destination holds nothing new unless the whole body arrived: the body is written beside it
// under a temporary name and renamed onto it at the end; the temporary file is removed on
// failure and on SIGHUP, SIGINT and SIGTERM. Raises:
//   Get "<location>": <cause>   a failed request, including a non-2xx final status
//                               ("unexpected HTTP status 404") and the tenth redirect in a row
//                               ("stopped after 10 redirects", with the Location it named)
//   open <destination>: <reason>, write <destination>: <reason>   the file could not be written
void downloadFile(const std::string& url, const std::string& destination);

// The Referer of a redirected request to next that comes from previous: previous without user
// name, password and fragment, or "" (none) from https to http or when previous is no URL.
std::string refererFor(const std::string& previous, const std::string& next);

}  // namespace kestrow
