// How the ClientHello is made. OpenSSL draws the hello's random, its legacy session id and the
// X25519 key share's private key from the library context's random generator, and offers no way
// to set the session id after the fact (the handshake transcript covers it). REALITY connections
// therefore run in a library context of their own whose generator is ours (a built-in provider
// below), scripted per connection on the calling thread:
//   1. record: a throw-away SSL writes a ClientHello while every draw is recorded;
//   2. we find the draw that became the session id (its bytes sit at the session id's place) and
//      the one that became the key share's private key (its X25519 public key is in the hello),
//      derive the token from that hello and the server's public key;
//   3. replay: the real SSL writes its ClientHello from the same draws, the session id draw
//      replaced by the token, so its hello is the first one with the token in place (checked byte
//      for byte before anything is sent).
// Draws outside a script (and all later in the connection) come from OpenSSL's own generator.
#include "transport/reality.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "transport/transport_error.h"

namespace engine {
namespace reality {
namespace {

// --- The scripted random generator --------------------------------------------------------------

struct RandomScript {
  bool replay = false;
  // One entry per generate call, in the order OpenSSL made them. Replay matches by position and
  // length alone, so both passes must configure their SSL the same way.
  std::vector<Bytes> draws;
  // Index of the next draw to hand out in replay; recording leaves it at 0. After a faithful
  // replay it equals draws.size().
  size_t next = 0;
  bool diverged = false;  // the replay asked for something the recording did not hold
};
// Set only around SSL_do_handshake in prepareHello. Being per thread, it leaves handshakes on
// other threads with the ordinary random source, although they share the library context.
thread_local RandomScript* activeScript = nullptr;

bool realRandom(unsigned char* out, size_t length) {
  // It has to be the default context: asking the REALITY library context for random bytes would
  // lead straight back into drbgGenerate.
  return RAND_bytes_ex(nullptr, out, length, 0) == 1;  // the default context's own generator
}

struct DrbgState {
  // The generator keeps its state in activeScript, not here. The object exists because OpenSSL
  // takes a null result from the new-context function as a failure.
  int unused = 0;
};

void* drbgNew(void*, void*, const OSSL_DISPATCH*) {
  return new DrbgState;
}
void drbgFree(void* state) {
  delete static_cast<DrbgState*>(state);
}
int drbgInstantiate(void*, unsigned int, int, const unsigned char*, size_t, const OSSL_PARAM[]) {
  // There is nothing to seed, since the bytes come from a script or from the default context, so
  // the entropy and parameters passed in are ignored.
  return 1;
}
int drbgUninstantiate(void*) {
  return 1;
}
int drbgGenerate(void*, unsigned char* out, size_t length, unsigned int, int, const unsigned char*,
                 size_t) {
  // Three modes: without a script the bytes are simply random; a recording script gets fresh
  // random bytes and a copy of them; a replaying script supplies the stored bytes.
  RandomScript* script = activeScript;
  if (script == nullptr) return realRandom(out, length);
  if (!script->replay) {
    // A failed draw is reported to OpenSSL and not recorded, so the list holds only bytes the
    // hello could really have been built from.
    if (!realRandom(out, length)) return 0;
    script->draws.emplace_back(out, out + length);
    return 1;
  }
  // The lengths must agree as well as the order. With recorded draws of 32, 32 and 16 bytes, a
  // third request for 32 does not match: it marks the script as diverged and gets fresh bytes.
  if (script->next < script->draws.size() && script->draws[script->next].size() == length) {
    std::memcpy(out, script->draws[script->next++].data(), length);
    return 1;
  }
  // Only noted here, because the handshake is still running inside OpenSSL. prepareHello looks at
  // the flag afterwards and drops the connection before its hello is sent.
  script->diverged = true;
  return realRandom(out, length);
}
int drbgReseed(void*, int, const unsigned char*, size_t, const unsigned char*, size_t) {
  return 1;
}
int drbgEnableLocking(void*) {
  // No lock is needed: the generator object holds no changing state, and the script belongs to a
  // single thread.
  return 1;
}
int drbgLock(void*) {
  return 1;
}
void drbgUnlock(void*) {}
const OSSL_PARAM* drbgGettable(void*, void*) {
  static const OSSL_PARAM params[] = {OSSL_PARAM_int(OSSL_RAND_PARAM_STATE, nullptr),
                                      OSSL_PARAM_uint(OSSL_RAND_PARAM_STRENGTH, nullptr),
                                      OSSL_PARAM_size_t(OSSL_RAND_PARAM_MAX_REQUEST, nullptr),
                                      OSSL_PARAM_END};
  return params;
}
int drbgGetParams(void*, OSSL_PARAM params[]) {
  OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_STATE);
  // OpenSSL asks for these values through its generic RAND layer and refuses to use a generator
  // that does not report itself ready.
  if (p && !OSSL_PARAM_set_int(p, EVP_RAND_STATE_READY)) return 0;
  p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_STRENGTH);
  if (p && !OSSL_PARAM_set_uint(p, 256)) return 0;
  p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_MAX_REQUEST);
  // The largest single request, 65536 bytes. OpenSSL splits a longer one into several generate
  // calls, each of which would be a draw of its own in a script.
  if (p && !OSSL_PARAM_set_size_t(p, 1 << 16)) return 0;
  return 1;
}

