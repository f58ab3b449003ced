#include "download/image.hpp"
#include "download/request.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include <string>

namespace kestrow {
namespace {

TEST(RefererFor, PreviousLocationWithoutCredentialsAndFragmentNoneFromHttpsToHttp) {
  struct Row {
    std::string previous, next, expected;
  };
  const Row rows[] = {
      {"https://a.example/x", "https://b.example/y", "https://a.example/x"},
      {"https://a.example/x", "http://b.example/y", ""},
      {"HTTPS://a.example/x", "HTTP://b.example/y", ""},
      {"http://a.example/x", "https://b.example/y", "http://a.example/x"},
      {"http://a.example/x", "http://b.example/y", "http://a.example/x"},
      {"https://user:secret@a.example/x?q=1#part", "https://b.example/", "https://a.example/x?q=1"},
      {"https://a.example:8443/x", "https://a.example/y", "https://a.example:8443/x"},
      {"no url at all", "https://b.example/", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.previous + " -> " + row.next);
    EXPECT_EQ(refererFor(row.previous, row.next), row.expected);
  }
}

TEST(RequestFailureCause, ConnectionFailureNamesServerAndReasonOtherTextsStartInLowerCase) {
  struct Row {
    CURLcode code;
    std::string message;
    long systemError;
    std::string expected;
  };
  const Row rows[] = {
      {CURLE_COULDNT_CONNECT,
       "Failed to connect to cloud-images.ubuntu.com port 443 after 0 ms: Couldn't connect to "
       "server",
       ECONNREFUSED, "failed to connect to cloud-images.ubuntu.com port 443: connection refused"},
      {CURLE_COULDNT_CONNECT,
       "Failed to connect to proxy.kestrow.test port 3128 after 12 ms: Couldn't connect to server",
       ENETUNREACH, "failed to connect to proxy.kestrow.test port 3128: network is unreachable"},
      {CURLE_COULDNT_CONNECT,
       "Failed to connect to ::1 port 8443 after 0 ms: Couldn't connect to server", ECONNREFUSED,
       "failed to connect to ::1 port 8443: connection refused"},
      {CURLE_OPERATION_TIMEDOUT,
       "Failed to connect to a.example port 443 after 30001 ms: Timeout was reached", ETIMEDOUT,
       "failed to connect to a.example port 443: timed out after 30 s"},
      // Without a reason libcurl's text stays whole.
      {CURLE_COULDNT_CONNECT,
       "Failed to connect to a.example port 443 after 5 ms: Couldn't connect to server", 0,
       "failed to connect to a.example port 443 after 5 ms: Couldn't connect to server"},
      {CURLE_SSL_CACERT, "SSL certificate problem: unable to get local issuer certificate", 0,
       "SSL certificate problem: unable to get local issuer certificate"},
      {CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: a.example", 0,
       "could not resolve host: a.example"},
      {CURLE_OPERATION_TIMEDOUT, "Operation timed out after 300 milliseconds with 0 bytes received",
       0, "operation timed out after 300 milliseconds with 0 bytes received"},
      {CURLE_RECV_ERROR, "Recv failure: Connection reset by peer\n", ECONNRESET,
       "recv failure: Connection reset by peer"},
      // A name with a capital inside, as OpenSSL's own words start, keeps its case.
      {CURLE_RECV_ERROR,
       "OpenSSL SSL_read: OpenSSL/3.5.10: error:0A000126:SSL routines::unexpected eof while "
       "reading, errno 0",
       0,
       "OpenSSL SSL_read: OpenSSL/3.5.10: error:0A000126:SSL routines::unexpected eof while "
       "reading, errno 0"},
      {CURLE_SSL_CONNECT_ERROR, "TLS connect error: error:0A000410:SSL routines::ssl/tls alert", 0,
       "TLS connect error: error:0A000410:SSL routines::ssl/tls alert"},
      {CURLE_UNSUPPORTED_PROTOCOL, "Protocol \"file\" disabled", 0, "protocol \"file\" disabled"},
      {CURLE_GOT_NOTHING, "A", 0, "A"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    EXPECT_EQ(requestFailureCause(row.code, row.message, row.systemError), row.expected);
  }
}

TEST(IsRangeFrom, OnlyTheRestOfTheKeptBodyContinuesIt) {
  struct Row {
    std::string contentRange;
    bool expected;
  };
  const Row rows[] = {
      {"bytes 4-9/10", true},   {"bytes 3-9/10", false},  {"bytes 4-8/10", false},
      {"bytes 4-9/11", false},  {"bytes 4-9/*", false},   {"bytes */10", false},
      {"bits 4-9/10", false},   {"bytes 4-9/10 ", false}, {"", false},
      {"bytes -4-9/10", false}, {"bytes 4-/10", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.contentRange);
    EXPECT_EQ(isRangeFrom(row.contentRange, 4, 10), row.expected);
  }
}

}  // namespace
}  // namespace kestrow
