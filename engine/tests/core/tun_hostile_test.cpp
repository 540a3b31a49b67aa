// The TUN datapath against hostile and broken packets written straight into the socket pair:
// each is dropped and counted under its reason, and the datapath still answers a valid SYN
// afterwards; a SYN flood to 10,000 destinations stays within the flow bound and leaves nothing
// once the inbound closes. Routing sends everything to blackhole, so nothing leaves the test.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "core/inbounds.h"
#include "engine_environment.h"
#include "event_loop.h"
#include "tun/packet.h"
#include "tun/stack.h"

namespace engine {
namespace {

using tun::Refusal;
using Bytes = std::vector<uint8_t>;

// Writes big-endian, as the packet headers need: 400 becomes 0x01 0x90. There is no bounds check,
// so `at + 1` must lie inside `bytes`.
void put16(Bytes& bytes, size_t at, uint16_t value) {
  bytes[at] = static_cast<uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<uint8_t>(value);
}

// The complement of the folded sum, with `sum` bringing in what lies outside the range, such as a
// pseudo-header. The checksum field inside the range must be zero at the time, or its old value
// enters the result.
uint16_t checksumOf(const Bytes& bytes, size_t from, size_t size, uint32_t sum = 0) {
  return static_cast<uint16_t>(
      ~tun::checksumFold(tun::checksumAdd(sum, {bytes.data() + from, size})));
}

// An IPv4 packet from 192.0.2.2:sourcePort to `destination`:port with a valid header checksum;
// TCP SYN (with valid checksum) or UDP.
Bytes ipv4(uint8_t protocol, std::array<uint8_t, 4> destination, uint16_t port,
           uint16_t sourcePort = 40000, size_t payload = 0) {
  const size_t l4 = protocol == tun::kProtocolTcp ? 20 : 8;
  Bytes p(20 + l4 + payload, 0);
  // Version 4 and a header of five 32-bit words, 20 bytes without options.
  p[0] = 0x45;
  put16(p, 2, static_cast<uint16_t>(p.size()));
  p[8] = 64;
  p[9] = protocol;
  p[12] = 192, p[13] = 0, p[14] = 2, p[15] = 2;
  std::memcpy(&p[16], destination.data(), 4);
  // The field is still zero from the vector's fill, and the other header bytes are final by now; a
  // later change to them needs a new checksum.
  put16(p, 10, checksumOf(p, 0, 20));
  put16(p, 20, sourcePort);
  put16(p, 22, port);
  // The pseudo-header: both addresses are the 8 bytes from offset 12, while the protocol and the
  // TCP or UDP length go in as plain numbers.
  uint32_t pseudo =
      tun::checksumAdd(0, {&p[12], 8}) + protocol + static_cast<uint32_t>(l4 + payload);
  if (protocol == tun::kProtocolTcp) {
    // The data offset sits in the upper four bits: five words, so the payload would start at byte
    // 20 of the segment.
    p[32] = 5 << 4;
    p[33] = tun::kTcpSyn;
    put16(p, 34, 65535);
    put16(p, 36, checksumOf(p, 20, l4 + payload, pseudo));
  } else {
    put16(p, 24, static_cast<uint16_t>(l4 + payload));
    put16(p, 26, checksumOf(p, 20, l4 + payload, pseudo));
  }
  return p;
}

// A fixed 40-byte header from 2001:db8::2 to 2001:db8::1 and a zeroed payload. The length field
// counts the payload alone, and no upper-layer checksum is filled in, so this suits packets
// refused before that matters.
Bytes ipv6(uint8_t nextHeader, size_t payload) {
  Bytes p(40 + payload, 0);
  p[0] = 0x60;
  put16(p, 4, static_cast<uint16_t>(payload));
  p[6] = nextHeader;
  p[7] = 64;
  p[8] = 0x20, p[9] = 0x01, p[10] = 0x0d, p[11] = 0xb8, p[23] = 2;
  p[24] = 0x20, p[25] = 0x01, p[26] = 0x0d, p[27] = 0xb8, p[39] = 1;
  return p;
}

class TunHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Datagram sockets keep packet boundaries, so one send is one packet. The inbound works on
    // pair_[1]; the test writes and reads on pair_[0].
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair_), 0);
    core::TunInbound::Settings settings;
    settings.tag = "tun-in";
    settings.mtu = 1420;
    settings.sniffTls = settings.sniffHttp = settings.sniffQuic = true;
    auto opened = core::TunInbound::open(engine_.environment, settings, pair_[1]);
    ASSERT_TRUE(opened) << opened.error();
    tun_ = std::move(*opened);
    tun_->startReading();
  }
  void TearDown() override {
    // Null when SetUp failed before the inbound opened. The flood test has already closed it, so
    // this can be a second close.
    if (tun_) tun_->close();
    engine_.sessions.closeAll();
    // Lets handlers that are still queued run while the inbound exists; only then is it destroyed,
    // and the descriptors are closed last.
    testing::drain(io_);
    tun_.reset();
    ::close(pair_[0]);
    ::close(pair_[1]);
  }

  void send(const Bytes& packet) {
    // A four-byte prefix precedes the packet: its last byte is 30 for version 6 and 2 for anything
    // else, including an empty packet or version 5.
    Bytes frame = {0, 0, 0, static_cast<uint8_t>((packet.empty() || packet[0] >> 4 != 6) ? 2 : 30)};
    frame.insert(frame.end(), packet.begin(), packet.end());
    // This send may block, and the event loop runs on the same thread, so nothing empties the
    // queue meanwhile. A failed assertion leaves only this helper, not the test that called it.
    ASSERT_EQ(::send(pair_[0], frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
  }

  // Reads what the engine wrote until a SYN-ACK from `port` turns up.
  bool synAckFrom(uint16_t port) {
    return testing::runUntil(io_, [&] {
      uint8_t frame[2048];
      for (;;) {
        const ssize_t size = ::recv(pair_[0], frame, sizeof frame, MSG_DONTWAIT);
        // Covers both -1, when nothing is queued, and a frame with no packet behind its prefix;
        // the loop then runs on. Frames that don't match are consumed and lost to later reads.
        if (size <= 4) return false;
        const auto parsed = tun::parsePacket({frame + 4, static_cast<size_t>(size) - 4});
        if (parsed.refusal == Refusal::none && parsed.view.protocol == tun::kProtocolTcp &&
            parsed.view.tcpFlags == (tun::kTcpSyn | tun::kTcpAck) &&
            parsed.view.source.port == port) {
          return true;
        }
      }
    });
  }

  void drainOutput() {
    uint8_t frame[2048];
    while (::recv(pair_[0], frame, sizeof frame, MSG_DONTWAIT) > 0) {
    }
  }

  // Declared first and so destroyed last, after the environment and the inbound that use it.
  asio::io_context io_;
  testing::EngineEnvironment engine_{io_, {}, "block"};
  int pair_[2] = {-1, -1};
  std::unique_ptr<core::TunInbound> tun_;
};

TEST_F(TunHostile, BrokenPacketsAreCountedAndDropped) {
  const Bytes syn = ipv4(tun::kProtocolTcp, {198, 51, 100, 7}, 80);
  // Takes the packet by value, so each case changes its own copy and `syn` stays valid for the
  // final check.
  auto with = [](Bytes packet, auto change) {
    change(packet);
    return packet;
  };
  std::mt19937 random(7);
  Bytes noise(200);
  for (auto& byte : noise) byte = static_cast<uint8_t>(random());
  // Gets the noise past the version and header length checks; the fixed seed makes it the same on
  // each run.
  noise[0] = 0x45;
  const struct {
    const char* name;
    Bytes packet;
    Refusal reason;
  } cases[] = {
      {"truncated IPv4 header", Bytes(syn.begin(), syn.begin() + 12), Refusal::truncated},
      {"header length below 20", with(syn, [](Bytes& p) { p[0] = 0x44; }), Refusal::badLength},
      {"total length past the end",
       with(syn,
            [](Bytes& p) {
              put16(p, 2, 400);
              // The header is summed again with its checksum field cleared, so that the packet is
              // refused for its length and not for its checksum.
              put16(p, 10, 0);
              put16(p, 10, checksumOf(p, 0, 20));
            }),
       Refusal::truncated},
      {"bad header checksum", with(syn, [](Bytes& p) { p[10] ^= 0x55; }), Refusal::badChecksum},
      {"fragment",
       with(syn,
            [](Bytes& p) {
              // Sets the more-fragments flag with offset 0, which makes this a first fragment.
              p[6] = 0x20;
              put16(p, 10, 0);
              put16(p, 10, checksumOf(p, 0, 20));
            }),
       Refusal::fragment},
      {"ICMP",
       with(syn,
            [](Bytes& p) {
              p[9] = 1;
              put16(p, 10, 0);
              put16(p, 10, checksumOf(p, 0, 20));
            }),
       Refusal::icmp},
      {"unknown protocol",
       with(syn,
            [](Bytes& p) {
              p[9] = 99;
              put16(p, 10, 0);
              put16(p, 10, checksumOf(p, 0, 20));
            }),
       Refusal::unsupported},
      {"TCP data offset past the end", with(syn, [](Bytes& p) { p[32] = 15 << 4; }),
       Refusal::badLength},
      {"multicast destination", ipv4(tun::kProtocolUdp, {224, 0, 0, 251}, 5353),
       Refusal::badAddress},
      {"UDP bad checksum",
       with(ipv4(tun::kProtocolUdp, {198, 51, 100, 7}, 53, 40000, 4), [](Bytes& p) { p[29] ^= 1; }),
       Refusal::badChecksum},
      {"version 5", with(syn, [](Bytes& p) { p[0] = 0x55; }), Refusal::badVersion},
      {"random bytes", noise, Refusal::none},  // whichever check fails first
      {"IPv6 fragment header", ipv6(44, 16), Refusal::fragment},
      {"ICMPv6", ipv6(58, 8), Refusal::icmp},
      {"IPv6 hop-by-hop header", ipv6(0, 8), Refusal::unsupported},
      {"IPv6 payload length past the end", with(ipv6(6, 20), [](Bytes& p) { put16(p, 4, 900); }),
       Refusal::truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = [&] {
      uint64_t total = 0;
      for (const auto& counter : tun_->counters().refused) total += counter;
      return c.reason == Refusal::none
                 ? total
                 : tun_->counters().refused[static_cast<size_t>(c.reason)].load();
    };
    // Counters add up over the cases, and three of them expect `truncated`, so each one compares
    // with the count just before its own packet.
    const uint64_t before = refused();
    send(c.packet);
    EXPECT_TRUE(testing::runUntil(io_, [&] { return refused() > before; }));
  }
  EXPECT_EQ(tun_->tcpFlows(), 0u);
  send(syn);
  EXPECT_TRUE(synAckFrom(80)) << "the datapath still answers; flows " << tun_->tcpFlows()
                              << ", out " << tun_->counters().packetsOut << ", dropped "
                              << tun_->counters().outputDropped;
}

TEST_F(TunHostile, UnknownSegmentIsAnsweredWithReset) {
  Bytes ack = ipv4(tun::kProtocolTcp, {198, 51, 100, 7}, 443);
  ack[33] = tun::kTcpAck;
  put16(ack, 36, 0);
  // The segment is a bare 20-byte TCP header. The flags changed, so its checksum is computed anew
  // over the cleared field.
  uint32_t pseudo = tun::checksumAdd(0, {&ack[12], 8}) + tun::kProtocolTcp + 20;
  put16(ack, 36, checksumOf(ack, 20, 20, pseudo));
  send(ack);
  uint8_t frame[256];
  ssize_t size = -1;
  ASSERT_TRUE(testing::runUntil(io_, [&] {
    size = ::recv(pair_[0], frame, sizeof frame, MSG_DONTWAIT);
    return size > 4;
  }));
  const auto parsed = tun::parsePacket({frame + 4, static_cast<size_t>(size) - 4});
  ASSERT_EQ(parsed.refusal, Refusal::none);
  // RST alone: a reset that answers a segment carrying ACK takes its sequence number from there
  // and has no ACK itself.
  EXPECT_EQ(parsed.view.tcpFlags, tun::kTcpRst);
  EXPECT_EQ(parsed.view.source.port, 443);
  EXPECT_EQ(parsed.view.destination.port, 40000);
  EXPECT_EQ(tun_->tcpFlows(), 0u);
}

TEST_F(TunHostile, SynFloodStaysBoundedAndLeavesNothing) {
  for (uint32_t i = 0; i < 10000; ++i) {
    send(ipv4(tun::kProtocolTcp,
              {203, 0, static_cast<uint8_t>(113 + (i >> 8) % 2), static_cast<uint8_t>(i)},
              static_cast<uint16_t>(1000 + i), static_cast<uint16_t>(20000 + i % 30000)));
    // Every 64 packets the loop runs until the inbound has read its queue, and the replies are
    // thrown away so that they don't pile up.
    if (i % 64 == 63) {
      testing::runUntil(
          io_, [&] { return !testing::readable(pair_[1]); }, std::chrono::seconds(5));
      drainOutput();
    }
    ASSERT_LE(tun_->tcpFlows(), tun::Stack::kMaxFlows);
  }
  // 10,000 is not a multiple of 64, so the last 16 packets are still to be read here.
  testing::runUntil(io_, [&] { return !testing::readable(pair_[1]); });
  drainOutput();
  EXPECT_EQ(tun_->tcpFlows(), tun::Stack::kMaxFlows);
  // The oldest unfinished handshake makes room for a new flow.
  send(ipv4(tun::kProtocolTcp, {198, 51, 100, 9}, 8443, 50000));
  EXPECT_TRUE(synAckFrom(8443));
  tun_->close();
  // The loop doesn't run between the close and these checks, so close() itself must release the
  // flows and connections.
  EXPECT_EQ(tun_->tcpFlows(), 0u);
  EXPECT_EQ(tun_->stackConnections(), 0u);
}

}  // namespace
}  // namespace engine
