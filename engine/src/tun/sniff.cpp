/*
 * Finds a host name in the opening bytes of a flow without keeping state, so a caller that gets
 * needMore calls again with a longer prefix from the same start. The HTTP and TLS sniffers can ask
 * for more; the QUIC one settles on a single datagram, which it decrypts with keys derived from
 * the packet itself. TLS and QUIC both end in serverNameInClientHello, which walks the message
 * with the bounds-checked Reader. Names from all three pass through found(), where
 * acceptableDomain lower-cases them and turns an unusable one into notThis.
 */
#include "tun/sniff.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <vector>

#include <asio/ip/address.hpp>

namespace engine::tun {
namespace {

using Result = Sniffed::Result;

// A name that fails the check makes the whole result notThis, so callers do not see a found result
// with a bad domain.
Sniffed found(std::string name) {
  if (!acceptableDomain(name)) return {};
  return {Result::found, std::move(name)};
}

// A cursor over untrusted bytes: every read checks the length first.
struct Reader {
  std::span<const uint8_t> bytes;
  size_t at = 0;
  bool ok = true;
  // After a failed read this gives 0, so later reads of a nonzero size fail too. A parser can
  // chain many reads and test ok once at the end.
  size_t left() const { return ok ? bytes.size() - at : 0; }
  // Big-endian. A short read returns 0 and moves nothing, so check ok before relying on a zero.
  uint64_t number(size_t size) {
    if (left() < size) {
      ok = false;
      return 0;
    }
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i) value = value << 8 | bytes[at++];
    return value;
  }
  // The result is a view into the same bytes, not a copy, and lives only as long as they do.
  std::span<const uint8_t> take(size_t size) {
    if (left() < size) {
      ok = false;
      return {};
    }
    auto out = bytes.subspan(at, size);
    at += size;
    return out;
  }
  // QUIC's variable-length integer (RFC 9000 section 16).
  uint64_t varint() {
    if (left() < 1) {
      ok = false;
      return 0;
    }
    // The top two bits of the first byte give the size, 1, 2, 4 or 8 bytes, and the other six
    // start the value. For 41 2c: 0x41 >> 6 is 1, so two bytes, and 0x01 << 8 | 0x2c = 300.
    const size_t size = size_t{1} << (bytes[at] >> 6);
    if (left() < size) {
      ok = false;
      return 0;
    }
    uint64_t value = bytes[at++] & 0x3f;
    for (size_t i = 1; i < size; ++i) value = value << 8 | bytes[at++];
    return value;
  }
};

// The server name in a ClientHello handshake message body (after type and length).
Sniffed serverNameInClientHello(std::span<const uint8_t> body) {
  Reader in{body};
  in.take(2 + 32);        // version, random
  in.take(in.number(1));  // session id
  in.take(in.number(2));  // cipher suites
  in.take(in.number(1));  // compression methods
  Reader extensions{in.take(in.number(2))};
  // One test covers the whole chain above. A hello without an extensions block fails here as well,
  // because its length cannot be read.
  if (!in.ok) return {};
  // An extension needs at least its 2-byte type and 2-byte length.
  while (extensions.ok && extensions.left() >= 4) {
    const uint64_t type = extensions.number(2);
    Reader extension{extensions.take(extensions.number(2))};
    // Type 0 is server_name. After a failed read, continue ends the loop through its own
    // condition.
    if (!extensions.ok || type != 0) continue;
    Reader list{extension.take(extension.number(2))};
    // An entry needs a 1-byte name type and a 2-byte length. The first entry of type 0, a host
    // name, decides; other types are stepped over.
    while (list.ok && list.left() >= 3) {
      const uint64_t nameType = list.number(1);
      const auto name = list.take(list.number(2));
      if (list.ok && nameType == 0) return found(std::string(name.begin(), name.end()));
    }
    return {};
  }
  return {};
}

// --- QUIC Initial (RFC 9001 section 5)
// ------------------------------------------------------------

constexpr std::array<uint8_t, 20> kInitialSalt = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34,
                                                  0xb3, 0x4d, 0x17, 0x9a, 0xe6, 0xa4, 0xc8,
                                                  0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};

std::array<uint8_t, 32> hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  std::array<uint8_t, 32> out{};
  unsigned size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &size);
  return out;
}

