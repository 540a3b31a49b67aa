#include "transport/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include "transport/layered_stream.h"
#include "transport/transport_error.h"

namespace engine {

std::string takeOpenSslErrors() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char line[256];
    ERR_error_string_n(code, line, sizeof line);
    if (!text.empty()) text += "; ";
    text += line;
  }
  return text;
}

namespace {

// The two rings between OpenSSL and the layer below (a BIO pair). Reads of the layer below go
// straight into the input ring and writes go straight out of the output ring, so no bytes are
// copied through buffers of our own. The input ring holds several full records; the output ring
// holds the records of a 64 KiB write at once (larger writes are encrypted in turns).
constexpr size_t kInputRingBytes = 64 * 1024;
constexpr size_t kOutputRingBytes = 96 * 1024;

// All TLS state of one connection. Runs on the event-loop thread only. At most one user read and
// one user write are outstanding (the Stream contract); each direction of the layer below has at
// most one operation in flight. pump() moves every pending operation as far as the buffered
// bytes allow, so the order in which completions arrive does not matter.
class TlsCore : public std::enable_shared_from_this<TlsCore> {
 public:
  // `network` is the outer half of the BIO pair whose inner half `ssl` uses; both are owned.
  TlsCore(asio::io_context& io, StreamPtr lower, std::shared_ptr<TlsClientContext> context,
          SSL* ssl, BIO* network)
      : io_(io),
        lower_(std::move(lower)),
        context_(std::move(context)),
        ssl_(ssl),
        network_(network) {}
  ~TlsCore() {
    SSL_free(ssl_);
    BIO_free(network_);
  }

  void handshake(TlsHandler handler) {
    handshakeHandler_ = std::move(handler);
    pump();
  }

  void asyncReadSome(asio::mutable_buffer buffer, IoHandler handler) {
    if (closed_ || failure_) return post(std::move(handler), closedError(), 0);
    if (buffer.size() == 0) return post(std::move(handler), {}, 0);
    readBuffer_ = buffer;
    readHandler_ = std::move(handler);
    pump();
  }

  void asyncWrite(asio::const_buffer buffer, IoHandler handler) {
    if (closed_ || failure_ || shutdownRequested_) {
      return post(std::move(handler),
                  shutdownRequested_ && !closed_ && !failure_
                      ? std::error_code(asio::error::shut_down)
                      : closedError(),
                  0);
    }
    if (buffer.size() == 0) return post(std::move(handler), {}, 0);
    writeBuffer_ = buffer;
    writeEncrypted_ = false;
    writeHandler_ = std::move(handler);
    pump();
  }

  void shutdownSend() {
    if (closed_ || failure_ || shutdownRequested_) return;
    shutdownRequested_ = true;
    pump();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    lower_->close();
    failAll(asio::error::operation_aborted, "cancelled");
  }

