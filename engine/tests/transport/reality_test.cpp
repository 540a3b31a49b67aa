// REALITY's building blocks against published vectors, the token it puts in the session id, and
// its ClientHello against an independent TLS 1.3 server (openssl s_server): the hello is a valid
// one, and a server with an ordinary certificate is never taken for REALITY.
#include "transport/reality.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "event_loop.h"
#include "transport/transport_error.h"

namespace engine {
namespace {

using namespace std::chrono_literals;
using reality::Bytes;

// Turns each pair of hex digits into one byte, so "a1b2c3" gives a1, b2, c3. An odd digit at the
// end is dropped, and std::stoi throws on a pair that does not start with a hex digit, which fails
// the test that holds the literal.
Bytes hex(std::string_view text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Copies strings and fixed-size arrays into the vector type, so that EXPECT_EQ compares two values
// of one type and can print both.
template <class Container>
Bytes bytesOf(const Container& container) {
  return Bytes(container.begin(), container.end());
}

// Derives both public keys from the private ones, then runs the exchange from each side. The two
// sides must agree with each other and with the published secret, so a mistake in one direction
// cannot hide behind the same mistake in the other.
TEST(RealityVectors, X25519FromRfc7748) {
  const Bytes alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const auto alicePublic = reality::x25519PublicKey(alice);
  const auto bobPublic = reality::x25519PublicKey(bob);
  ASSERT_TRUE(alicePublic && bobPublic);
  EXPECT_EQ(bytesOf(*alicePublic),
            hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(bytesOf(*bobPublic),
            hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  const Bytes shared = hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  const auto fromAlice = reality::x25519(alice, *bobPublic);
  const auto fromBob = reality::x25519(bob, *alicePublic);
  ASSERT_TRUE(fromAlice && fromBob);
  EXPECT_EQ(bytesOf(*fromAlice), shared);
  EXPECT_EQ(bytesOf(*fromBob), shared);
  // A low-order point gives an all-zero secret, which must not become a key.
  EXPECT_FALSE(reality::x25519(alice, Bytes(32, 0)));
  // The peer key is the valid one from above, so the refusal can come only from the private key
  // being 31 bytes instead of 32.
  EXPECT_FALSE(reality::x25519(Bytes(31, 1), *bobPublic));
}

// The 42 bytes asked for are more than one SHA-256 output of 32, so the expand step has to chain a
// second block and cut it to 10 bytes.
TEST(RealityVectors, HkdfSha256FromRfc5869CaseOne) {
  Bytes salt(13);
  for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(i);
  Bytes info(10);
  for (size_t i = 0; i < info.size(); ++i) info[i] = static_cast<uint8_t>(0xf0 + i);
  const auto okm = reality::hkdfSha256(Bytes(22, 0x0b), salt, info, 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(*okm, hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b8"
                      "87185865"));
}

// The arguments are key, nonce, additional data and plaintext. The 60-byte plaintext ends in a
// partial AES block, and the expected 76 bytes are the ciphertext followed by the 16-byte tag, the
// order openToken below relies on when it splits a token.
TEST(RealityVectors, Aes256GcmFromTheGcmPaperTestCaseSixteen) {
  const auto sealed = reality::aes256GcmSeal(
      hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"),
      hex("cafebabefacedbaddecaf888"), hex("feedfacedeadbeeffeedfacedeadbeefabaddad2"),
      hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e"
          "2449a6b525b16aedf5aa0de657ba637b39"));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*sealed, hex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48"
                         "590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f66276fc6ece0f4e1768cddf8853"
                         "bb2d551b"));
  EXPECT_FALSE(reality::aes256GcmSeal(Bytes(16), Bytes(12), {}, Bytes(16)));  // not AES-256
}

// The key is far shorter than the hash's 128-byte block, so it is zero-padded, not hashed first.
// The result is the full 64 bytes, not a truncated MAC.
TEST(RealityVectors, HmacSha512FromRfc4231CaseTwo) {
  const std::string key = "Jefe";
  const std::string data = "what do ya want for nothing?";
  const auto mac = reality::hmacSha512(bytesOf(key), bytesOf(data));
  ASSERT_TRUE(mac);
  EXPECT_EQ(bytesOf(*mac), hex("164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea25055497"
                               "58bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"));
}

// A ClientHello record of `extra` bytes after the session id, with the given lengths.
Bytes helloRecord(size_t extra, uint8_t sessionIdLength = 32) {
  // Counts the version, the random, the session id's length byte, the session id and the extra
  // bytes. helloRecord(100) has a body of 2 + 32 + 1 + 32 + 100 = 167, a record length of 171 with
  // the 4-byte message header, and 176 bytes in all.
  const size_t body = 2 + 32 + 1 + sessionIdLength + extra;
  // Fixes the offsets the tests below use: record type at 0, record length at 3, message type at
  // 5, message length at 6 to 8, version at 9, random at 11, session id length at 43, session id
  // at 44. The top byte of the message length is always 0, so the body must stay below 65536
  // bytes.
  Bytes record = {22,
                  3,
                  1,
                  static_cast<uint8_t>((body + 4) >> 8),
                  static_cast<uint8_t>(body + 4),
                  1,
                  0,
                  static_cast<uint8_t>(body >> 8),
                  static_cast<uint8_t>(body),
                  3,
                  3};
  for (int i = 0; i < 32; ++i) record.push_back(static_cast<uint8_t>(0xa0 + i));  // random
  record.push_back(sessionIdLength);
  // The random, the session id and the tail have different fill values, so an offset that lands in
  // the wrong field shows up as a wrong byte.
  record.insert(record.end(), sessionIdLength, 0x55);
  record.insert(record.end(), extra, 0x77);
  return record;
}

// Each altered record differs from a good one in a single respect, so a case that is wrongly
// accepted points at the check that let it through.
TEST(RealityClientHello, LocatesOnlyWholeHellosWithA32ByteSessionId) {
  const Bytes good = helloRecord(100);
  struct Case {
    const char* name;
    Bytes record;
    bool found;
  };
  Bytes wrongType = good;
  wrongType[0] = 23;
  Bytes notHello = good;
  notHello[5] = 2;
  Bytes recordTooLong = good;
  // Leaves 175 bytes while the record header still promises 5 + 171 = 176.
  recordTooLong.pop_back();
  Bytes messageLength = good;
  // Changes the message length from 167 to 166, so it no longer equals the record length less the
  // 4-byte message header.
  messageLength[8] ^= 1;
  // "nothing after the session id" is a hit because the locator needs the hello whole just up to
  // that field. "header only" stops after the 5-byte record header and the 4-byte message header,
  // before the random.
  const Case cases[] = {
      {"whole", good, true},
      {"application data record", wrongType, false},
      {"ServerHello", notHello, false},
      {"record shorter than its length", recordTooLong, false},
      {"message length disagrees", messageLength, false},
      {"empty session id", helloRecord(100, 0), false},
      {"16-byte session id", helloRecord(100, 16), false},
      {"nothing after the session id", helloRecord(0), true},
      {"header only", Bytes(good.begin(), good.begin() + 9), false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) {
    const auto layout = reality::locateClientHello(c.record);
    EXPECT_EQ(layout.has_value(), c.found) << c.name;
    if (layout) {
      // 5 + 4 + 2 puts the random at 11, and 32 bytes of random plus one length byte put the
      // session id at 44.
      EXPECT_EQ(layout->random, 11u) << c.name;
      EXPECT_EQ(layout->sessionId, 44u) << c.name;
      EXPECT_EQ(c.record[layout->random], 0xa0) << c.name;
    }
  }
}

// Opens a token the way the server does, with its own OpenSSL calls.
std::optional<Bytes> openToken(const std::array<uint8_t, 32>& key, const Bytes& record,
                               std::span<const uint8_t> token) {
  // The additional data is the handshake message without the 5-byte record header, so offsets into
  // `aad` are 5 lower than those into `record`.
  Bytes aad(record.begin() + 5, record.end());
  // Blanks the session id, at 44 - 5 = 39. The token is itself carried in that field, so it cannot
  // be part of what it authenticates; both ends must put zeros there or the tag does not match.
  std::fill_n(aad.begin() + 39, 32, 0);
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  Bytes plain(16);
  int length = 0;
  // The order matters to OpenSSL: key and nonce, then the additional data (a null output marks it
  // as such), then the ciphertext, then the expected tag, which the final call checks. The nonce
  // is the 12 bytes at record offset 31, the end of the random. The 32-byte token is 16 bytes of
  // ciphertext and 16 of tag.
  const bool opened =
      EVP_DecryptInit_ex(cipher, EVP_aes_256_gcm(), nullptr, key.data(), record.data() + 31) == 1 &&
      EVP_DecryptUpdate(cipher, nullptr, &length, aad.data(), static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(cipher, plain.data(), &length, token.data(), 16) == 1 &&
      EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_GCM_SET_TAG, 16,
                          const_cast<uint8_t*>(token.data() + 16)) == 1 &&
      EVP_DecryptFinal_ex(cipher, plain.data() + length, &length) == 1;
  // Freed before the result is looked at, so a token that fails to open does not leak the context.
  EVP_CIPHER_CTX_free(cipher);
  if (!opened) return std::nullopt;
  return plain;
}

// Seals a token, derives its key again by hand, opens it with openToken and then alters the
// record, so the key, the plaintext and the binding to the hello are each checked on their own.
TEST(RealityToken, CarriesVersionTimeAndShortIdBoundToTheWholeHello) {
  const Bytes record = helloRecord(200);
  const Bytes secret(32, 0x42);
  const Bytes shortId = hex("a1b2c3");
  const auto token = reality::sealSessionId(record, secret, shortId, 0x01020304);
  ASSERT_TRUE(token);
  // The key is HKDF of the secret with the random's first 20 bytes and "REALITY".
  const std::string info = "REALITY";
  // Record offsets 11 to 30 feed the key and 31 to 42 are the nonce, so the 32-byte random is
  // split in two with no byte used twice.
  const auto key = reality::hkdfSha256(secret, Bytes(record.begin() + 11, record.begin() + 31),
                                       bytesOf(info), 32);
  ASSERT_TRUE(key);
  EXPECT_EQ(bytesOf(token->authKey), *key);
  const auto plain = openToken(token->authKey, record, token->sessionId);
  ASSERT_TRUE(plain);
  // The 16 bytes are three of version, a zero, the time with its high byte first (0x01020304 gives
  // 1, 2, 3, 4) and the short id padded with zeros to 8.
  EXPECT_EQ(*plain,
            Bytes({reality::kClientVersion[0], reality::kClientVersion[1],
                   reality::kClientVersion[2], 0, 1, 2, 3, 4, 0xa1, 0xb2, 0xc3, 0, 0, 0, 0, 0}));
  // The session id bytes in the record do not matter; every other byte does.
  Bytes otherSessionId = record;
  // Offset 50 lies inside the session id, 44 to 75, which openToken blanks before it checks the
  // tag.
  otherSessionId[50] ^= 0xff;
  EXPECT_TRUE(openToken(token->authKey, otherSessionId, token->sessionId));
  // These are the message type, a byte of the random, the session id's length and the last byte.
  // None is in the nonce and the key is passed in unchanged, so each failure comes from the
  // additional data alone.
  for (const size_t at : {size_t{5}, size_t{20}, size_t{43}, record.size() - 1}) {
    Bytes changed = record;
    changed[at] ^= 1;
    EXPECT_FALSE(openToken(token->authKey, changed, token->sessionId)) << "byte " << at;
  }
  // One byte over the 8 that the plaintext has room for. The next line fails for another reason: a
  // hello with a 16-byte session id has no place for a 32-byte token.
  EXPECT_FALSE(reality::sealSessionId(record, secret, Bytes(9), 0));
  EXPECT_FALSE(reality::sealSessionId(helloRecord(10, 16), secret, shortId, 0));
}

// openssl s_server with the test authority's certificate: an ordinary TLS 1.3 site.
class RealityAgainstOpenSsl : public ::testing::Test {
 protected:
  // The name must equal the `serverName` that connect() asks for, or the certificate would be
  // refused for its name before its issuer matters.
  void SetUp() override { ASSERT_TRUE(testing::makeTestPki(dir_.path(), "reality.test")); }

  // s_server answers each request with a status page.
  void startServer() {
    // The port is released again before the server binds it, and connect() below tries once
    // without retrying, hence the wait at the end. With -naccept 8 the server exits after eight
    // connections, and the wait's own probe uses up one, which limits how many handshakes a test
    // can make.
    port_ = testing::freeLoopbackPort();
    server_ = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{"openssl", "s_server", "-accept", std::to_string(port_), "-tls1_3",
                                 "-cert", dir_.file("server.pem").string(), "-key",
                                 dir_.file("server.key").string(), "-www", "-naccept", "8"},
        std::vector<std::string>{}, dir_.file("s_server.log"));
    ASSERT_TRUE(testing::waitForPort(port_, 10s, server_.get()));
  }

  // A site on a thread of its own that completes TLS, reads the request and never answers;
  // `asked_` is set once it has read the spider's request line.
  void startSilentSite() {
    // Listening starts before the thread does, so a client can connect at once and is queued until
    // accepted. The thread owns the listener from here on and closes it.
    const int listener = testing::listenLoopback(0);
    port_ = testing::localPort(listener);
    silentSite_ = std::thread([this, listener] {
      SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_chain_file(ctx, dir_.file("server.pem").c_str());
      SSL_CTX_use_PrivateKey_file(ctx, dir_.file("server.key").c_str(), SSL_FILETYPE_PEM);
      // Serves exactly two connections, one for each connect() call of the test that uses it. A
      // test making fewer calls would have its join wait out the 10-second poll below.
      for (int connection = 0; connection < 2; ++connection) {
        pollfd entry{listener, POLLIN, 0};
        if (::poll(&entry, 1, 10000) <= 0) break;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) break;
        const timeval limit{10, 0};  // bounds the reads below
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
          std::string request;
          char buffer[1024];
          size_t got = 0;
          while (SSL_read_ex(ssl, buffer, sizeof buffer, &got) == 1) {  // until the client leaves
            request.append(buffer, got);
            if (request.find("GET /index.html HTTP/1.1\r\n") == 0) asked_ = true;
          }
        }
        // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and the
        // separate close is needed for the descriptor count to come out even.
        SSL_free(ssl);
        ::close(fd);
      }
      ERR_clear_error();
      SSL_CTX_free(ctx);
      ::close(listener);
    });
  }
  void TearDown() override {
    // A test that stops early on a failed assertion leaves the thread running. It uses `dir_` and
    // `asked_`, and destroying a joinable std::thread terminates the program, so it is joined
    // before the members go.
    if (silentSite_.joinable()) silentSite_.join();
  }

