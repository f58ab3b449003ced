// The download of an image in-process, against a plain HTTP server on loopback, with digest
// sources that test bytes can satisfy: a pin of our own and a list of sums signed by a test key,
// checked by the real gpgv. The black-box tests cannot reach these paths, as the built-in pins
// and the built-in key never vouch for test bytes.
#include "download/image.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "temp_root_fixture.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/process.hpp"

namespace kestrow {
namespace {

const std::string fixtures = KESTROW_FIXTURES_DIR;
const std::string testKeyFingerprint = "102137BB47866ECC70115A0F3F6F698C5E3AD548";
const std::string imageName = "noble-server-cloudimg-amd64.img";
const std::string abcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// HTTP/1.1 on 127.0.0.1, one request per connection. The n-th request of a path gets the n-th of
// its bodies (the last one again once they run out); a path without bodies gets 404.
using Routes = std::map<std::string, std::vector<std::string>>;

// One thread answers connections in turn until the destructor stops it, while the test thread
// builds URLs from port_ and reads the log of requests. The log is shared and needs mutex_; port_
// is set before the thread starts and doesn't change afterwards.
class TestServer {
 public:
  explicit TestServer(Routes routes) : routes_(std::move(routes)) {
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    // The port in address is still 0, so bind takes any free one and getsockname writes the chosen
    // number back. Test runs side by side therefore don't compete for a port.
    if (::bind(listener_.get(), generic, length) != 0 || ::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), generic, &length) != 0) {
      ADD_FAILURE() << "no listening socket";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The thread must have ended before the members it uses are destroyed. It isn't joinable when
  // the constructor gave up without a listening socket.
  ~TestServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Returns a copy made under the lock, so a test can compare it while the thread goes on serving.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd ready{listener_.get(), POLLIN, 0};
      // The wait ends after 50 ms without a connection, so the loop looks at stop_ again; a plain
      // blocking accept would keep the destructor waiting in join.
      if (::poll(&ready, 1, 50) != 1) continue;
      UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) continue;
      std::string request;
      char buffer[4096];
      // A read may bring only part of the request, so the pieces are joined until the blank line
      // that ends the headers. End of input or an error leaves the loop with what has come so far.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t count = ::read(connection.get(), buffer, sizeof buffer);
        if (count <= 0) break;
        request.append(buffer, static_cast<size_t>(count));
      }
      // The path lies between the first two spaces: in "GET /a HTTP/1.1" it starts at 4 and the
      // next space is at 6, which gives two characters. Without any space, npos + 1 wraps to 0 and
      // the whole text counts as the path.
      size_t pathStart = request.find(' ') + 1;
      std::string path = request.substr(pathStart, request.find(' ', pathStart) - pathStart);
      std::string reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      {
        std::lock_guard<std::mutex> guard(mutex_);
        // Counted before this request is logged, so the first one sees 0. With two bodies the
        // third request sees 2, which min lowers to index 1, the last body.
        long seen = std::count(requests_.begin(), requests_.end(), path);
        requests_.push_back(path);
        auto route = routes_.find(path);
        if (route != routes_.end() && !route->second.empty()) {
          const std::vector<std::string>& bodies = route->second;
          const std::string& body =
              bodies[std::min<size_t>(static_cast<size_t>(seen), bodies.size() - 1)];
          reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n\r\n" + body;
        }
      }
      std::ignore = writeAll(connection.get(), reply);
    }
  }

  Routes routes_;
  UniqueFd listener_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_ = false;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// The download takes its proxy from the environment; these requests must reach the server on
// loopback directly, whatever proxy the machine that runs the tests has set.
constexpr const char* proxyVariables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                          "http_proxy",  "NO_PROXY",    "no_proxy"};

class DownloadImageTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    for (const char* name : proxyVariables) {
      // The value is copied into the map before unsetenv, which may invalidate the pointer from
      // getenv. A variable that was not set gets no entry, so TearDown leaves it unset.
      if (const char* value = ::getenv(name)) savedProxies_[name] = value;
      ::unsetenv(name);
    }
    cachePath_ = root_ + "/ubuntu-24.04.qcow2";
    keyring_ = readFile(fixtures + "/test-key-1.gpg");
  }
  DigestSource signedByTestKey() const {
    return signedSumsBesideImage(DigestAlgorithm::sha256, keyring_, testKeyFingerprint, "test key");
  }
  // A detached armoured signature of text by test key 1, made with gpg in a scratch home.
  std::string signedByTestKey1(const std::string& text) const {
    // A gpg home of its own keeps the test's secret key out of the keyring of whoever runs the
    // tests.
    ScratchDir home(root_, "gnupg");
    writeFile(root_ + "/text", text, 0600);
    std::vector<std::string> common = {"--homedir", home.path(), "--batch", "--quiet"};
    std::vector<std::string> import = common;
    import.insert(import.end(), {"--import", fixtures + "/test-key-1.secret.asc"});
    std::vector<std::string> sign = common;
    // The trailing ! makes gpg sign with exactly the key named, rather than with one it picks
    // itself.
    sign.insert(sign.end(), {"--armor", "--detach-sign", "--local-user",
                             "1098206688DBDD6EFBD7972E78699C94DAA29869!", "-o", root_ + "/text.gpg",
                             root_ + "/text"});
    bool signedText = runCapturing("gpg", import).succeeded && runCapturing("gpg", sign).succeeded;
    // The agent that gpg started for the secret key lives on until told.
    std::ignore = runCapturing("gpgconf", {"--homedir", home.path(), "--kill", "gpg-agent"});
    // Empty when gpg could not import the key or sign, which the caller takes as a reason to skip.
    return signedText ? readFile(root_ + "/text.gpg") : "";
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names = listDirectory(root_);
    std::sort(names.begin(), names.end());
    return names;
  }
  void TearDown() override {
    for (const auto& [name, value] : savedProxies_) ::setenv(name.c_str(), value.c_str(), 1);
    TempRootTest::TearDown();
  }
  std::string cachePath_;
  std::string keyring_;
  std::map<std::string, std::string> savedProxies_;
};

