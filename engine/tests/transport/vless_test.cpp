#include "transport/vless.h"

#include <gtest/gtest.h>

#include "event_loop.h"
#include "transport/transport_error.h"

namespace engine {
namespace {

using namespace std::chrono_literals;
using testing::runUntil;
using Bytes = std::vector<uint8_t>;

const std::array<uint8_t, 16> kId = {0x9b, 0x2f, 0x4e, 0x4a, 0x3c, 0x1d, 0x4e, 0x8f,
                                     0xa6, 0xb7, 0x1f, 0x0e, 0x2d, 0x3c, 0x4b, 0x5a};

TEST(ParseUuid, AcceptsBothCasesAndRefusesMalformed) {
  EXPECT_EQ(parseUuid("9b2f4e4a-3c1d-4e8f-a6b7-1f0e2d3c4b5a"), kId);
  EXPECT_EQ(parseUuid("9B2F4E4A-3C1D-4E8F-A6B7-1F0E2D3C4B5A"), kId);
  for (const char* bad :
       {"", "9b2f4e4a3c1d4e8fa6b71f0e2d3c4b5a", "9b2f4e4a-3c1d-4e8f-a6b7-1f0e2d3c4b5",
        "9b2f4e4a-3c1d-4e8f-a6b7-1f0e2d3c4b5g", "9b2f4e4a-3c1d-4e8f-a6b71-f0e2d3c4b5a",
        "9b2f4e4a-3c1d-4e8f-a6b7-1f0e2d3c4b5a0", " 9b2f4e4a-3c1d-4e8f-a6b7-1f0e2d3c4b5"}) {
    EXPECT_FALSE(parseUuid(bad)) << bad;
  }
}

Bytes prefix(uint16_t port) {
  Bytes out = {0};
  out.insert(out.end(), kId.begin(), kId.end());
  out.insert(out.end(), {0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)});
  return out;
}

TEST(VlessRequest, EncodesEachAddressType) {
  struct Case {
    Destination destination;
    Bytes address;  // type and address bytes after the port
  };
  const Case cases[] = {
      {{"192.168.1.20", 443}, {1, 192, 168, 1, 20}},
      {{"2001:db8::1", 8080}, {3, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {{"[::1]", 80}, {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {{"example.org", 65535}, {2, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'o', 'r', 'g'}},
  };
  for (const Case& c : cases) {
    Bytes expected = prefix(c.destination.port);
    expected.insert(expected.end(), c.address.begin(), c.address.end());
    EXPECT_EQ(encodeVlessRequest(kId, c.destination), expected) << c.destination.address;
  }
  EXPECT_FALSE(encodeVlessRequest(kId, {"", 80}));
  EXPECT_FALSE(encodeVlessRequest(kId, {std::string(256, 'a'), 80}));
  EXPECT_EQ(encodeVlessRequest(kId, {std::string(255, 'a'), 80})->size(), kMaxVlessRequestHeader);
}

TEST(VlessResponse, ParsesHeaderInAnySplit) {
  using State = VlessResponseParser::State;
  struct Case {
    std::vector<Bytes> chunks;
    std::vector<std::pair<State, size_t>> results;  // after each chunk: state, bytes consumed
  };
  const Case cases[] = {
      {{{0, 0, 'h', 'i'}}, {{State::done, 2}}},
      {{{0}, {0, 'h'}}, {{State::needMore, 1}, {State::done, 1}}},
      {{{0, 3, 7}, {8}, {9, 'x'}}, {{State::needMore, 3}, {State::needMore, 1}, {State::done, 1}}},
      {{{0, 2, 1, 2}}, {{State::done, 4}}},
      {{{1, 0}}, {{State::badVersion, 0}}},
  };
  for (const Case& c : cases) {
    VlessResponseParser parser;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      size_t consumed = 99;
      EXPECT_EQ(parser.feed(c.chunks[i], consumed), c.results[i].first) << i;
      if (c.results[i].first != State::badVersion) {
        EXPECT_EQ(consumed, c.results[i].second) << i;
      }
    }
  }
}

TEST(VlessStream, SendsHeaderWithFirstBytesAndStripsSplitResponse) {
  asio::io_context io;
  auto pair = testing::connectTcpStream(io);
  const Bytes header = *encodeVlessRequest(kId, {"10.0.0.1", 80});
  StreamPtr stream = makeVlessStream(io, std::move(pair.client), header);

  bool written = false;
  stream->asyncWrite(asio::buffer("ping", 4), [&](const std::error_code& error, size_t bytes) {
    EXPECT_FALSE(error);
    EXPECT_EQ(bytes, 4u);
    written = true;
  });
  runUntil(io, [&] { return written; });
  Bytes sent(header.size() + 4);
  ASSERT_TRUE(pair.server.receiveExactly(sent.data(), sent.size(), 2s));
  Bytes expected = header;
  expected.insert(expected.end(), {'p', 'i', 'n', 'g'});
  EXPECT_EQ(sent, expected);

  // Version, then two addons and the payload in a later segment.
  std::string received;
  bool finished = false;
  std::array<char, 64> buffer;
  std::function<void()> readMore = [&] {
    stream->asyncReadSome(asio::buffer(buffer), [&](const std::error_code& error, size_t bytes) {
      if (error) {
        EXPECT_EQ(error, asio::error::eof);
        finished = true;
        return;
      }
      received.append(buffer.data(), bytes);
      readMore();
    });
  };
  readMore();
  ASSERT_TRUE(pair.server.sendAll("\0", 1, 1s));
  // The lone byte is no whole response header: the stream must not hand it out.
  EXPECT_FALSE(runUntil(
      io, [&] { return !received.empty(); }, 200ms));
  EXPECT_EQ(received, "");
  ASSERT_TRUE(pair.server.sendAll(std::string("\x02\xaa\xbbpong", 7), 1s));
  pair.server.shutdownSend();
  runUntil(io, [&] { return finished; });
  EXPECT_EQ(received, "pong");
}

TEST(VlessStream, WrongResponseVersionIsAnError) {
  asio::io_context io;
  auto pair = testing::connectTcpStream(io);
  StreamPtr stream =
      makeVlessStream(io, std::move(pair.client), *encodeVlessRequest(kId, {"10.0.0.1", 80}));
  ASSERT_TRUE(pair.server.sendAll(std::string("\x01\x00data", 6), 1s));
  std::error_code result;
  std::array<char, 64> buffer;
  stream->asyncReadSome(asio::buffer(buffer),
                        [&](const std::error_code& error, size_t) { result = error; });
  runUntil(io, [&] { return static_cast<bool>(result); });
  EXPECT_EQ(result, TransportError::vlessBadVersion);
}

TEST(VlessStream, ReadFirstCallerStillSendsHeader) {
  asio::io_context io;
  auto pair = testing::connectTcpStream(io);
  const Bytes header = *encodeVlessRequest(kId, {"mail.example", 25});
  StreamPtr stream = makeVlessStream(io, std::move(pair.client), header);
  std::array<char, 64> buffer;
  std::string greeting;
  stream->asyncReadSome(asio::buffer(buffer), [&](const std::error_code& error, size_t bytes) {
    if (!error) greeting.assign(buffer.data(), bytes);
  });
  // The header goes out alone once the stream stops waiting for first bytes to send with it.
  ASSERT_TRUE(runUntil(io, [&] { return testing::readable(pair.server.fd()); }));
  Bytes sent(header.size());
  ASSERT_TRUE(pair.server.receiveExactly(sent.data(), sent.size(), 2s));
  EXPECT_EQ(sent, header);
  ASSERT_TRUE(pair.server.sendAll(std::string("\0\0", 2) + "220 hi", 1s));
  runUntil(io, [&] { return !greeting.empty(); });
  EXPECT_EQ(greeting, "220 hi");
}

}  // namespace
}  // namespace engine