template <class F>
void (*asFunction(F* function))(void) {
  // OpenSSL casts each pointer back to the signature that belongs to its function id, so the
  // functions in the tables must have exactly the parameter types of their ids; the compiler
  // cannot check this.
  return reinterpret_cast<void (*)(void)>(function);
}

const OSSL_DISPATCH kDrbgFunctions[] = {
    {OSSL_FUNC_RAND_NEWCTX, asFunction(drbgNew)},
    {OSSL_FUNC_RAND_FREECTX, asFunction(drbgFree)},
    {OSSL_FUNC_RAND_INSTANTIATE, asFunction(drbgInstantiate)},
    {OSSL_FUNC_RAND_UNINSTANTIATE, asFunction(drbgUninstantiate)},
    {OSSL_FUNC_RAND_GENERATE, asFunction(drbgGenerate)},
    {OSSL_FUNC_RAND_RESEED, asFunction(drbgReseed)},
    {OSSL_FUNC_RAND_ENABLE_LOCKING, asFunction(drbgEnableLocking)},
    {OSSL_FUNC_RAND_LOCK, asFunction(drbgLock)},
    {OSSL_FUNC_RAND_UNLOCK, asFunction(drbgUnlock)},
    {OSSL_FUNC_RAND_GETTABLE_CTX_PARAMS, asFunction(drbgGettable)},
    {OSSL_FUNC_RAND_GET_CTX_PARAMS, asFunction(drbgGetParams)},
    {0, nullptr}};

constexpr const char* kDrbgName = "VANTORQ-SCRIPTED";
constexpr const char* kProviderName = "vantorq-reality-random";
// Serves both as the property definition of the algorithm and as the query that selects it, so the
// two sides must stay the same text.
constexpr const char* kProviderQuery = "provider=vantorq-reality-random";

const OSSL_ALGORITHM kRandAlgorithms[] = {
    {kDrbgName, kProviderQuery, kDrbgFunctions, "scripted random for REALITY hellos"},
    {nullptr, nullptr, nullptr, nullptr}};

const OSSL_ALGORITHM* providerQuery(void*, int operation, int* noCache) {
  *noCache = 0;
  // Only random generation is offered. For any other operation the null answer makes OpenSSL look
  // to the default provider loaded beside this one.
  return operation == OSSL_OP_RAND ? kRandAlgorithms : nullptr;
}

const OSSL_DISPATCH kProviderFunctions[] = {
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, asFunction(providerQuery)}, {0, nullptr}};

int providerInit(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out,
                 void** providerContext) {
  *out = kProviderFunctions;
  *providerContext = nullptr;
  return 1;
}

// The library context of every REALITY connection, made once.
class LibraryContext {
 public:
  LibraryContext() {
    // The order matters: the built-in provider is registered before it is loaded, and the
    // generator type is chosen before anything draws from the context. The default provider is
    // loaded by name because loading any provider explicitly turns off OpenSSL's automatic
    // fallback to it.
    context_ = OSSL_LIB_CTX_new();
    if (!context_ || OSSL_PROVIDER_add_builtin(context_, kProviderName, providerInit) != 1 ||
        !(random_ = OSSL_PROVIDER_load(context_, kProviderName)) ||
        !(cryptography_ = OSSL_PROVIDER_load(context_, "default")) ||
        RAND_set_DRBG_type(context_, kDrbgName, kProviderQuery, nullptr, nullptr) != 1) {
      // A constructor has no other way to report this without throwing.
      // RealityClientContext::create reads the text and refuses to go on when it is not empty.
      error_ = "cannot set up the REALITY library context: " + takeOpenSslErrors();
    }
  }
  ~LibraryContext() {
    // Each load holds a reference of its own, which freeing the context leaves.
    if (random_) OSSL_PROVIDER_unload(random_);
    if (cryptography_) OSSL_PROVIDER_unload(cryptography_);
    OSSL_LIB_CTX_free(context_);
  }
  LibraryContext(const LibraryContext&) = delete;
  LibraryContext& operator=(const LibraryContext&) = delete;

  OSSL_LIB_CTX* context() const { return context_; }
  const std::string& error() const { return error_; }

 private:
  OSSL_LIB_CTX* context_ = nullptr;
  OSSL_PROVIDER* random_ = nullptr;
  OSSL_PROVIDER* cryptography_ = nullptr;
  std::string error_;
};