// abcDigest is the SHA-256 of the body "abc", so the pin holds. The entries show that no working
// file stays beside the image.
TEST_F(DownloadImageTest, PinnedDigestOfTheBodyPutsItInTheCache) {
  TestServer server(Routes{{"/images/" + imageName, {"abc"}}});
  int announced = 0;
  ensureDownloaded(server.url("/images/" + imageName),
                   pinnedDigest(DigestAlgorithm::sha256, abcDigest), cachePath_,
                   [&announced] { ++announced; });
  EXPECT_EQ(announced, 1);
  EXPECT_EQ(readFile(cachePath_), "abc");
  EXPECT_EQ(entries(), std::vector<std::string>{"ubuntu-24.04.qcow2"});
}

TEST_F(DownloadImageTest, ListSignedByTheTrustedKeyVouchesForTheBody) {
  TestServer server(Routes{{"/current/SHA256SUMS", {readFile(fixtures + "/SHA256SUMS")}},
                           {"/current/SHA256SUMS.gpg", {readFile(fixtures + "/SHA256SUMS.gpg")}},
                           {"/current/" + imageName, {"abc"}}});
  ensureDownloaded(server.url("/current/" + imageName), signedByTestKey(), cachePath_, [] {});
  EXPECT_EQ(readFile(cachePath_), "abc");
  EXPECT_EQ(server.requests(),
            (std::vector<std::string>{"/current/SHA256SUMS", "/current/SHA256SUMS.gpg",
                                      "/current/" + imageName}));
}

// The server gives the old list first and the new one on the second request. The body "abc" fails
// against the row of zeros, so list and signature are fetched again, and the new list accepts it.
// The image appears once among the requests: the body already received is checked again, not
// downloaded anew.
TEST_F(DownloadImageTest, BuildThatRolledBetweenListAndImageIsCheckedAgainstTheNewList) {
  // The list of the build before: another digest for the image's name.
  std::string oldSums =
      "0000000000000000000000000000000000000000000000000000000000000000 *" + imageName + "\n";
  // The old list needs a valid signature, or the test would stop at the signature instead of
  // reaching the digest mismatch.
  std::string oldSignature = signedByTestKey1(oldSums);
  if (oldSignature.empty()) GTEST_SKIP() << "gpg cannot sign with the test key here";
  TestServer server(
      Routes{{"/current/SHA256SUMS", {oldSums, readFile(fixtures + "/SHA256SUMS")}},
             {"/current/SHA256SUMS.gpg", {oldSignature, readFile(fixtures + "/SHA256SUMS.gpg")}},
             {"/current/" + imageName, {"abc"}}});
  ensureDownloaded(server.url("/current/" + imageName), signedByTestKey(), cachePath_, [] {});
  EXPECT_EQ(readFile(cachePath_), "abc");
  EXPECT_EQ(server.requests(),
            (std::vector<std::string>{"/current/SHA256SUMS", "/current/SHA256SUMS.gpg",
                                      "/current/" + imageName, "/current/SHA256SUMS",
                                      "/current/SHA256SUMS.gpg"}));
}

// Each route has one body, so the second round brings the same list and "abd" fails again. Three
// requests and two repeated ones make five.
TEST_F(DownloadImageTest, BodyThatNeitherListVouchesForIsRefusedAndNothingStays) {
  TestServer server(Routes{{"/current/SHA256SUMS", {readFile(fixtures + "/SHA256SUMS")}},
                           {"/current/SHA256SUMS.gpg", {readFile(fixtures + "/SHA256SUMS.gpg")}},
                           {"/current/" + imageName, {"abd"}}});
  std::string url = server.url("/current/" + imageName);
  try {
    ensureDownloaded(url, signedByTestKey(), cachePath_, [] {});
    FAIL() << "no throw";
  } catch (const FatalError& error) {
    EXPECT_EQ(error.what(),
              "Get \"" + url + "\": SHA-256 mismatch: expected " + abcDigest +
                  ", got a52d159f262b2c6ddb724a61840befc36eb30c88877a4030b65cbe86298449c9");
  }
  EXPECT_EQ(server.requests().size(), 5u) << "the list and its signature fetched again";
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kestrow
