// REALITY security: a TLS 1.3 client whose ClientHello carries, in its legacy session id, a token
// only the holder of the server's X25519 private key can open, and which accepts the server only
// when it presents a temporary certificate bound to the key both sides derived. Any other server is
// taken for the real site the name belongs to: it gets a browser-like request and nothing else.
// OpenSSL does every piece of TLS and cryptography; see reality.cpp for how the ClientHello is
// made.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/stream.h"
#include "transport/tls.h"

namespace engine {

struct RealityOptions {
  std::string serverName;  // sent as SNI; also the Host of the spider request
  std::array<uint8_t, 32> publicKey{};
  std::vector<uint8_t> shortId;  // 0 to 8 bytes
  std::string spiderPath = "/";
  // Offered through ALPN: what the transport above speaks (h2 for gRPC). The spider speaks
  // HTTP/1.1 only, so a real site that picks h2 gets no request before the connection ends.
  std::vector<std::string> alpn = {"http/1.1"};
};

// One per outbound; shared by its connections.
class RealityClientContext {
 public:
  static Result<std::shared_ptr<RealityClientContext>> create(RealityOptions options);
  const RealityOptions& options() const { return options_; }
  const std::shared_ptr<TlsClientContext>& tls() const { return tls_; }

 private:
  RealityClientContext(RealityOptions options, std::shared_ptr<TlsClientContext> tls)
      : options_(std::move(options)), tls_(std::move(tls)) {}
  RealityOptions options_;
  std::shared_ptr<TlsClientContext> tls_;
};

// Runs the REALITY handshake over `lower`. The handler gets the stream only from a server that
// proved it holds the private key; otherwise an error with the reason (after the spider request
// when the peer was an ordinary site). The returned function cancels.
std::function<void()> realityConnect(asio::io_context& io, StreamPtr lower,
                                     std::shared_ptr<RealityClientContext> context,
                                     TlsHandler handler);

// The building blocks, each a thin call into OpenSSL; public for tests against published vectors.
namespace reality {

using Bytes = std::vector<uint8_t>;

std::optional<std::array<uint8_t, 32>> x25519(std::span<const uint8_t> privateKey,
                                              std::span<const uint8_t> peerPublicKey);
std::optional<std::array<uint8_t, 32>> x25519PublicKey(std::span<const uint8_t> privateKey);
std::optional<Bytes> hkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                                std::span<const uint8_t> info, size_t length);
// Ciphertext followed by the 16-byte tag.
std::optional<Bytes> aes256GcmSeal(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                   std::span<const uint8_t> aad,
                                   std::span<const uint8_t> plaintext);
std::optional<std::array<uint8_t, 64>> hmacSha512(std::span<const uint8_t> key,
                                                  std::span<const uint8_t> data);

// Where one TLS record holding one whole ClientHello with a 32-byte legacy session id keeps its
// parts (offsets into the record); nothing for anything else.
struct ClientHelloLayout {
  size_t message = 0;  // the handshake message: from here to the record's end
  size_t random = 0;
  size_t sessionId = 0;
};
std::optional<ClientHelloLayout> locateClientHello(std::span<const uint8_t> record);

// The session id for a ClientHello `record` (its session id bytes are ignored): the 16 bytes
// [version, 0, time, short id] sealed with the key derived from `sharedSecret` and the hello's
// random, the whole handshake message (session id zeroed) as associated data. Also the key, which
// the server's certificate must be bound to.
struct SessionToken {
  std::array<uint8_t, 32> sessionId{};
  std::array<uint8_t, 32> authKey{};
};
std::optional<SessionToken> sealSessionId(std::span<const uint8_t> record,
                                          std::span<const uint8_t> sharedSecret,
                                          std::span<const uint8_t> shortId, uint32_t unixTime);

// The client version the token carries.
inline constexpr std::array<uint8_t, 3> kClientVersion{25, 1, 1};

}  // namespace reality
}  // namespace engine