// Each TLS context made in it holds it, so it goes after the last of them, also at exit.
std::shared_ptr<const LibraryContext> libraryContext() {
  // Built on first use, and C++ makes that initialisation thread-safe. A failed setup is kept too,
  // so later calls to create() report the same error and do not try again.
  static const auto shared = std::make_shared<const LibraryContext>();
  return shared;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

}  // namespace

// The plain X25519 exchange, run in the default library context, so it neither uses nor disturbs
// the scripted generator. A key of the wrong size gives no result.
std::optional<std::array<uint8_t, 32>> x25519(std::span<const uint8_t> privateKey,
                                              std::span<const uint8_t> peerPublicKey) {
  if (privateKey.size() != 32 || peerPublicKey.size() != 32) return std::nullopt;
  PkeyPtr own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), 32),
              EVP_PKEY_free);
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(), 32),
               EVP_PKEY_free);
  if (!own || !peer) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> derive(
      EVP_PKEY_CTX_new(own.get(), nullptr), EVP_PKEY_CTX_free);
  std::array<uint8_t, 32> secret{};
  size_t length = secret.size();
  if (!derive || EVP_PKEY_derive_init(derive.get()) != 1 ||
      EVP_PKEY_derive_set_peer(derive.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(derive.get(), secret.data(), &length) != 1 || length != 32) {
    return std::nullopt;  // also for a low-order peer key (an all-zero result)
  }
  return secret;
}

// Lets prepareHello test whether a recorded draw was used as a private key: compute the public
// half and look for it in the hello.
std::optional<std::array<uint8_t, 32>> x25519PublicKey(std::span<const uint8_t> privateKey) {
  if (privateKey.size() != 32) return std::nullopt;
  PkeyPtr own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), 32),
              EVP_PKEY_free);
  std::array<uint8_t, 32> publicKey{};
  size_t length = publicKey.size();
  if (!own || EVP_PKEY_get_raw_public_key(own.get(), publicKey.data(), &length) != 1 ||
      length != 32) {
    return std::nullopt;
  }
  return publicKey;
}