  // One REALITY handshake with the server: the error and its reason. With `cancelWhenAsked`,
  // the attempt is cancelled once the site has read the spider's request.
  std::pair<std::error_code, std::string> connect(const std::string& trust,
                                                  bool cancelWhenAsked = false) {
    // OpenSSL takes its default trust from SSL_CERT_FILE, so the same server certificate is valid
    // with ca.pem and unknown with other-ca.pem. The variable stays set until this function
    // returns, which covers the handshake too.
    platform::testing::ScopedEnvironment environment("SSL_CERT_FILE", dir_.file(trust).string());
    RealityOptions options;
    options.serverName = "reality.test";
    // Any usable key will do, since neither server here holds a REALITY key to match it.
    options.publicKey.fill(9);
    options.spiderPath = "/index.html";
    auto context = RealityClientContext::create(options);
    EXPECT_TRUE(context) << context.error();
    // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is recorded
    // above and the function leaves before the missing context is dereferenced.
    if (!context) return {};
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port_});
    bool done = false;
    std::error_code result;
    std::string why;
    // The handler writes to locals by reference, so it has to run before this function returns;
    // the wait for `done` below sees to that. No server in this fixture is a REALITY one, so a
    // stream is never expected.
    auto cancel = realityConnect(
        io, std::make_unique<TcpStream>(std::move(socket)), *context,
        [&](const std::error_code& error, const std::string& reason, StreamPtr stream) {
          done = true;
          result = error;
          why = reason;
          EXPECT_FALSE(stream);
        });
    if (cancelWhenAsked) {
      // exchange reads the flag and clears it in one step, so that a second connect() waits for
      // its own request and not for the first one's.
      EXPECT_TRUE(testing::runUntil(
          io, [&] { return asked_.exchange(false); }, 20s));
      EXPECT_FALSE(done);
      cancel();
      // The handler has to arrive through the event loop. A call from within cancel() would
      // re-enter a caller that is still busy cancelling.
      EXPECT_FALSE(done) << "reported inside cancel";
    }
    EXPECT_TRUE(testing::runUntil(
        io, [&] { return done; }, 20s));
    testing::drain(io);
    return {result, why};
  }

  // Declared first so that it is destroyed last: the server process is stopped before the
  // directory with its certificate and log is removed.
  platform::testing::TemporaryDirectory dir_;
  uint16_t port_ = 0;
  std::unique_ptr<testing::ChildProcess> server_;
  std::thread silentSite_;
  // Set on the site's thread and read on the test's, hence atomic.
  std::atomic<bool> asked_{false};
};