  std::string peerCertificateNames() const {
    const X509* certificate = SSL_get0_peer_certificate(ssl_);
    if (certificate == nullptr) return {};
    std::vector<std::string> names;
    const X509_NAME* subject = X509_get_subject_name(certificate);
    for (int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); index >= 0;
         index = X509_NAME_get_index_by_NID(subject, NID_commonName, index)) {
      const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
      unsigned char* text = nullptr;
      const int length = ASN1_STRING_to_UTF8(&text, value);
      if (length >= 0) names.push_back("CN=" + std::string(reinterpret_cast<char*>(text), length));
      OPENSSL_free(text);
    }
    auto* alternatives = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; alternatives && i < sk_GENERAL_NAME_num(alternatives); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(alternatives, i);
      if (name->type == GEN_DNS) {
        const ASN1_STRING* dns = name->d.dNSName;
        names.push_back("DNS:" +
                        std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                    static_cast<size_t>(ASN1_STRING_length(dns))));
      } else if (name->type == GEN_IPADD) {
        const ASN1_OCTET_STRING* ip = name->d.iPAddress;
        const int length = ASN1_STRING_length(ip);
        if (length != 4 && length != 16) continue;
        std::array<unsigned char, 16> bytes{};
        std::memcpy(bytes.data(), ASN1_STRING_get0_data(ip), static_cast<size_t>(length));
        char text[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(length == 4 ? AF_INET : AF_INET6, bytes.data(), text, sizeof text);
        names.push_back(std::string("IP:") + text);
      }
    }
    GENERAL_NAMES_free(alternatives);
    std::string joined;
    for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
    return joined;
  }

  void readRecordByRecord(bool on) { recordByRecord_ = on; }

  Status detachReading() {
    if (handshakeHandler_ || readHandler_)
      return engine::fail("a read or the handshake is in progress");
    if (failure_ || closed_) return engine::fail("the TLS stream has ended");
    if (!recordByRecord_) return engine::fail("reads were not record by record");
    if (SSL_pending(ssl_) > 0) return engine::fail("decrypted bytes wait to be read");
    if (SSL_has_pending(ssl_) == 1) return engine::fail("a TLS record is partly read");
    readDetached_ = true;
    return {};
  }

  Status detachWriting() {
    if (handshakeHandler_ || writeHandler_)
      return engine::fail("a write or the handshake is in progress");
    if (failure_ || closed_) return engine::fail("the TLS stream has ended");
    if (shutdownRequested_) return engine::fail("the sending side is shut down");
    if (lowerWriteInFlight_ || BIO_ctrl_pending(network_) > 0) {
      return engine::fail("protected bytes wait to go out");
    }
    writeDetached_ = true;
    return {};
  }

  std::string selectedProtocol() const {
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl_, &protocol, &length);
    return protocol ? std::string(reinterpret_cast<const char*>(protocol), length) : std::string();
  }

 private:
  std::error_code closedError() const {
    return failure_ ? failure_ : std::error_code(asio::error::operation_aborted);
  }

  void post(IoHandler handler, std::error_code error, size_t bytes) {
    postCompletion(io_, std::move(handler), error, bytes);
  }

  void failAll(std::error_code error, const std::string& reason) {
    failPendingOperations(io_, handshakeHandler_, readHandler_, writeHandler_, error, reason);
  }

  // After a failure the connection is useless: release it now, since after a failed handshake
  // nobody else holds this core.
  void fail(std::error_code error, const std::string& reason) {
    if (!failure_) failure_ = error;
    failAll(error, reason);
    lower_->close();
  }

  std::string handshakeFailureReason(int sslError) {
    const long verify = SSL_get_verify_result(ssl_);
    std::string reason;
    if (verify != X509_V_OK) {
      reason =
          std::string("certificate verification failed: ") + X509_verify_cert_error_string(verify);
    }
    std::string library = takeOpenSslErrors();
    if (reason.empty()) {
      reason = library.empty() ? "TLS handshake failed (SSL error " + std::to_string(sslError) + ")"
                               : library;
    }
    return reason;
  }

  void pump() {
    if (closed_ || failure_) return;
    bool needInput = false;

    if (handshakeHandler_) {
      ERR_clear_error();
      const int result = SSL_do_handshake(ssl_);
      if (result == 1) {
        auto handler = std::move(handshakeHandler_);
        handshakeHandler_ = nullptr;
        StreamPtr stream = std::make_unique<LayeredStream<TlsCore>>(shared_from_this());
        asio::post(io_, [handler = std::move(handler), stream = std::move(stream)]() mutable {
          handler({}, "", std::move(stream));
        });
      } else {
        const int sslError = SSL_get_error(ssl_, result);
        if (sslError == SSL_ERROR_WANT_READ && !lowerEof_) {
          needInput = true;
        } else if (sslError == SSL_ERROR_WANT_WRITE) {
          // The output ring is full: flushing below runs pump() again once it drained.
        } else {
          // An end of the stream shows as WANT_READ, or as ZERO_RETURN where EOF counts as a
          // close (SSL_OP_IGNORE_UNEXPECTED_EOF).
          const std::string reason =
              lowerEof_ && (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_ZERO_RETURN)
                  ? "connection closed during the TLS handshake"
                  : handshakeFailureReason(sslError);
          flushOutput();  // let the alert reach the server where possible
          return fail(TransportError::tlsHandshake, reason);
        }
      }
    }

    if (!handshakeHandler_ && readHandler_ && readDetached_) {
      // What the ring holds is the lower stream's, byte for byte.
      const int bytes = BIO_read(SSL_get_rbio(ssl_), readBuffer_.data(),
                                 static_cast<int>(std::min<size_t>(readBuffer_.size(), INT_MAX)));
      if (bytes > 0) {
        post(std::exchange(readHandler_, nullptr), {}, static_cast<size_t>(bytes));
      } else if (lowerEof_) {
        post(std::exchange(readHandler_, nullptr), asio::error::eof, 0);
      } else {
        needInput = true;
      }
    }

    if (!handshakeHandler_ && readHandler_ && !readDetached_) {
      ERR_clear_error();
      size_t bytes = 0;
      const int result = SSL_read_ex(ssl_, readBuffer_.data(), readBuffer_.size(), &bytes);
      if (result == 1) {
        post(std::exchange(readHandler_, nullptr), {},
             bytes + (recordByRecord_ ? 0 : readMoreRecords(bytes)));
      } else {
        const int sslError = SSL_get_error(ssl_, result);
        if (sslError == SSL_ERROR_WANT_READ && !lowerEof_) {
          needInput = true;
        } else if (sslError == SSL_ERROR_WANT_WRITE) {
          // Reading had something to send (a key update answer): retried after the flush.
        } else if (sslError == SSL_ERROR_ZERO_RETURN || sslError == SSL_ERROR_WANT_READ) {
          post(std::exchange(readHandler_, nullptr), asio::error::eof, 0);
        } else {
          return fail(TransportError::tlsProtocol, deferredErrors_.empty()
                                                       ? takeOpenSslErrors()
                                                       : std::exchange(deferredErrors_, {}));
        }
      }
    }

    if (!handshakeHandler_ && writeHandler_ && writeDetached_) {
      if (!lowerWriteInFlight_) writeRaw();
    } else if (!handshakeHandler_ && writeHandler_ && !writeEncrypted_) {
      ERR_clear_error();
      size_t bytes = 0;
      // Partial writes stay off: after WANT_WRITE the same buffer is offered again and OpenSSL
      // goes on where it stopped, until the whole buffer is encrypted.
      const int result = SSL_write_ex(ssl_, writeBuffer_.data(), writeBuffer_.size(), &bytes);
      const int sslError = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, result);
      if (result == 1) {
        writeEncrypted_ = true;
      } else if (sslError == SSL_ERROR_WANT_WRITE) {
        // The output ring is full: retried once the flush below has drained it.
      } else if (sslError == SSL_ERROR_WANT_READ && !lowerEof_) {
        needInput = true;
      } else {
        return fail(TransportError::tlsProtocol, takeOpenSslErrors());
      }
    }

    if (!handshakeHandler_ && shutdownRequested_ && !shutdownSent_ && !writeHandler_) {
      ERR_clear_error();
      // Queues close_notify (we never wait for the peer's); not once the writes went raw.
      if (!writeDetached_) SSL_shutdown(ssl_);
      shutdownSent_ = true;
    }

    flushOutput();
    const bool outputIdle = !lowerWriteInFlight_ && BIO_ctrl_pending(network_) == 0;
    if (writeHandler_ && writeEncrypted_ && outputIdle) {
      post(std::exchange(writeHandler_, nullptr), {}, writeBuffer_.size());
    }
    if (shutdownSent_ && !lowerShutdown_ && outputIdle) {
      lowerShutdown_ = true;
      lower_->shutdownSend();
    }
    if (needInput && !lowerReadInFlight_) readLower();
  }

  // SSL_read_ex yields one record (at most 16 KiB) per call: take every further record already
  // buffered, so the caller gets up to its whole buffer per read and writes it on in one piece.
  // A failure here is left for the next read to report (OpenSSL keeps the state), with its text.
  size_t readMoreRecords(size_t filled) {
    auto* out = static_cast<uint8_t*>(readBuffer_.data());
    size_t more = 0;
    while (filled + more < readBuffer_.size() &&
           (SSL_pending(ssl_) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl_)) > 0)) {
      size_t bytes = 0;
      const int result =
          SSL_read_ex(ssl_, out + filled + more, readBuffer_.size() - filled - more, &bytes);
      if (result != 1) {
        deferredErrors_ = takeOpenSslErrors();
        break;
      }
      more += bytes;
    }
    return more;
  }

  // Writes the output ring's readable part straight from the ring; the bytes are consumed only
  // once written, so OpenSSL cannot reuse that space while the write is in flight.
  void flushOutput() {
    if (lowerWriteInFlight_) return;
    char* data = nullptr;
    const int available = BIO_nread0(network_, &data);
    if (available <= 0) return;
    if (writeDetached_) {
      // A record now would land inside the raw bytes and break them for the peer.
      BIO_nread(network_, &data, available);
      return;
    }
    lowerWriteInFlight_ = true;
    lower_->asyncWrite(
        asio::buffer(data, static_cast<size_t>(available)),
        [self = shared_from_this(), available](const std::error_code& error, size_t) {
          self->lowerWriteInFlight_ = false;
          if (self->closed_) return;
          if (error) return self->fail(error, error.message());
          char* written = nullptr;
          BIO_nread(self->network_, &written, available);
          self->pump();
        });
  }

  // A write after the write side was detached: the caller's bytes as they are.
  void writeRaw() {
    lowerWriteInFlight_ = true;
    lower_->asyncWrite(writeBuffer_,
                       [self = shared_from_this()](const std::error_code& error, size_t bytes) {
                         self->lowerWriteInFlight_ = false;
                         if (self->closed_) return;
                         if (error) return self->fail(error, error.message());
                         self->post(std::exchange(self->writeHandler_, nullptr), {}, bytes);
                         self->pump();
                       });
  }

  // Reads the layer below straight into the input ring's free space.
  void readLower() {
    char* space = nullptr;
    const int room = BIO_nwrite0(network_, &space);
    if (room <= 0) {
      // Cannot happen while the ring holds more than the largest record OpenSSL waits for.
      return fail(TransportError::tlsProtocol, "TLS input ring full");
    }
    lowerReadInFlight_ = true;
    lower_->asyncReadSome(asio::buffer(space, static_cast<size_t>(room)),
                          [self = shared_from_this()](const std::error_code& error, size_t bytes) {
                            self->lowerReadInFlight_ = false;
                            if (self->closed_) return;
                            if (error == asio::error::eof) {
                              self->lowerEof_ = true;
                              BIO_shutdown_wr(self->network_);  // OpenSSL's reads now see the end
                            } else if (error) {
                              return self->fail(error, error.message());
                            } else {
                              char* filled = nullptr;
                              BIO_nwrite(self->network_, &filled, static_cast<int>(bytes));
                            }
                            self->pump();
                          });
  }

  asio::io_context& io_;
  StreamPtr lower_;
  std::shared_ptr<TlsClientContext> context_;  // keeps SSL_CTX alive for ssl_
  SSL* ssl_;
  BIO* network_;  // our half of the BIO pair

  TlsHandler handshakeHandler_;
  asio::mutable_buffer readBuffer_;
  IoHandler readHandler_;
  asio::const_buffer writeBuffer_;
  IoHandler writeHandler_;
  bool writeEncrypted_ = false;

  bool lowerReadInFlight_ = false;
  bool lowerWriteInFlight_ = false;
  bool lowerEof_ = false;
  bool shutdownRequested_ = false;
  bool shutdownSent_ = false;
  bool lowerShutdown_ = false;
  bool closed_ = false;
  bool recordByRecord_ = false;  // reads stop at the end of a record
  bool readDetached_ = false;    // reads take the lower stream's bytes as they are
  bool writeDetached_ = false;   // writes go to the lower stream as they are
  std::error_code failure_;
  std::string deferredErrors_;  // OpenSSL's text for a failure met after bytes were delivered
};

}  // namespace

