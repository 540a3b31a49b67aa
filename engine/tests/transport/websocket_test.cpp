#include "transport/websocket.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include "event_loop.h"
#include "transport/transport_error.h"

namespace engine {
namespace {

using namespace std::chrono_literals;
using testing::runUntil;
using Bytes = std::vector<uint8_t>;

// The test's server side: reads the upgrade request and answers it.
struct Server {
  testing::LoopbackSocket& socket;
  std::string request;

  std::string readRequest() {
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const long got = socket.receiveSome(buffer, sizeof buffer, 2s);
      if (got <= 0) return "";
      request.append(buffer, static_cast<size_t>(got));
    }
    const size_t at = request.find("Sec-WebSocket-Key: ");
    return at == std::string::npos ? "" : request.substr(at + 19, 24);
  }

  void send(const Bytes& bytes) { ASSERT_TRUE(socket.sendAll(bytes.data(), bytes.size(), 2s)); }
  void send(const std::string& text) { ASSERT_TRUE(socket.sendAll(text, 2s)); }

  // One client frame: opcode, payload unmasked; the mask key in `key`.
  bool readFrame(uint8_t& first, Bytes& payload, std::array<uint8_t, 4>& key) {
    uint8_t head[2];
    if (!socket.receiveExactly(head, 2, 2s)) return false;
    first = head[0];
    if (!(head[1] & 0x80)) return false;  // client frames must be masked
    uint64_t length = head[1] & 0x7f;
    if (length >= 126) {
      uint8_t ext[8];
      const size_t size = length == 126 ? 2 : 8;
      if (!socket.receiveExactly(ext, size, 2s)) return false;
      length = 0;
      for (size_t i = 0; i < size; ++i) length = length << 8 | ext[i];
    }
    if (!socket.receiveExactly(key.data(), 4, 2s)) return false;
    payload.resize(length);
    if (!socket.receiveExactly(payload.data(), length, 2s)) return false;
    for (size_t i = 0; i < length; ++i) payload[i] ^= key[i % 4];
    return true;
  }
};

std::string acceptingResponse(const std::string& key) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         webSocketAccept(key) + "\r\n\r\n";
}

Bytes serverFrame(uint8_t first, const Bytes& payload) {
  Bytes out = {first};
  if (payload.size() < 126) {
    out.push_back(static_cast<uint8_t>(payload.size()));
  } else if (payload.size() <= 0xffff) {
    out.insert(out.end(), {126, static_cast<uint8_t>(payload.size() >> 8),
                           static_cast<uint8_t>(payload.size())});
  } else {
    out.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(payload.size()) >> shift));
    }
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

class WebSocketTest : public ::testing::Test {
 protected:
  WebSocketTest() : pair_(testing::connectTcpStream(io_)) {}

  // Starts the client handshake; `respond` builds the server's answer from the request key.
  void handshake(const std::function<std::string(const std::string&)>& respond) {
    webSocketConnect(
        io_, std::move(pair_.client), {"vless.test:8443", "/tunnel?ed=1"},
        [this](const std::error_code& error, const std::string& reason, StreamPtr stream) {
          handshakeError_ = error;
          reason_ = reason;
          stream_ = std::move(stream);
          handshakeDone_ = true;
        });
    ASSERT_TRUE(runUntil(io_, [this] { return testing::readable(pair_.server.fd()); }));
    const std::string key = server_.readRequest();
    ASSERT_EQ(key.size(), 24u) << server_.request;
    server_.send(respond(key));
    runUntil(io_, [this] { return handshakeDone_; });
    ASSERT_TRUE(handshakeDone_);
  }

  // Reads until end of stream or an error; returns the error (eof for a clean end).
  std::error_code readAll(std::string& out) {
    std::error_code result;
    bool done = false;
    std::array<char, 1000> buffer;  // smaller than the frames: payloads span reads
    std::function<void()> readMore = [&] {
      stream_->asyncReadSome(asio::buffer(buffer), [&](const std::error_code& error, size_t n) {
        if (error) {
          result = error;
          done = true;
          return;
        }
        out.append(buffer.data(), n);
        readMore();
      });
    };
    readMore();
    runUntil(io_, [&] { return done; });
    return result;
  }

  asio::io_context io_;
  testing::LoopbackPair pair_;
  Server server_{pair_.server, {}};
  bool handshakeDone_ = false;
  std::error_code handshakeError_;
  std::string reason_;
  StreamPtr stream_;
};