TEST_F(RealityAgainstOpenSsl, HandshakeCompletesAndTheSiteGetsOnlyTheBrowserRequest) {
  startServer();
  connect("ca.pem");  // first uses (the library context) are not counted below
  const size_t descriptorsBefore = platform::testing::descriptorCount();
  const auto [error, reason] = connect("ca.pem");
  EXPECT_EQ(platform::testing::descriptorCount(), descriptorsBefore);
  // TLS itself succeeds here, as the certificate is valid under ca.pem. The attempt still counts
  // as a failed handshake, because an ordinary site must not be used as a proxy.
  EXPECT_EQ(error, make_error_code(TransportError::tlsHandshake));
  EXPECT_NE(reason.find("is not the REALITY server"), std::string::npos) << reason;
  // s_server -www answers only a request it read over a completed handshake.
  EXPECT_NE(reason.find("\"HTTP/1.0 200 ok\""), std::string::npos) << reason;
}

// Differs from the test above only in the trusted authority. The certificate no longer verifies,
// and the reason says so instead of quoting an answer from the site.
TEST_F(RealityAgainstOpenSsl, SiteWithAnUntrustedCertificateEndsTheHandshake) {
  startServer();
  const auto [error, reason] = connect("other-ca.pem");
  EXPECT_EQ(error, make_error_code(TransportError::tlsHandshake));
  EXPECT_NE(reason.find("not a site with a valid certificate either"), std::string::npos) << reason;
}