Result<std::shared_ptr<TlsClientContext>> TlsClientContext::create(
    const std::vector<std::string>& alpn) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return fail("cannot create a TLS context: " + takeOpenSslErrors());
  std::shared_ptr<TlsClientContext> context(new TlsClientContext(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                               // A TCP close without close_notify ends the stream like EOF: the
                               // tunnelled protocol carries its own framing.
                               SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return fail("cannot load the system trust store: " + takeOpenSslErrors());
  }
  if (!alpn.empty()) {
    std::vector<unsigned char> wire;
    for (const std::string& protocol : alpn) {
      if (protocol.empty() || protocol.size() > 255) {
        return fail("invalid ALPN protocol name \"" + protocol + "\"");
      }
      wire.push_back(static_cast<unsigned char>(protocol.size()));
      wire.insert(wire.end(), protocol.begin(), protocol.end());
    }
    if (SSL_CTX_set_alpn_protos(ctx, wire.data(), static_cast<unsigned>(wire.size())) != 0) {
      return fail("cannot set ALPN: " + takeOpenSslErrors());
    }
  }
  return context;
}

TlsClientContext::~TlsClientContext() {
  SSL_CTX_free(ctx_);
}

std::function<void()> tlsConnect(asio::io_context& io, StreamPtr lower,
                                 std::shared_ptr<TlsClientContext> context,
                                 const std::string& serverName, TlsHandler handler) {
  auto refuse = [&](const std::string& reason) {
    asio::post(io, [handler = std::move(handler), reason] {
      handler(TransportError::tlsHandshake, reason, nullptr);
    });
    return std::function<void()>([] {});
  };
  if (serverName.empty()) return refuse("no server name to verify the certificate against");
  ERR_clear_error();
  SSL* ssl = SSL_new(context->native());
  if (!ssl) return refuse("cannot create a TLS connection: " + takeOpenSslErrors());
  BIO* network = tlsAttachBuffers(ssl);
  if (!network) {
    SSL_free(ssl);
    return refuse("cannot create TLS buffers");
  }

  std::error_code notIp;
  const auto literal = asio::ip::make_address(serverName, notIp);
  bool configured;
  if (!notIp) {
    // No SNI for addresses (RFC 6066); the certificate must list the address itself.
    configured = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), literal.to_string().c_str());
  } else {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    configured = SSL_set_tlsext_host_name(ssl, serverName.c_str()) == 1 &&
                 SSL_set1_host(ssl, serverName.c_str()) == 1;
  }
  if (!configured) {
    SSL_free(ssl);
    BIO_free(network);
    return refuse("invalid TLS server name \"" + serverName + "\"");
  }

  return tlsHandshakePrepared(io, std::move(lower), std::move(context), ssl, network,
                              std::move(handler));
}

