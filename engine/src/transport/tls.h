// TLS client layer over any Stream, with OpenSSL driven through memory BIOs. Certificates are
// always verified against the system trust store (which honours SSL_CERT_FILE) and the expected
// host name; there is no switch to turn that off.
#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/stream.h"

namespace engine {

// One client context per outbound; shared by its connections. Built once, then read-only.
class TlsClientContext {
 public:
  // The refusal when OpenSSL cannot set the context up or an ALPN name is invalid.
  static Result<std::shared_ptr<TlsClientContext>> create(const std::vector<std::string>& alpn);
  // Takes over a context set up elsewhere (REALITY's, which verifies in its own way); `owner`
  // (its library context) is released only after the context is freed.
  static std::shared_ptr<TlsClientContext> adopt(SSL_CTX* ctx,
                                                 std::shared_ptr<const void> owner = nullptr) {
    auto context = std::shared_ptr<TlsClientContext>(new TlsClientContext(ctx));
    context->owner_ = std::move(owner);
    return context;
  }
  ~TlsClientContext();
  TlsClientContext(const TlsClientContext&) = delete;
  TlsClientContext& operator=(const TlsClientContext&) = delete;

  SSL_CTX* native() const { return ctx_; }

 private:
  explicit TlsClientContext(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
  std::shared_ptr<const void> owner_;  // destroyed after ctx_ is freed
};

// Handshake result: the TLS stream, or an error with a reason for the log (the verification
// failure, the alert, the library's text).
using TlsHandler =
    std::function<void(const std::error_code&, const std::string& reason, StreamPtr stream)>;

// Runs the client handshake over `lower`. `serverName` is sent as SNI unless it is an IP literal,
// and the certificate must carry it (as a DNS name, or as an IP address for a literal). The
// returned function cancels the handshake (the handler then sees operation_aborted).
std::function<void()> tlsConnect(asio::io_context& io, StreamPtr lower,
                                 std::shared_ptr<TlsClientContext> context,
                                 const std::string& serverName, TlsHandler handler);

// For a security layer that prepares the connection itself (REALITY): attaches the buffers this
// layer runs on to `ssl` and returns their outer half (null on failure), then runs the handshake of
// that `ssl` as tlsConnect does. Both take over what they are given, also on failure.
BIO* tlsAttachBuffers(SSL* ssl);
std::function<void()> tlsHandshakePrepared(asio::io_context& io, StreamPtr lower,
                                           std::shared_ptr<TlsClientContext> context, SSL* ssl,
                                           BIO* network, TlsHandler handler);

// OpenSSL's queued errors as one line ("a; b"), taking them off this thread's queue.
std::string takeOpenSslErrors();

// The application protocol the server chose through ALPN for a stream tlsConnect handed over
// ("h2", "http/1.1"); empty when none was chosen or the stream is not a TLS stream.
std::string tlsNegotiatedProtocol(const Stream& stream);

// Direct copy (the VLESS Vision flow), for any stream tlsConnect handed over: the inner
// protocol's records pass beside the outer TLS, in each direction from a point the flow marks.
// All three refuse a stream that is not a TLS stream.
//
// While `on`, a read gives the bytes of one record at most (not every record already received),
// so that the caller sees where the last record it wants through TLS ends.
void tlsReadRecordByRecord(Stream& stream, bool on);
// From now on reads give the lower stream's bytes as they come, first those received but not
// used by a record. Call between reads, with record-by-record reads on; refused when decrypted
// bytes wait or a record is partly read (the last protected record did not end there).
Status tlsDetachReading(Stream& stream);
// From now on writes go to the lower stream as they are, and the TLS layer writes nothing more:
// no close_notify at shutdown, no answer to a key update. Call between writes; refused while
// protected bytes wait to go out.
Status tlsDetachWriting(Stream& stream);

// The names the server's certificate carries, for people reading a check: its subject's common
// name and its subject alternative names, as "CN=a, DNS:a, DNS:b, IP:192.0.2.1"; empty when the
// stream is not a TLS stream or the server sent no certificate.
std::string tlsPeerCertificateNames(const Stream& stream);

}  // namespace engine