// Servers that answer the ClientHello with anything but TLS, or nothing: each attempt ends with
// its reason, and every descriptor is closed again.
TEST_F(RealityAgainstOpenSsl, SiteThatNeverAnswersTheSpiderIsLeftOnCancel) {
  // Taken before the site opens its listener, so the comparison below also covers the sockets
  // owned by the site's thread, and holds only once that thread has been joined.
  const size_t descriptorsBefore = platform::testing::descriptorCount();
  startSilentSite();
  connect("ca.pem", true);
  const auto [error, reason] = connect("ca.pem", true);
  silentSite_.join();  // it ends once both connections are closed
  EXPECT_EQ(platform::testing::descriptorCount(), descriptorsBefore);
  EXPECT_TRUE(error);
  EXPECT_NE(reason.find("is not the REALITY server"), std::string::npos) << reason;
  EXPECT_NE(reason.find("given up waiting for its answer"), std::string::npos) << reason;
  EXPECT_NE(reason.find("no answer"), std::string::npos) << reason;
}

// Plays the server by hand on one event loop: wait for the hello, check it, send the case's
// answer, then close or cancel, and expect a single failure with the right reason.
TEST(RealityHostileServer, EveryAnswerEndsTheAttemptAndLeavesNothingOpen) {
  struct Case {
    const char* name;
    std::string answer;
    bool close;          // after the answer; else the attempt is cancelled
    const char* reason;  // in the handler's reason
  };
  // The binary answers give their length because a plain literal would end at its first zero byte.
  // The alert is a whole record with a 2-byte body, while "half a record" announces 0x4000 = 16384
  // bytes and delivers one. The HTTP text fails on its version, since its second and third bytes
  // are read as the TLS version.
  const Case cases[] = {
      {"closes at once", "", true, "connection closed during the TLS handshake"},
      {"answers HTTP", "HTTP/1.1 400 Bad Request\r\n\r\n", true, "wrong version number"},
      {"handshake failure alert", std::string("\x15\x03\x03\x00\x02\x02\x28", 7), true,
       "handshake failure"},
      {"half a record", std::string("\x16\x03\x03\x40\x00\x02", 6), true,
       "connection closed during the TLS handshake"},
      {"silent, then cancelled", "", false, "cancelled"},
  };
  RealityOptions options;
  options.serverName = "reality.test";
  options.publicKey.fill(7);
  auto context = RealityClientContext::create(options);
  ASSERT_TRUE(context) << context.error();
  asio::io_context io;
  {
    // A key no exchange can use fails before anything is sent.
    options.publicKey.fill(0);
    // Creating the context succeeds, so the refusal has to be looked for in the handler's reason.
    auto zeroKey = RealityClientContext::create(options);
    ASSERT_TRUE(zeroKey) << zeroKey.error();
    auto [client, server] = testing::connectTcpStream(io);
    std::string why;
    realityConnect(
        io, std::move(client), *zeroKey,
        [&](const std::error_code&, const std::string& reason, StreamPtr) { why = reason; });
    ASSERT_TRUE(testing::runUntil(io, [&] { return !why.empty(); }));
    EXPECT_NE(why.find("not a usable X25519 key"), std::string::npos) << why;
    char byte = 0;
    // receiveSome gives 0 at end of stream and -1 on a time-out or error; either way no byte
    // arrived.
    EXPECT_LE(server.receiveSome(&byte, 1, 200ms), 0) << "bytes were sent";
  }
  testing::connectTcpStream(io);  // the loop's own descriptors open on its first socket
  const size_t descriptorsBefore = platform::testing::descriptorCount();
  for (const Case& c : cases) {
    // Both ends belong to this iteration, so nothing carries over from one case to the next.
    auto [client, server] = testing::connectTcpStream(io);
    bool done = false;
    std::error_code result;
    std::string why;
    auto cancel = realityConnect(
        io, std::move(client), *context,
        [&](const std::error_code& error, const std::string& reason, StreamPtr stream) {
          done = true;
          result = error;
          why = reason;
          EXPECT_FALSE(stream) << c.name;
        });
    // The client writes its hello only while the loop runs, so the loop is driven until the
    // server's end has something to read; a plain blocking read here would wait in vain.
    ASSERT_TRUE(testing::runUntil(io, [&] { return testing::readable(server.fd()); })) << c.name;
    std::array<uint8_t, 4096> hello{};
    const long got = server.receiveSome(hello.data(), hello.size(), 2s);
    ASSERT_GT(got, 0) << c.name;
    // What arrives is one ClientHello record whose session id is the token, not zeros.
    const auto layout = reality::locateClientHello(
        std::span<const uint8_t>(hello.data(), static_cast<size_t>(got)));
    ASSERT_TRUE(layout) << c.name;
    EXPECT_NE(Bytes(hello.begin() + static_cast<ptrdiff_t>(layout->sessionId),
                    hello.begin() + static_cast<ptrdiff_t>(layout->sessionId) + 32),
              Bytes(32, 0));
    if (!c.answer.empty()) {
      ASSERT_TRUE(server.sendAll(c.answer, 2s)) << c.name;
    }
    if (c.close) {
      server.reset();
    } else {
      // The condition is never true, so this just runs the loop for 100 ms, to show that a silent
      // server does not end the attempt by itself.
      testing::runUntil(
          io, [] { return false; }, 100ms);
      EXPECT_FALSE(done) << c.name;
      cancel();
    }
    ASSERT_TRUE(testing::runUntil(io, [&] { return done; })) << c.name;
    EXPECT_TRUE(result) << c.name;
    // rfind with position 0 can match only at the start, so this is a test for the prefix.
    EXPECT_EQ(why.rfind("REALITY: ", 0), 0u) << c.name << ": " << why;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
    // The cancelled case still has its end open here; it must be closed before the descriptors are
    // counted after the loop.
    server.reset();
    testing::drain(io);
  }
  EXPECT_EQ(platform::testing::descriptorCount(), descriptorsBefore);
}