// HKDF-Expand-Label (RFC 8446 section 7.1) with an empty context, for outputs of one block.
std::vector<uint8_t> expandLabel(std::span<const uint8_t> secret, std::string_view label,
                                 size_t size) {
  // The info block is a 2-byte size, a length-prefixed label, an empty context and the counter of
  // the first block. For "quic key" the label becomes "tls13 quic key", so its length byte is 14.
  std::vector<uint8_t> info;
  info.push_back(0);
  info.push_back(static_cast<uint8_t>(size));
  const std::string full = "tls13 " + std::string(label);
  info.push_back(static_cast<uint8_t>(full.size()));
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);  // context
  info.push_back(1);  // block counter
  const auto block = hmacSha256(secret, info);
  // One HMAC gives 32 bytes and the result is cut from its front, so size must not exceed 32.
  return {block.begin(), block.begin() + static_cast<std::ptrdiff_t>(size)};
}

// Encrypts exactly one 16-byte block: key, in and out must each have 16 bytes. A failing step ends
// the chain, and the context is still freed.
bool aesEcbBlock(std::span<const uint8_t> key, const uint8_t* in, uint8_t* out) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (context == nullptr) return false;
  int size = 0;
  const bool ok =
      EVP_EncryptInit_ex(context, EVP_aes_128_ecb(), nullptr, key.data(), nullptr) == 1 &&
      EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
      EVP_EncryptUpdate(context, out, &size, in, 16) == 1 && size == 16;
  EVP_CIPHER_CTX_free(context);
  return ok;
}