TEST_F(WebSocketTest, HandshakeSendsUpgradeRequest) {
  handshake(acceptingResponse);
  ASSERT_FALSE(handshakeError_) << reason_;
  const std::string& request = server_.request;
  EXPECT_EQ(request.rfind("GET /tunnel?ed=1 HTTP/1.1\r\n", 0), 0u) << request;
  for (const char* line : {"\r\nHost: vless.test:8443\r\n", "\r\nUpgrade: websocket\r\n",
                           "\r\nConnection: Upgrade\r\n", "\r\nSec-WebSocket-Version: 13\r\n"}) {
    EXPECT_NE(request.find(line), std::string::npos) << line;
  }
}

TEST(WebSocketAccept, MatchesRfcExample) {
  EXPECT_EQ(webSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

class BadHandshakeTest
    : public WebSocketTest,
      public ::testing::WithParamInterface<std::function<std::string(const std::string&)>> {};

TEST_P(BadHandshakeTest, IsRefused) {
  handshake(GetParam());
  EXPECT_EQ(handshakeError_, TransportError::webSocketHandshake) << reason_;
  EXPECT_EQ(stream_, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Responses, BadHandshakeTest,
    ::testing::Values(
        [](const std::string& key) {
          std::string r = acceptingResponse(key);
          return r.replace(9, 3, "200");
        },
        [](const std::string&) { return acceptingResponse("AAAAAAAAAAAAAAAAAAAAAA=="); },
        [](const std::string& key) {
          std::string r = acceptingResponse(key);
          return r.replace(r.find("Upgrade: websocket"), 18, "Upgrade: h2c      ");
        },
        [](const std::string& key) {
          std::string r = acceptingResponse(key);
          return r.insert(r.size() - 2, "Sec-WebSocket-Extensions: permessage-deflate\r\n");
        },
        [](const std::string&) {
          return "HTTP/1.1 101 OK\r\n" + std::string(20000, 'x');  // head never ends
        }));

TEST_F(WebSocketTest, ClientFramesAreMaskedBinaryWithFreshKeys) {
  handshake(acceptingResponse);
  ASSERT_TRUE(stream_);
  Bytes data(100 * 1024);
  RAND_bytes(data.data(), static_cast<int>(data.size()));
  bool written = false;
  stream_->asyncWrite(asio::buffer(data), [&](const std::error_code& error, size_t n) {
    EXPECT_FALSE(error);
    EXPECT_EQ(n, data.size());
    written = true;
  });
  Bytes received;
  std::vector<std::array<uint8_t, 4>> keys;
  // The server reads while the client writes; both sides share this thread.
  for (int i = 0; i < 100 && received.size() < data.size(); ++i) {
    io_.restart();
    io_.poll();  // the client goes on writing into the room the server's reads made
    if (!runUntil(io_, [this] { return testing::readable(pair_.server.fd()); })) break;
    uint8_t first;
    Bytes payload;
    std::array<uint8_t, 4> key;
    if (!server_.readFrame(first, payload, key)) break;
    EXPECT_EQ(first, 0x82);  // FIN, binary
    keys.push_back(key);
    received.insert(received.end(), payload.begin(), payload.end());
  }
  runUntil(io_, [&] { return written; });
  EXPECT_TRUE(written);
  EXPECT_TRUE(received == data);
  ASSERT_GE(keys.size(), 2u);
  EXPECT_NE(keys[0], keys[1]);
}

TEST_F(WebSocketTest, ReadsFragmentsAnswersPingAndEchoesClose) {
  handshake(acceptingResponse);
  ASSERT_TRUE(stream_);
  Bytes big(70000);
  RAND_bytes(big.data(), static_cast<int>(big.size()));
  server_.send(serverFrame(0x01, {'h', 'e', 'l'}));              // text, not final
  server_.send(serverFrame(0x89, {'p', '1'}));                   // ping between fragments
  server_.send(serverFrame(0x80, {'l', 'o'}));                   // final continuation
  server_.send(serverFrame(0x82, {}));                           // empty binary frame
  server_.send(serverFrame(0x82, big));                          // 64-bit length
  server_.send(serverFrame(0x88, {0x03, 0xe8, 'b', 'y', 'e'}));  // close 1000

  std::string out;
  EXPECT_EQ(readAll(out), asio::error::eof);
  EXPECT_EQ(out, "hello" + std::string(big.begin(), big.end()));

  uint8_t first;
  Bytes payload;
  std::array<uint8_t, 4> key;
  ASSERT_TRUE(server_.readFrame(first, payload, key));
  EXPECT_EQ(first, 0x8a);  // pong
  EXPECT_EQ(payload, (Bytes{'p', '1'}));
  ASSERT_TRUE(server_.readFrame(first, payload, key));
  EXPECT_EQ(first, 0x88);  // close, echoing the status code
  EXPECT_EQ(payload, (Bytes{0x03, 0xe8}));

  std::error_code writeError;
  stream_->asyncWrite(asio::buffer("x", 1),
                      [&](const std::error_code& error, size_t) { writeError = error; });
  runUntil(io_, [&] { return static_cast<bool>(writeError); });
  EXPECT_TRUE(writeError) << "data after a close frame";
}

class BadFrameTest : public WebSocketTest, public ::testing::WithParamInterface<Bytes> {};

TEST_P(BadFrameTest, IsProtocolError) {
  handshake(acceptingResponse);
  ASSERT_TRUE(stream_);
  server_.send(GetParam());
  pair_.server.shutdownSend();
  std::string out;
  EXPECT_EQ(readAll(out), TransportError::webSocketProtocol);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, BadFrameTest,
    ::testing::Values(Bytes{0x82, 0x81, 1, 2, 3, 4, 'x'},  // masked server frame
                      Bytes{0xc2, 0x01, 'x'},              // reserved bit without extension
                      serverFrame(0x89, Bytes(126, 'p')),  // control frame over 125 bytes
                      Bytes{0x09, 0x00},                   // fragmented control frame
                      Bytes{0x80, 0x01, 'x'},              // continuation outside a message
                      Bytes{0x03, 0x01, 'x'},              // unknown opcode
                      Bytes{0x82, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 0},  // length over 2^63
                      Bytes{0x82, 0x05, 'a', 'b'}));  // the connection ends inside a frame

// The server's close code comes back unless no endpoint may send it: then 1002 (protocol error).
struct CloseCase {
  Bytes received;  // the close frame's body
  Bytes answered;
};

class CloseCodeTest : public WebSocketTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseCodeTest, AnswersWithASendableCode) {
  handshake(acceptingResponse);
  ASSERT_TRUE(stream_);
  server_.send(serverFrame(0x82, {'o', 'k'}));
  server_.send(serverFrame(0x88, GetParam().received));
  std::string out;
  EXPECT_EQ(readAll(out), asio::error::eof);
  EXPECT_EQ(out, "ok");
  uint8_t first = 0;
  Bytes payload;
  std::array<uint8_t, 4> key;
  ASSERT_TRUE(server_.readFrame(first, payload, key));
  EXPECT_EQ(first, 0x88);
  EXPECT_EQ(payload, GetParam().answered);

  // The stream still writes nothing after its close frame.
  std::error_code writeError;
  stream_->asyncWrite(asio::buffer("x", 1),
                      [&](const std::error_code& error, size_t) { writeError = error; });
  runUntil(io_, [&] { return static_cast<bool>(writeError); });
  EXPECT_TRUE(writeError);
}

Bytes code(unsigned value) {
  return {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value & 0xff)};
}

INSTANTIATE_TEST_SUITE_P(
    Codes, CloseCodeTest,
    ::testing::Values(CloseCase{code(1000), code(1000)}, CloseCase{code(1001), code(1001)},
                      CloseCase{code(1011), code(1011)}, CloseCase{code(1014), code(1014)},
                      CloseCase{code(3000), code(3000)}, CloseCase{code(4999), code(4999)},
                      CloseCase{{}, {}},                                   // no code at all
                      CloseCase{{0x03, 0xe8, 'b', 'y', 'e'}, code(1000)},  // the reason is dropped
                      CloseCase{code(0), code(1002)}, CloseCase{code(999), code(1002)},
                      CloseCase{code(1004), code(1002)}, CloseCase{code(1005), code(1002)},
                      CloseCase{code(1006), code(1002)}, CloseCase{code(1015), code(1002)},
                      CloseCase{code(1016), code(1002)}, CloseCase{code(2999), code(1002)},
                      CloseCase{code(5000), code(1002)}, CloseCase{code(65535), code(1002)}),
    [](const ::testing::TestParamInfo<CloseCase>& testCase) {
      const Bytes& body = testCase.param.received;
      if (body.size() < 2) return std::string("NoCode");
      return "Code" + std::to_string(body[0] << 8 | body[1]) +
             (body.size() > 2 ? "WithReason" : "");
    });

}  // namespace
}  // namespace engine