// Each bad set of options is a copy of `good` with one field changed, and `good` itself is
// accepted at the end, so each refusal is due to that field.
TEST(RealityContext, RefusesWhatCannotBeSent) {
  struct Case {
    const char* name;
    RealityOptions options;
    const char* failure;
  };
  RealityOptions good;
  good.serverName = "reality.test";
  RealityOptions noName = good;
  noName.serverName.clear();
  RealityOptions longShortId = good;
  // One byte over the limit of 8, the room the token's plaintext has for it.
  longShortId.shortId.assign(9, 1);
  RealityOptions spacedPath = good;
  // The path goes into the request line, as in "GET /index.html HTTP/1.1", where a space separates
  // the parts.
  spacedPath.spiderPath = "/a b";
  RealityOptions newlineName = good;
  newlineName.serverName = "a\r\nb";
  RealityOptions longName = good;
  // 252 letters and the 5 characters of ".test" make 257, two over the limit.
  longName.serverName = std::string(252, 'a') + ".test";
  const Case cases[] = {{"no server name", noName, "needs a server name"},
                        {"server name of 257 bytes", longName, "longer than 255 bytes"},
                        {"short id of 9 bytes", longShortId, "longer than 8 bytes"},
                        {"space in the spider path", spacedPath, "spaces or control"},
                        {"line break in the name", newlineName, "spaces or control"}};
  for (const Case& c : cases) {
    const auto context = RealityClientContext::create(c.options);
    // Stops the test if a context was created, since there would be no error text to search below.
    ASSERT_FALSE(context) << c.name;
    EXPECT_NE(context.error().find(c.failure), std::string::npos)
        << c.name << ": " << context.error();
  }
  EXPECT_TRUE(RealityClientContext::create(good));
}

}  // namespace
}  // namespace engine
