#include "transport/tls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <cstdlib>
#include <thread>

#include "event_loop.h"
#include "transport/transport_error.h"

namespace engine {
namespace {

using namespace std::chrono_literals;

// A one-connection TLS server on its own thread, with the test authority's certificate for
// vless.test and 127.0.0.1. It answers "ping" with "pong" and records the client's ALPN list.
class TlsServer {
 public:
  explicit TlsServer(const std::filesystem::path& dir) : listener_(testing::listenLoopback(0)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, (dir / "server.pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, (dir / "server.key").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_alpn_select_cb(
        ctx_,
        [](SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
           unsigned int inLength, void* arg) {
          static_cast<TlsServer*>(arg)->offeredAlpn_.assign(reinterpret_cast<const char*>(in),
                                                            inLength);
          *out = in + 1;  // the client's first choice
          *outLength = in[0];
          return SSL_TLSEXT_ERR_OK;
        },
        this);
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    join();
    SSL_CTX_free(ctx_);
    ::close(listener_);
  }
  uint16_t port() const { return testing::localPort(listener_); }
  // The server thread ends on its own once the client is gone (or after its time-outs).
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Valid after join(): the client's ALPN list in wire form.
  const std::string& offeredAlpn() const { return offeredAlpn_; }

 private:
  void serve() {
    pollfd entry{listener_, POLLIN, 0};
    if (::poll(&entry, 1, 5000) <= 0) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    const timeval limit{5, 0};  // bounds every blocking read and write below
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      char buffer[4];
      size_t got = 0;
      if (SSL_read_ex(ssl, buffer, sizeof buffer, &got) == 1 && got == 4 &&
          std::string(buffer, 4) == "ping") {
        size_t sent = 0;
        SSL_write_ex(ssl, "pong", 4, &sent);
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
    ::close(fd);
  }

  int listener_;
  SSL_CTX* ctx_;
  std::string offeredAlpn_;
  std::thread thread_;
};

struct Case {
  const char* serverName;
  const char* authority;  // file in the test directory that SSL_CERT_FILE names
  const char* failure;    // expected in the reason; empty for success
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.serverName << " with " << c.authority;
}

class TlsTest : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new platform::testing::TemporaryDirectory;
    ASSERT_TRUE(testing::makeTestPki(dir_->path(), "vless.test"));
  }
  static void TearDownTestSuite() { delete dir_; }
  static platform::testing::TemporaryDirectory* dir_;
};
platform::testing::TemporaryDirectory* TlsTest::dir_ = nullptr;

TEST_P(TlsTest, VerifiesAuthorityAndName) {
  const Case& c = GetParam();
  ::setenv("SSL_CERT_FILE", dir_->file(c.authority).c_str(), 1);
  auto created = TlsClientContext::create({"h2", "http/1.1"});
  ASSERT_TRUE(created) << created.error();
  const std::shared_ptr<TlsClientContext> context = *created;

  std::string offeredAlpn;
  std::string reply;
  std::error_code handshakeError;
  std::string reason;
  {
    TlsServer server(dir_->path());
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    StreamPtr stream;
    bool done = false;
    std::array<char, 16> buffer;
    tlsConnect(io, std::make_unique<TcpStream>(std::move(socket)), context, c.serverName,
               [&](const std::error_code& error, const std::string& why, StreamPtr tls) {
                 handshakeError = error;
                 reason = why;
                 stream = std::move(tls);
                 done = !stream;
                 if (!stream) return;
                 stream->asyncWrite(asio::buffer("ping", 4), [&](const std::error_code&, size_t) {
                   stream->asyncReadSome(asio::buffer(buffer),
                                         [&](const std::error_code& readError, size_t n) {
                                           if (!readError) reply.assign(buffer.data(), n);
                                           done = true;
                                         });
                 });
               });
    testing::runUntil(io, [&] { return done; });
    if (stream) stream->close();
    testing::drain(io);
    server.join();
    offeredAlpn = server.offeredAlpn();
  }
  if (std::string(c.failure).empty()) {
    EXPECT_FALSE(handshakeError) << reason;
    EXPECT_EQ(reply, "pong");
    EXPECT_EQ(offeredAlpn, std::string("\x02h2\x08http/1.1"));  // in the configured order
  } else {
    EXPECT_EQ(handshakeError, TransportError::tlsHandshake);
    EXPECT_NE(reason.find(c.failure), std::string::npos) << reason;
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, TlsTest,
                         ::testing::Values(Case{"vless.test", "ca.pem", ""},
                                           Case{"127.0.0.1", "ca.pem", ""},
                                           Case{"other.test", "ca.pem", "hostname mismatch"},
                                           Case{"127.0.0.2", "ca.pem", "IP address mismatch"},
                                           Case{"vless.test", "other-ca.pem",
                                                "unable to get local issuer certificate"}));

TEST(TlsContext, RefusesEmptyAlpnName) {
  const auto created = TlsClientContext::create({"h2", ""});
  EXPECT_FALSE(created);
  EXPECT_FALSE(created.error().empty());
}

}  // namespace
}  // namespace engine