BIO* tlsAttachBuffers(SSL* ssl) {
  BIO* inner = nullptr;
  BIO* network = nullptr;
  if (BIO_new_bio_pair(&inner, kOutputRingBytes, &network, kInputRingBytes) != 1) return nullptr;
  SSL_set_bio(ssl, inner, inner);  // one reference for both directions
  SSL_set_connect_state(ssl);
  return network;
}

std::function<void()> tlsHandshakePrepared(asio::io_context& io, StreamPtr lower,
                                           std::shared_ptr<TlsClientContext> context, SSL* ssl,
                                           BIO* network, TlsHandler handler) {
  auto core = std::make_shared<TlsCore>(io, std::move(lower), std::move(context), ssl, network);
  core->handshake(std::move(handler));
  return [weak = std::weak_ptr<TlsCore>(core)] {
    if (auto live = weak.lock()) live->close();
  };
}

namespace {
TlsCore* tlsCoreOf(Stream& stream) {
  auto* tls = dynamic_cast<LayeredStream<TlsCore>*>(&stream);
  return tls ? &tls->core() : nullptr;
}
}  // namespace

void tlsReadRecordByRecord(Stream& stream, bool on) {
  if (auto* core = tlsCoreOf(stream)) core->readRecordByRecord(on);
}

Status tlsDetachReading(Stream& stream) {
  auto* core = tlsCoreOf(stream);
  return core ? core->detachReading() : fail("not a TLS stream");
}

Status tlsDetachWriting(Stream& stream) {
  auto* core = tlsCoreOf(stream);
  return core ? core->detachWriting() : fail("not a TLS stream");
}

std::string tlsNegotiatedProtocol(const Stream& stream) {
  const auto* tls = dynamic_cast<const LayeredStream<TlsCore>*>(&stream);
  if (!tls) return {};
  return tls->core().selectedProtocol();
}

std::string tlsPeerCertificateNames(const Stream& stream) {
  const auto* tls = dynamic_cast<const LayeredStream<TlsCore>*>(&stream);
  if (!tls) return {};
  return tls->core().peerCertificateNames();
}

}  // namespace engine
