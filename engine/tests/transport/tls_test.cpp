#include "transport/tls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "event_loop.h"
#include "transport/transport_error.h"

namespace engine {
namespace {

using namespace std::chrono_literals;

// Accepts one connection on a thread of its own and, once the TLS handshake with the test
// authority's certificate for vless.test and 127.0.0.1 is done, runs `session` on it. Every
// blocking read and write is bounded by 5 s; the thread ends on its own once the client is gone.
class OneTlsConnection {
 public:
  using Session = std::function<void(SSL* ssl, int fd)>;
  OneTlsConnection(const std::filesystem::path& dir, Session session,
                   const std::function<void(SSL_CTX*)>& configure = {})
      : listener_(testing::listenLoopback(0)),
        ctx_(SSL_CTX_new(TLS_server_method())),
        session_(std::move(session)) {
    SSL_CTX_use_certificate_chain_file(ctx_, (dir / "server.pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, (dir / "server.key").c_str(), SSL_FILETYPE_PEM);
    if (configure) configure(ctx_);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneTlsConnection() {
    join();
    SSL_CTX_free(ctx_);
    ::close(listener_);
  }
  uint16_t port() const { return testing::localPort(listener_); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void serve() {
    pollfd entry{listener_, POLLIN, 0};
    if (::poll(&entry, 1, 5000) <= 0) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    const timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) session_(ssl, fd);
    SSL_free(ssl);
    ERR_clear_error();
    ::close(fd);
  }

  int listener_;
  SSL_CTX* ctx_;
  Session session_;
  std::thread thread_;
};

// Answers "ping" with "pong" and records the client's ALPN list.
class TlsServer {
 public:
  explicit TlsServer(const std::filesystem::path& dir)
      : connection_(
            dir,
            [](SSL* ssl, int) {
              char buffer[4];
              size_t got = 0;
              if (SSL_read_ex(ssl, buffer, sizeof buffer, &got) == 1 && got == 4 &&
                  std::string(buffer, 4) == "ping") {
                size_t sent = 0;
                SSL_write_ex(ssl, "pong", 4, &sent);
              }
              SSL_shutdown(ssl);
            },
            [this](SSL_CTX* ctx) {
              SSL_CTX_set_alpn_select_cb(
                  ctx,
                  [](SSL*, const unsigned char** out, unsigned char* outLength,
                     const unsigned char* in, unsigned int inLength, void* arg) {
                    static_cast<TlsServer*>(arg)->offeredAlpn_.assign(
                        reinterpret_cast<const char*>(in), inLength);
                    *out = in + 1;  // the client's first choice
                    *outLength = in[0];
                    return SSL_TLSEXT_ERR_OK;
                  },
                  this);
            }) {}
  uint16_t port() const { return connection_.port(); }
  void join() { connection_.join(); }
  // Valid after join(): the client's ALPN list in wire form.
  const std::string& offeredAlpn() const { return offeredAlpn_; }

 private:
  std::string offeredAlpn_;
  OneTlsConnection connection_;  // last: its thread ends before the members it writes go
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

// A one-connection server for the direct copy: after the handshake it sends one protected
// record and raw bytes in the same segment (so the client receives the raw bytes before it has
// used the record), then reads one protected record and the raw bytes after it until the client
// shuts its side down.
class DirectCopyServer {
 public:
  explicit DirectCopyServer(const std::filesystem::path& dir)
      : connection_(dir, [this](SSL* ssl, int fd) { session(ssl, fd); }) {}
  uint16_t port() const { return connection_.port(); }
  void join() { connection_.join(); }
  // Valid after join(): the protected record and the raw bytes that followed it, to the end.
  std::string protectedUp;
  std::string rawUp;

 private:
  void session(SSL* ssl, int fd) {
    // The record goes to memory so that it leaves in one segment with the raw bytes.
    BIO* memory = BIO_new(BIO_s_mem());
    BIO* socketBio = SSL_get_wbio(ssl);
    BIO_up_ref(socketBio);
    SSL_set0_wbio(ssl, memory);
    size_t sent = 0;
    SSL_write_ex(ssl, "protected", 9, &sent);
    char* record = nullptr;
    const long recordSize = BIO_get_mem_data(memory, &record);
    std::string segment(record, static_cast<size_t>(recordSize));
    segment += "RAW-DOWN";
    testing::sendAll(testing::Socket(::dup(fd)), segment);
    SSL_set0_wbio(ssl, socketBio);
    char buffer[64];
    size_t got = 0;
    if (SSL_read_ex(ssl, buffer, sizeof buffer, &got) == 1) protectedUp.assign(buffer, got);
    // No read-ahead: what follows the record is still in the socket, as the client sent it.
    ssize_t raw = 0;
    while ((raw = ::recv(fd, buffer, sizeof buffer, 0)) > 0) rawUp.append(buffer, raw);
  }

  OneTlsConnection connection_;  // last: its thread ends before the members it writes go
};

// One read or write on the test's loop: the error and the bytes.
std::pair<std::error_code, std::string> readOnce(asio::io_context& io, Stream& stream,
                                                 size_t size) {
  std::string buffer(size, '\0');
  std::error_code error;
  size_t got = 0;
  bool done = false;
  stream.asyncReadSome(asio::buffer(buffer), [&](const std::error_code& e, size_t n) {
    error = e;
    got = n;
    done = true;
  });
  EXPECT_TRUE(testing::runUntil(io, [&] { return done; }));
  buffer.resize(got);
  return {error, buffer};
}

std::error_code writeOnce(asio::io_context& io, Stream& stream, const std::string& bytes) {
  std::error_code error;
  bool done = false;
  stream.asyncWrite(asio::buffer(bytes), [&](const std::error_code& e, size_t) {
    error = e;
    done = true;
  });
  EXPECT_TRUE(testing::runUntil(io, [&] { return done; }));
  return error;
}

TEST(TlsDirectCopy, RawBytesFollowTheLastRecordInBothDirections) {
  platform::testing::TemporaryDirectory dir;
  ASSERT_TRUE(testing::makeTestPki(dir.path(), "vless.test"));
  ::setenv("SSL_CERT_FILE", dir.file("ca.pem").c_str(), 1);
  auto context = TlsClientContext::create({});
  ASSERT_TRUE(context) << context.error();
  DirectCopyServer server(dir.path());
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  auto plain = testing::connectTcpStream(io);
  EXPECT_FALSE(tlsDetachReading(*plain.client));  // not a TLS stream
  EXPECT_FALSE(tlsDetachWriting(*plain.client));
  StreamPtr tls;
  std::string reason;
  tlsConnect(io, std::make_unique<TcpStream>(std::move(socket)), *context, "vless.test",
             [&](const std::error_code&, const std::string& why, StreamPtr stream) {
               reason = why;
               tls = std::move(stream);
             });
  ASSERT_TRUE(testing::runUntil(io, [&] { return tls != nullptr || !reason.empty(); }));
  ASSERT_TRUE(tls) << reason;

  // Reads may run past records until asked not to; detaching then would lose bytes.
  const auto refused = tlsDetachReading(*tls);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("record by record"), std::string::npos);
  tlsReadRecordByRecord(*tls, true);
  auto [error, head] = readOnce(io, *tls, 4);
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(head, "prot");
  // Five decrypted bytes of the record wait: the protected part has not ended.
  const auto early = tlsDetachReading(*tls);
  ASSERT_FALSE(early);
  EXPECT_NE(early.error().find("decrypted bytes wait"), std::string::npos);
  auto [tailError, tail] = readOnce(io, *tls, 64);
  EXPECT_FALSE(tailError);
  EXPECT_EQ(tail, "ected");  // one record per read: the raw bytes after it are not touched
  ASSERT_TRUE(tlsDetachReading(*tls));
  // The raw bytes arrived with the record, before the switch: they come first, unchanged.
  std::string raw;
  while (raw.size() < 8) {
    auto [rawError, more] = readOnce(io, *tls, 64);
    ASSERT_FALSE(rawError) << rawError.message();
    raw += more;
  }
  EXPECT_EQ(raw, "RAW-DOWN");

  ASSERT_FALSE(writeOnce(io, *tls, "last-protected"));
  ASSERT_TRUE(tlsDetachWriting(*tls));
  ASSERT_FALSE(writeOnce(io, *tls, "RAW-UP"));
  tls->shutdownSend();  // no close_notify after the raw bytes: the server sees them, then the end
  server.join();
  EXPECT_EQ(server.protectedUp, "last-protected");
  EXPECT_EQ(server.rawUp, "RAW-UP");
  tls->close();
  testing::drain(io);
}

// A server that reads the ClientHello and closes: the reason says so, whichever way OpenSSL
// reports the end of the stream.
TEST(TlsHandshake, ServerClosingInTheHandshakeIsNamed) {
  platform::testing::TemporaryDirectory dir;
  ASSERT_TRUE(testing::makeTestPki(dir.path(), "vless.test"));
  ::setenv("SSL_CERT_FILE", dir.file("ca.pem").c_str(), 1);
  auto context = TlsClientContext::create({});
  ASSERT_TRUE(context) << context.error();
  asio::io_context io;
  auto pair = testing::connectTcpStream(io);
  const int server = pair.server.fd();
  std::error_code error;
  std::string reason;
  bool done = false;
  tlsConnect(io, std::move(pair.client), *context, "vless.test",
             [&](const std::error_code& e, const std::string& why, StreamPtr) {
               error = e;
               reason = why;
               done = true;
             });
  ASSERT_TRUE(testing::runUntil(io, [&] { return testing::readable(server); }));
  char hello[4096];
  EXPECT_GT(::recv(server, hello, sizeof hello, 0), 0);
  pair.server.reset();
  ASSERT_TRUE(testing::runUntil(io, [&] { return done; }));
  EXPECT_EQ(error, TransportError::tlsHandshake);
  EXPECT_EQ(reason, "connection closed during the TLS handshake");
  testing::drain(io);
}

TEST(TlsContext, RefusesEmptyAlpnName) {
  const auto created = TlsClientContext::create({"h2", ""});
  EXPECT_FALSE(created);
  EXPECT_FALSE(created.error().empty());
}

}  // namespace
}  // namespace engine