std::optional<Bytes> hkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                                std::span<const uint8_t> info, size_t length) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kdf(
      EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), EVP_PKEY_CTX_free);
  Bytes out(length);
  // Both input and output for EVP_PKEY_derive: it goes in as the room in `out` and comes back as
  // the bytes written, which must match what was asked for.
  size_t produced = length;
  if (!kdf || EVP_PKEY_derive_init(kdf.get()) != 1 ||
      EVP_PKEY_CTX_set_hkdf_md(kdf.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(kdf.get(), salt.data(), static_cast<int>(salt.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(kdf.get(), ikm.data(), static_cast<int>(ikm.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(kdf.get(), info.data(), static_cast<int>(info.size())) != 1 ||
      EVP_PKEY_derive(kdf.get(), out.data(), &produced) != 1 || produced != length) {
    return std::nullopt;
  }
  return out;
}

// Returns the ciphertext with its tag appended, so the result is 16 bytes longer than the
// plaintext: 16 bytes in give 32 out. The key must be 32 bytes and the nonce 12.
std::optional<Bytes> aes256GcmSeal(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                   std::span<const uint8_t> aad,
                                   std::span<const uint8_t> plaintext) {
  if (key.size() != 32 || nonce.size() != 12) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> cipher(EVP_CIPHER_CTX_new(),
                                                                         EVP_CIPHER_CTX_free);
  Bytes out(plaintext.size() + 16);
  int length = 0;
  // The order is fixed by GCM: key and nonce, then the additional data (an update with a null
  // output), then the plaintext. The tag can be read only after the final call and lands right
  // behind the ciphertext.
  if (!cipher ||
      EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(cipher.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) !=
          1 ||
      EVP_EncryptUpdate(cipher.get(), out.data(), &length, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(cipher.get(), out.data() + length, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size()) !=
          1) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::array<uint8_t, 64>> hmacSha512(std::span<const uint8_t> key,
                                                  std::span<const uint8_t> data) {
  std::array<uint8_t, 64> mac{};
  unsigned int length = 0;
  // HMAC returns null on failure. The length is compared as well, so a caller gets 64 full bytes
  // or nothing.
  if (!HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
            mac.data(), &length) ||
      length != mac.size()) {
    return std::nullopt;
  }
  return mac;
}

std::optional<ClientHelloLayout> locateClientHello(std::span<const uint8_t> record) {
  // Record: type 22, version, length; message: type 1, 24-bit length, version, random, session id.
  constexpr size_t kRecordHeader = 5;
  constexpr size_t kMessageHeader = 4;
  // The least that holds the fixed fields up to the end of a 32-byte session id: 5 + 4 + 2 + 32 +
  // 1 + 32 = 76 bytes. The fixed offsets read below all lie within it.
  if (record.size() < kRecordHeader + kMessageHeader + 2 + 32 + 1 + 32) return std::nullopt;
  if (record[0] != 22 || record[1] != 3) return std::nullopt;
  const size_t recordLength = static_cast<size_t>(record[3]) << 8 | record[4];
  // The span must be exactly one record, with nothing after it. For 517 bytes the length field has
  // to say 512.
  if (recordLength != record.size() - kRecordHeader) return std::nullopt;
  if (record[5] != 1) return std::nullopt;
  const size_t messageLength =
      static_cast<size_t>(record[6]) << 16 | static_cast<size_t>(record[7]) << 8 | record[8];
  // The message must fill the record, so a hello split over several records is refused. With a
  // record length of 512 the message length must be 508.
  if (messageLength + kMessageHeader != recordLength) return std::nullopt;
  ClientHelloLayout layout;
  layout.message = kRecordHeader;
  // Offset 5 + 4 + 2 = 11. The session id's length byte then sits at 43 and the id itself at 44 to
  // 75.
  layout.random = kRecordHeader + kMessageHeader + 2;
  // The token is exactly 32 bytes and replaces the id in place, so an empty or shorter id leaves
  // no room for it.
  if (record[layout.random + 32] != 32) return std::nullopt;
  layout.sessionId = layout.random + 32 + 1;
  return layout;
}

// Builds the 32-byte token that takes the session id's place. It encrypts a 16-byte block with a
// key derived from the shared secret and binds it to the rest of the hello as additional data. The
// derived key is returned too, because verifyCertificate needs it later.
std::optional<SessionToken> sealSessionId(std::span<const uint8_t> record,
                                          std::span<const uint8_t> sharedSecret,
                                          std::span<const uint8_t> shortId, uint32_t unixTime) {
  const auto layout = locateClientHello(record);
  if (!layout || shortId.size() > 8) return std::nullopt;
  // The hello's 32 random bytes serve twice: the first 20 are the HKDF salt, the last 12 the GCM
  // nonce. The real hello must therefore carry the same random as the one passed in here.
  const auto random = record.subspan(layout->random, 32);
  static constexpr uint8_t kInfo[] = {'R', 'E', 'A', 'L', 'I', 'T', 'Y'};
  const auto key = hkdfSha256(sharedSecret, random.first(20), kInfo, 32);
  if (!key) return std::nullopt;
  // Layout: the client version at the start, the time in bytes 4 to 7, the short id from byte 8.
  // Zero-filled, so a short id of 3 bytes is followed by 5 zeros.
  std::array<uint8_t, 16> plain{};
  std::copy(kClientVersion.begin(), kClientVersion.end(), plain.begin());
  // Big-endian seconds: a time of 0x65432100 is stored as 65 43 21 00.
  plain[4] = static_cast<uint8_t>(unixTime >> 24);
  plain[5] = static_cast<uint8_t>(unixTime >> 16);
  plain[6] = static_cast<uint8_t>(unixTime >> 8);
  plain[7] = static_cast<uint8_t>(unixTime);
  std::copy(shortId.begin(), shortId.end(), plain.begin() + 8);
  // The additional data is the handshake message without its 5-byte record header, hence the
  // offset of the session id relative to the message below.
  Bytes message(record.begin() + static_cast<ptrdiff_t>(layout->message), record.end());
  // The token cannot cover itself, so the id is zeroed before sealing. The receiver has to zero
  // the same 32 bytes before it can check the tag.
  std::fill_n(message.begin() + static_cast<ptrdiff_t>(layout->sessionId - layout->message), 32, 0);
  // 16 bytes of ciphertext and the 16-byte tag make up the 32 bytes of the session id.
  const auto sealed = aes256GcmSeal(*key, random.subspan(20, 12), message, plain);
  if (!sealed || sealed->size() != 32) return std::nullopt;
  SessionToken token;
  std::copy(sealed->begin(), sealed->end(), token.sessionId.begin());
  std::copy(key->begin(), key->end(), token.authKey.begin());
  return token;
}

}  // namespace reality

namespace {

using reality::Bytes;

// What the certificate check learnt; lives in the connection's SSL as ex data.
struct VerifyState {
  // The key sealSessionId derived for this connection; prepareHello fills it in before the
  // handshake goes on.
  std::array<uint8_t, 32> authKey{};
  bool temporaryCertificateValid = false;  // the server holds the private key
  // Tells a certificate that was looked at and rejected from a handshake that failed before any
  // arrived.
  bool sawLeaf = false;
  int chainError = X509_V_OK;  // the ordinary verification's complaint about a non-REALITY server
};

int verifyStateIndex() {
  // The slot number is reserved once for the process. prepareHello stores under it and
  // verifyCertificate reads under it, so both must go through this function.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The temporary certificate: an Ed25519 key whose certificate "signature" is the HMAC-SHA512 of
// that key under the shared key.
bool isBoundTemporaryCertificate(X509* certificate, const std::array<uint8_t, 32>& authKey) {
  // Borrowed from the certificate, like the signature below, so neither is freed here.
  EVP_PKEY* key = X509_get0_pubkey(certificate);
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) return false;
  std::array<uint8_t, 32> raw{};
  size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, raw.data(), &length) != 1 || length != raw.size()) {
    return false;
  }
  const ASN1_BIT_STRING* signature = nullptr;
  X509_get0_signature(&signature, nullptr, certificate);
  const auto expected = reality::hmacSha512(authKey, raw);
  // The length is checked before 64 bytes are read from the signature. An Ed25519 signature and an
  // HMAC-SHA512 are both 64 bytes, so the MAC fits in the signature field.
  return signature && expected && ASN1_STRING_length(signature) == 64 &&
         CRYPTO_memcmp(ASN1_STRING_get0_data(signature), expected->data(), 64) == 0;
}

// OpenSSL calls this during chain verification, possibly several times, with its own verdict so
// far in `preverified`. Returning 1 carries on and 0 ends the handshake.
int verifyCertificate(int preverified, X509_STORE_CTX* store) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* state = ssl ? static_cast<VerifyState*>(SSL_get_ex_data(ssl, verifyStateIndex())) : nullptr;
  // Without its state the check has no key to test against, so the connection is refused.
  if (!state) return 0;
  X509* certificate = X509_STORE_CTX_get_current_cert(store);
  // Depth 0 is the server's own certificate. Only that one can be bound to the shared key; issuers
  // further up get the ordinary verdict.
  if (X509_STORE_CTX_get_error_depth(store) == 0 && certificate) {
    state->sawLeaf = true;
    if (isBoundTemporaryCertificate(certificate, state->authKey)) {
      state->temporaryCertificateValid = true;
      // Accepts the certificate even where OpenSSL objected, for example to an unknown issuer: the
      // MAC under the shared key takes the place of the chain.
      return 1;
    }
  }
  // Not REALITY's certificate: the server must then be the real site, verified as usual, or the
  // handshake ends here.
  if (!preverified) {
    // Kept for realityConnect, which turns it into a readable reason once the handshake has
    // failed.
    state->chainError = X509_STORE_CTX_get_error(store);
    return 0;
  }
  return 1;
}

// The first ClientHello record the SSL wrote into its buffers, without taking it out.
std::optional<Bytes> pendingOutput(BIO* network) {
  char* data = nullptr;
  // Only peeks: the bytes stay in the BIO, so the second SSL's hello is still there for the
  // handshake code to send after it has been compared.
  const int available = BIO_nread0(network, &data);
  if (available <= 0) return std::nullopt;
  return Bytes(data, data + available);
}

struct PreparedHello {
  // Plain pointers without a destructor: whoever holds the struct frees both or passes them on.
  // Only `state` cleans up after itself, and the SSL points to it without owning it.
  SSL* ssl = nullptr;
  BIO* network = nullptr;
  std::unique_ptr<VerifyState> state;
};

// The two passes of the file comment. The SSL returned has written its ClientHello (held in its
// buffers) and carries `state`.
Result<PreparedHello> prepareHello(const RealityClientContext& context) {
  const RealityOptions& options = context.options();
  SSL_CTX* ctx = context.tls()->native();
  // Makes an SSL and runs it until its ClientHello is written. Both passes share this code so that
  // OpenSSL makes the same requests in the same order.
  auto newSsl = [&](reality::RandomScript* script) -> Result<PreparedHello> {
    ERR_clear_error();
    PreparedHello made;
    made.ssl = SSL_new(ctx);
    if (!made.ssl) return fail("cannot create a TLS connection: " + takeOpenSslErrors());
    made.network = tlsAttachBuffers(made.ssl);
    if (!made.network || SSL_set_tlsext_host_name(made.ssl, options.serverName.c_str()) != 1) {
      SSL_free(made.ssl);
      // The network side of the buffers is separate from the SSL and needs its own free.
      if (made.network) BIO_free(made.network);
      return fail("cannot set up the TLS connection: " + takeOpenSslErrors());
    }
    reality::activeScript = script;
    // Nothing is connected yet, so OpenSSL writes the hello, finds no answer and stops with
    // WANT_READ. That is the one outcome counted as success below.
    const int result = SSL_do_handshake(made.ssl);
    // Cleared at once, before any return: the script is a local of prepareHello, and later draws
    // on this thread must be random again.
    reality::activeScript = nullptr;
    if (result == 1 || SSL_get_error(made.ssl, result) != SSL_ERROR_WANT_READ) {
      SSL_free(made.ssl);
      BIO_free(made.network);
      return fail("OpenSSL did not write a ClientHello: " + takeOpenSslErrors());
    }
    return made;
  };
  auto release = [](PreparedHello& made) {
    SSL_free(made.ssl);
    BIO_free(made.network);
  };

  reality::RandomScript script;
  auto first = newSsl(&script);
  if (!first) return first.failure();
  // A copy, so the first SSL can be freed on the next line while the hello is still examined.
  const auto hello = pendingOutput(first->network);
  release(*first);
  const auto layout = hello ? reality::locateClientHello(*hello) : std::nullopt;
  if (!layout) return fail("OpenSSL's ClientHello has no 32-byte session id in one record");
  const auto sessionIdAt = hello->begin() + static_cast<ptrdiff_t>(layout->sessionId);
  const Bytes writtenId(sessionIdAt, sessionIdAt + 32);
  // draws.size() stands for "not found", as no valid index can equal it.
  size_t sessionIdDraw = script.draws.size();
  bool shareFound = false;
  std::optional<std::array<uint8_t, 32>> sharedSecret;
  for (size_t i = 0; i < script.draws.size(); ++i) {
    const Bytes& draw = script.draws[i];
    // The session id and an X25519 private key are both 32 bytes, so draws of other sizes cannot
    // be either.
    if (draw.size() != 32) continue;
    if (draw == writtenId) {
      sessionIdDraw = i;
      // Already identified, so it is not tried as a private key as well.
      continue;
    }
    // The private key never appears in the hello, so each remaining draw is tested through its
    // public half. If draw 2 is the key, its public key turns up in the key share, while the draw
    // behind the hello's random yields a public key that is found nowhere.
    const auto publicKey = reality::x25519PublicKey(draw);
    if (publicKey && std::search(hello->begin(), hello->end(), publicKey->begin(),
                                 publicKey->end()) != hello->end()) {
      shareFound = true;
      // The private half of our key share combined with the configured server key. The server can
      // reach the same secret from its own private key and the key share in the hello. An empty
      // result is kept apart from a share not found, to give a clearer reason below.
      sharedSecret = reality::x25519(draw, options.publicKey);
    }
  }
  if (sessionIdDraw == script.draws.size() || !shareFound) {
    return fail("cannot find the session id and the X25519 key share in OpenSSL's ClientHello");
  }
  if (!sharedSecret) return fail("the public key is not a usable X25519 key (a low-order point)");
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto token = reality::sealSessionId(
      *hello, *sharedSecret, options.shortId,
      static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count()));
  if (!token) return fail("cannot seal the REALITY session id");

  // The length stays 32, so the replay still matches this draw, and OpenSSL writes the token as
  // though it had drawn it.
  script.draws[sessionIdDraw].assign(token->sessionId.begin(), token->sessionId.end());
  script.replay = true;
  auto second = newSsl(&script);
  if (!second) return second.failure();
  // What the second hello must be: the first one with only the 32 bytes of the session id
  // exchanged.
  Bytes expected = *hello;
  std::copy(token->sessionId.begin(), token->sessionId.end(),
            expected.begin() + static_cast<ptrdiff_t>(layout->sessionId));
  // The token authenticates the hello it was computed from, so one differing byte would make it
  // useless to the server. The draws must also have been used up exactly, with none left over and
  // none beyond the recording.
  if (script.diverged || script.next != script.draws.size() ||
      pendingOutput(second->network) != expected) {
    release(*second);
    return fail("OpenSSL's second ClientHello differs from its first");
  }
  second->state = std::make_unique<VerifyState>();
  second->state->authKey = token->authKey;
  // A raw pointer: `state` must outlive the SSL's use of it. realityConnect sees to that by
  // holding it in the handshake's completion.
  SSL_set_ex_data(second->ssl, verifyStateIndex(), second->state.get());
  // Set only on the second SSL; the first never gets as far as a certificate. With SSL_VERIFY_PEER
  // a zero from the callback aborts the handshake.
  SSL_set_verify(second->ssl, SSL_VERIFY_PEER, verifyCertificate);
  // Makes OpenSSL's ordinary verification compare the certificate's name too, which matters when
  // the server turns out to be the real site.
  if (SSL_set1_host(second->ssl, options.serverName.c_str()) != 1) {
    release(*second);
    return fail("invalid server name \"" + options.serverName + "\"");
  }
  return std::move(*second);
}

std::string browserRequest(const RealityOptions& options) {
  // Path and name go into the request unescaped. RealityClientContext::create has refused spaces
  // and control characters in both, so neither can break a line or add a header.
  return "GET " + options.spiderPath + " HTTP/1.1\r\nHost: " + options.serverName +
         "\r\nUser-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, "
         "like Gecko) Chrome/124.0.0.0 Safari/537.36\r\nAccept: "
         "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
         "Accept-Language: en-US,en;q=0.9\r\nAccept-Encoding: gzip, deflate, br\r\n"
         "Connection: close\r\n\r\n";
}

// The spider: what a browser would ask of the real site, then the connection ends. The reason
// names what happened for the log; the stream never reaches the caller.
class Spider : public std::enable_shared_from_this<Spider> {
 public:
  Spider(StreamPtr stream, std::string request, std::string reason, TlsHandler handler)
      : stream_(std::move(stream)),
        request_(std::move(request)),
        reason_(std::move(reason)),
        handler_(std::move(handler)) {}

  void start() {
    // Nothing to ask in the protocol the site agreed on (h2): end at once. This runs in the
    // handshake's completion, never inside the caller's connect.
    if (request_.empty()) return finish();
    // The request is a member and the completion holds the spider, so the bytes stay in place
    // until the write is done.
    stream_->asyncWrite(asio::buffer(request_),
                        [self = shared_from_this()](const std::error_code& error, size_t) {
                          if (error) return self->finish();
                          self->read();
                        });
  }
  // The pending read or write then ends with an error, and finish() reports from there: never
  // inside the caller's cancel.
  void cancel() {
    // An empty handler means the result has been reported; a second cancel must not add its note
    // to the reason again.
    if (!handler_ || cancelled_) return;
    cancelled_ = true;
    reason_ += " (given up waiting for its answer)";
    stream_->close();
  }

 private:
  // Up to the end of the answer's first line: enough to name it, little enough to end soon.
  void read() {
    stream_->asyncReadSome(asio::buffer(buffer_),
                           [self = shared_from_this()](const std::error_code& error, size_t bytes) {
                             // Nothing more to do once the result has been handed over.
                             if (!self->handler_) return;
                             // Bytes that arrive together with an error still count, so an answer
                             // cut short by the close is quoted in the reason.
                             self->answer_.append(self->buffer_.data(), bytes);
                             // Ends at the first line break, at an error or at 4096 bytes. A
                             // server that sends no line break is dropped after two full buffers
                             // of 2048.
                             if (error || self->answer_.find("\r\n") != std::string::npos ||
                                 self->answer_.size() >= 4096) {
                               return self->finish();
                             }
                             self->read();
                           });
  }
  // The one place that reports, whichever step ended the spider. The handler is the "not yet done"
  // mark: it is taken out before it is called, so it runs once.
  void finish() {
    if (!handler_) return;
    // Without a line break, find gives npos and the whole answer is taken.
    std::string line = answer_.substr(0, answer_.find("\r\n"));
    // The line comes from the server and goes into a log message, so it is cut to 80 bytes and
    // stripped of control characters.
    if (line.size() > 80) line.resize(80);
    std::erase_if(line, [](char c) { return static_cast<unsigned char>(c) < 0x20; });
    const std::string heard = line.empty() ? "no answer" : "\"" + line + "\"";
    stream_->close();
    const std::string what = request_.empty()
                                 ? "it agreed on h2, so no browser-like request was sent"
                                 : "it answered the browser-like request with " + heard;
    std::exchange(handler_, nullptr)(TransportError::tlsHandshake,
                                     reason_ + "; " + what + "; no tunnel to it", nullptr);
  }

  StreamPtr stream_;
  std::string request_;
  std::string reason_;
  TlsHandler handler_;
  std::array<char, 2048> buffer_{};
  std::string answer_;
  bool cancelled_ = false;
};

struct Attempt {
  // Filled while the handshake runs and emptied when it completes. Together with `spider` it tells
  // a cancel which stage has something to stop.
  std::function<void()> cancelHandshake;
  std::shared_ptr<Spider> spider;
  bool done = false;
};

}  // namespace