bool aesGcmOpen(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                std::span<const uint8_t> aad, std::span<const uint8_t> sealed,
                std::vector<uint8_t>& out) {
  // The input ends with the 16-byte tag; anything shorter cannot hold one.
  if (sealed.size() < 16) return false;
  const size_t size = sealed.size() - 16;
  out.resize(size);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (context == nullptr) return false;
  int written = 0;
  int last = 0;
  // The order matters: the nonce length is set before the nonce, the associated data goes in with
  // a null output before the ciphertext, and the tag must be set before the final call that
  // verifies it. Plaintext reaches out before that check, so use out only when this returns true.
  bool ok = EVP_DecryptInit_ex(context, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                                nullptr) == 1 &&
            EVP_DecryptInit_ex(context, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
            EVP_DecryptUpdate(context, nullptr, &written, aad.data(),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(context, out.data(), &written, sealed.data(),
                              static_cast<int>(size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16,
                                const_cast<uint8_t*>(sealed.data() + size)) == 1 &&
            EVP_DecryptFinal_ex(context, out.data() + written, &last) == 1;
  EVP_CIPHER_CTX_free(context);
  return ok;
}

}  // namespace

// Letters are lowered one by one as they pass, so a refused name may be left partly changed.
bool acceptableDomain(std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  for (char& c : name) {
    // The cast keeps bytes above 0x7f from reaching isalnum as negative values, which is
    // undefined.
    const auto byte = static_cast<unsigned char>(c);
    if (!std::isalnum(byte) && c != '-' && c != '_' && c != '.') return false;
    c = static_cast<char>(std::tolower(byte));
  }
  std::error_code notIp;
  asio::ip::make_address(name, notIp);
  return static_cast<bool>(notIp);
}

Sniffed sniffHttpHost(std::span<const uint8_t> bytes) {
  // The trailing space belongs to the match, so a longer word such as "GETX" does not pass as a
  // method.
  static constexpr std::string_view kMethods[] = {"GET ",    "POST ",  "HEAD ",    "PUT ",
                                                  "DELETE ", "PATCH ", "OPTIONS ", "CONNECT "};
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  bool method = false;
  for (const auto candidate : kMethods) {
    // Compares as far as both strings reach, so a cut-off start still counts: "PU" fits the front
    // of "PUT " and asks for more. Empty input fits the first candidate and does the same.
    const size_t common = std::min(candidate.size(), text.size());
    if (text.substr(0, common) == candidate.substr(0, common)) {
      if (text.size() < candidate.size()) return {Result::needMore, {}};
      method = true;
      break;
    }
  }
  if (!method) return {};
  // Without the blank line headEnd is npos, and head is then all the text so far.
  const size_t headEnd = text.find("\r\n\r\n");
  const std::string_view head = text.substr(0, headEnd);
  // Starting at the first line break skips the request line.
  size_t line = head.find("\r\n");
  while (line != std::string_view::npos) {
    const size_t start = line + 2;
    const size_t next = head.find("\r\n", start);
    const std::string_view field =
        head.substr(start, next == std::string_view::npos ? head.npos : next - start);
    // The name is matched without regard to case. A bare "Host:" has just 5 characters and is
    // passed over.
    if (field.size() > 5 && (field[0] == 'H' || field[0] == 'h') &&
        (field[1] == 'o' || field[1] == 'O') && (field[2] == 's' || field[2] == 'S') &&
        (field[3] == 't' || field[3] == 'T') && field[4] == ':') {
      // An unterminated last line may be cut in the middle of the name, as in "Host: exam", so it
      // is left for a later call with more bytes.
      if (next == std::string_view::npos && headEnd == std::string_view::npos) break;
      std::string_view value = field.substr(5);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      if (!value.empty() && value.front() == '[') return {};  // an IPv6 literal
      // Cuts off a port: "example.com:8080" gives "example.com". Without a colon find returns npos
      // and the value stays whole.
      value = value.substr(0, value.find(':'));
      return found(std::string(value));
    }
    line = next;
  }
  // Only a complete head proves that there is no Host field.
  if (headEnd == std::string_view::npos) return {Result::needMore, {}};
  return {};
}

Sniffed sniffTlsServerName(std::span<const uint8_t> bytes) {
  // Each byte is judged as soon as it is there, so a flow that is not TLS is turned away on its
  // first byte instead of being held for more.
  if (bytes.empty()) return {Result::needMore, {}};
  if (bytes[0] != 22) return {};  // handshake record
  if (bytes.size() < 5) return {Result::needMore, {}};
  if (bytes[1] != 3) return {};
  const size_t recordSize = static_cast<size_t>(bytes[3]) << 8 | bytes[4];
  // Nine bytes are the 5-byte record header and the 4-byte handshake header.
  if (bytes.size() < 9) return {Result::needMore, {}};
  if (bytes[5] != 1) return {};  // ClientHello
  const size_t helloSize =
      static_cast<size_t>(bytes[6]) << 16 | static_cast<size_t>(bytes[7]) << 8 | bytes[8];
  if (helloSize + 4 > recordSize) return {};  // a hello over several records is not followed
  // The whole record is awaited. Its 16-bit size bounds that wait at 5 + 65535 bytes, and together
  // with the test above it keeps the subspan below inside the input.
  if (bytes.size() < 5 + recordSize) return {Result::needMore, {}};
  return serverNameInClientHello(bytes.subspan(9, helloSize));
}

Sniffed sniffQuicServerName(std::span<const uint8_t> datagram) {
  Reader in{datagram};
  const auto first = static_cast<uint8_t>(in.number(1));
  // These bits can be read before any decryption, because header protection covers just the low
  // four bits of a long header's first byte.
  if (!in.ok || (first & 0xc0) != 0xc0 || ((first >> 4) & 3) != 0) return {};  // long, Initial
  if (in.number(4) != 1) return {};                                            // version 1
  const auto destinationId = in.take(in.number(1));
  if (destinationId.size() > 20) return {};
  in.take(in.number(1));  // source connection id
  in.take(in.varint());   // token
  const uint64_t length = in.varint();
  // The length covers packet number, payload and tag. At least 20 bytes means that the 16-byte
  // sample, which starts 4 bytes in, lies inside the packet.
  if (!in.ok || length > in.left() || length < 20) return {};
  const size_t numberOffset = in.at;

  // Initial keys come from a fixed salt and the client's chosen destination id, so the packet
  // carries all that is needed to open it. The label "client in" selects the client's direction.
  const auto initial = hmacSha256(kInitialSalt, destinationId);
  const auto client = expandLabel(initial, "client in", 32);
  const auto key = expandLabel(client, "quic key", 16);
  const auto iv = expandLabel(client, "quic iv", 12);
  const auto headerKey = expandLabel(client, "quic hp", 16);

  std::array<uint8_t, 16> mask{};
  // The sample is taken as if the packet number were 4 bytes long, since its real size is still
  // masked.
  if (!aesEcbBlock(headerKey, datagram.data() + numberOffset + 4, mask.data())) return {};
  // This copy becomes the associated data, so it must hold the unmasked first byte and packet
  // number as the sender had them.
  std::vector<uint8_t> header(datagram.begin(),
                              datagram.begin() + static_cast<std::ptrdiff_t>(numberOffset));
  header[0] = static_cast<uint8_t>(header[0] ^ (mask[0] & 0x0f));
  // Readable only after the unmasking above: low bits 01 mean a 2-byte packet number.
  const size_t numberSize = (header[0] & 3) + 1;
  uint64_t packetNumber = 0;
  for (size_t i = 0; i < numberSize; ++i) {
    const auto byte = static_cast<uint8_t>(datagram[numberOffset + i] ^ mask[1 + i]);
    header.push_back(byte);
    packetNumber = packetNumber << 8 | byte;
  }
  std::array<uint8_t, 12> nonce{};
  std::copy(iv.begin(), iv.end(), nonce.begin());
  // The packet number is XORed into the right end of the iv, so number 2 changes just the last
  // byte.
  for (size_t i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<uint8_t>(packetNumber >> (8 * i));
  std::vector<uint8_t> plain;
  // Cut by the length field, so further packets in the same datagram stay out of the decryption.
  const auto sealed = datagram.subspan(numberOffset + numberSize, length - numberSize);
  if (!aesGcmOpen(key, nonce, header, sealed, plain)) return {};

  // CRYPTO frames carry the ClientHello, possibly in pieces and out of order.
  std::vector<uint8_t> crypto;
  // Marks which bytes have arrived. Gaps in crypto are filled with zeros by resize and would
  // otherwise look like data.
  std::vector<bool> have;
  Reader frames{plain};
  while (frames.ok && frames.left() > 0) {
    // A failed read returns 0, which looks like PADDING; the loop condition then ends the walk.
    const uint64_t type = frames.varint();
    if (type == 0x00 || type == 0x01) continue;  // PADDING, PING
    if (type == 0x02 || type == 0x03) {          // ACK
      // Largest acknowledged, delay, range count and first range, then a gap and a length for each
      // further range.
      frames.varint();
      frames.varint();
      const uint64_t ranges = frames.varint();
      frames.varint();
      // The count comes from the packet and may be huge; testing ok stops the loop once the bytes
      // run out.
      for (uint64_t i = 0; i < ranges && frames.ok; ++i) {
        frames.varint();
        frames.varint();
      }
      // This variant adds three ECN counters.
      if (type == 0x03) {
        frames.varint();
        frames.varint();
        frames.varint();
      }
      continue;
    }
    if (type != 0x06) break;  // anything else ends what an Initial may hold for us
    const uint64_t offset = frames.varint();
    const auto data = frames.take(frames.varint());
    // Caps the memory that a far offset can claim. A varint stays below 2^62, so the addition
    // cannot wrap.
    if (!frames.ok || offset + data.size() > 16384) break;
    if (crypto.size() < offset + data.size()) {
      crypto.resize(offset + data.size());
      have.resize(offset + data.size(), false);
    }
    std::copy(data.begin(), data.end(), crypto.begin() + static_cast<std::ptrdiff_t>(offset));
    std::fill(have.begin() + static_cast<std::ptrdiff_t>(offset),
              have.begin() + static_cast<std::ptrdiff_t>(offset + data.size()), true);
  }
  // Pieces covering bytes 0 to 99 and 200 to 299 give 100 here.
  size_t contiguous = 0;
  while (contiguous < have.size() && have[contiguous]) ++contiguous;
  // Four bytes hold the handshake type, 1 for a ClientHello, and its 3-byte length.
  if (contiguous < 4 || crypto[0] != 1) return {};
  const size_t helloSize =
      static_cast<size_t>(crypto[1]) << 16 | static_cast<size_t>(crypto[2]) << 8 | crypto[3];
  // A ClientHello split over several Initial packets names its server early enough in practice;
  // the extensions read so far are searched.
  return serverNameInClientHello(
      std::span<const uint8_t>(crypto).subspan(4, std::min(helloSize, contiguous - 4)));
}

}  // namespace engine::tun