// Checks the options once, so that connecting can rely on them, then builds the TLS context that
// connections made with this object share.
Result<std::shared_ptr<RealityClientContext>> RealityClientContext::create(RealityOptions options) {
  if (options.serverName.empty()) return fail("REALITY needs a server name");
  // The longest name a ClientHello's server name extension carries; OpenSSL refuses longer.
  if (options.serverName.size() > 255) {
    return fail("the REALITY server name is longer than 255 bytes");
  }
  // The token has 8 bytes for the short id, the second half of its 16-byte plaintext.
  if (options.shortId.size() > 8) return fail("the REALITY short id is longer than 8 bytes");
  if (options.spiderPath.empty() || options.spiderPath.front() != '/') {
    // An empty path becomes "/", and "news" becomes "/news".
    options.spiderPath = "/" + options.spiderPath;
  }
  if (std::any_of(options.spiderPath.begin(), options.spiderPath.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return fail("the REALITY spider path holds spaces or control characters");
  }
  if (std::any_of(options.serverName.begin(), options.serverName.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return fail("the REALITY server name holds spaces or control characters");
  }
  const auto library = reality::libraryContext();
  if (!library->error().empty()) return fail(library->error());
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new_ex(library->context(), nullptr, TLS_client_method());
  if (!ctx) return fail("cannot create a TLS context: " + takeOpenSslErrors());
  // `tls` takes over the context here together with a reference to the library context, so the
  // error returns below have nothing to free by hand.
  auto tls = TlsClientContext::adopt(ctx, library);
  // TLS 1.3 with an X25519 key share and a 32-byte legacy session id is what REALITY needs; the
  // suites and groups are in a browser's order.
  std::string alpn;
  for (const auto& protocol : options.alpn) {
    if (protocol.empty() || protocol.size() > 255) return fail("invalid ALPN name for REALITY");
    // ALPN wants each name behind a length byte, hence the limit of 255: "h2" and "http/1.1"
    // become 2, "h2", 8, "http/1.1", 12 bytes in all.
    alpn += static_cast<char>(protocol.size());
    alpn += protocol;
  }
  // Mind the return values: SSL_CTX_set_alpn_protos gives 0 on success, the other calls here give
  // 1.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(
          ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256") != 1 ||
      SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") != 1 ||
      (!alpn.empty() &&
       SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(alpn.data()),
                               static_cast<unsigned int>(alpn.size())) != 0) ||
      SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return fail("cannot set up the REALITY TLS context: " + takeOpenSslErrors());
  }
  // Middlebox compatibility is what makes OpenSSL put a 32-byte session id into a TLS 1.3 hello.
  // Without it the id is empty and locateClientHello finds no place for the token.
  SSL_CTX_set_options(ctx, SSL_OP_ENABLE_MIDDLEBOX_COMPAT | SSL_OP_NO_TICKET |
                               SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_COMPRESSION);
  // No session is kept for resumption: a resumed handshake carries no certificate, and the
  // certificate is how the server is recognised.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return std::shared_ptr<RealityClientContext>(
      new RealityClientContext(std::move(options), std::move(tls)));
}

std::function<void()> realityConnect(asio::io_context& io, StreamPtr lower,
                                     std::shared_ptr<RealityClientContext> context,
                                     TlsHandler handler) {
  // Runs entirely within this call, without network traffic: both passes write into memory
  // buffers.
  auto prepared = prepareHello(*context);
  if (!prepared) {
    // Posted, so the handler never runs inside realityConnect, before the caller has the cancel
    // function in hand.
    asio::post(io, [handler = std::move(handler), reason = "REALITY: " + prepared.error()] {
      handler(TransportError::tlsHandshake, reason, nullptr);
    });
    return [] {};
  }
  auto attempt = std::make_shared<Attempt>();
  // Shared so the completion below can hold it: the SSL keeps just a raw pointer to it, and the
  // result is read from it after the handshake.
  std::shared_ptr<VerifyState> state(std::move(prepared->state));
  const RealityOptions& options = context->options();
  // Copied, like the request, so the completion does not reach back into the context's options.
  const std::string name = options.serverName;
  std::string request = browserRequest(options);
  attempt->cancelHandshake = tlsHandshakePrepared(
      io, std::move(lower), context->tls(), prepared->ssl, prepared->network,
      [attempt, state, name, request = std::move(request), handler = std::move(handler)](
          const std::error_code& error, const std::string& reason, StreamPtr stream) mutable {
        // The handshake is over, so a cancel from here on must go to the spider or do nothing.
        attempt->cancelHandshake = nullptr;
        if (attempt->done) return;
        attempt->done = true;
        if (error) {
          std::string why = reason;
          // Replaces the TLS layer's reason only if the server's certificate was seen, was not
          // bound to the shared key and failed the ordinary check as well. Other failures, such as
          // a lost connection, keep their own reason.
          if (state->sawLeaf && !state->temporaryCertificateValid &&
              state->chainError != X509_V_OK) {
            why = "the server at " + name +
                  " is not the REALITY server for this public key (its certificate is not bound "
                  "to the shared key) and not a site with a valid certificate either (" +
                  X509_verify_cert_error_string(state->chainError) + ")";
          }
          return handler(error, "REALITY: " + why, nullptr);
        }
        // The only path that gives the caller a stream. A handshake that succeeded with an
        // ordinary certificate falls through to the spider and ends as an error.
        if (state->temporaryCertificateValid) return handler({}, "", std::move(stream));
        // Read before the stream is moved away. The request is HTTP/1.1 text, so it is passed on
        // only when the server chose "http/1.1" or nothing; with "h2" the spider gets an empty
        // request and stops at once.
        const std::string agreed = tlsNegotiatedProtocol(*stream);
        auto spider = std::make_shared<Spider>(
            std::move(stream),
            agreed.empty() || agreed == "http/1.1" ? std::move(request) : std::string(),
            "REALITY: the server is not the REALITY server for this public key and short id: it "
            "answered as the real site " +
                name + " (an ordinary certificate)",
            std::move(handler));
        // Stored before start(), so that a cancel during the request finds the spider.
        attempt->spider = spider;
        spider->start();
      });
  // Holds the attempt, so a spider the caller gives up on is ended too.
  return [attempt] {
    // Taken out before it is called, because the completion may run during the call and clears the
    // same member.
    if (attempt->cancelHandshake) std::exchange(attempt->cancelHandshake, nullptr)();
    // Without a spider this does nothing, so calling the function after the end, or twice, has no
    // further effect. A cancelled spider still reports through the handler once its pending read
    // or write ends.
    if (auto spider = std::exchange(attempt->spider, nullptr)) spider->cancel();
  };
}

}  // namespace engine
