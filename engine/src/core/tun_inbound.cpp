/*
 * Moves IP packets between a tunnel descriptor and the engine's outbounds. Packets read in batches
 * are parsed: TCP segments go into a tun::Stack, which hands back accepted flows, and datagrams
 * are matched by their endpoint pair against a table of UDP sessions. A TCP flow is sniffed and
 * routed, then handed to a Relay; a UDP session keeps its packet channel until it falls quiet.
 * Whatever goes back to the tunnel passes through writePacket, which batches frames and queues
 * them while the descriptor is full. open() must succeed before startReading(), and the descriptor
 * remains the caller's.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "core/inbounds.h"
#include "core/json_read.h"
#include "tun/packet.h"
#include "tun/sniff.h"
#include "tun/stack.h"

namespace engine::core {
namespace {

using tun::Endpoint;

// How long a new TCP flow waits for the client's first bytes to sniff (server-first protocols
// send nothing, so the wait must stay short).
constexpr auto kSniffWait = std::chrono::milliseconds(300);
// The most that is read for sniffing: a flow whose sniffers still ask for more at this size is
// routed by address.
constexpr size_t kSniffBytes = 16 * 1024;
// UDP sessions end after this long without a datagram either way; DNS exchanges sooner.
constexpr auto kUdpIdle = std::chrono::seconds(60);
constexpr auto kDnsIdle = std::chrono::seconds(10);
// A new session at this limit pushes out the idlest one, so the table goes from 1024 to 1023 and
// back and never grows further.
constexpr size_t kMaxUdpSessions = 1024;
// Datagrams that wait for their session's outbound to connect.
constexpr size_t kUdpEarlyLimit = 16;
// Packets for the tunnel that wait while the descriptor is full.
constexpr size_t kOutputQueueLimit = 1024;
// The most frames sent in one system call, read in one, and read per wake-up (so that a busy
// descriptor cannot starve the rest of the loop).
constexpr size_t kBatch = 64;
// Also sizes the read buffer: with an MTU of 1500 it takes 32 * (1500 + 4) = 48128 bytes.
constexpr size_t kReadBatch = 32;
// Checked between batches, so a busy socket gives two full batches of 32 before the loop gets its
// turn.
constexpr size_t kReadsPerWake = 64;

// An IPv4 address sits in the first four bytes of the array; the rest is ignored.
asio::ip::address addressOf(const tun::IpAddress& address) {
  if (address.v6) {
    asio::ip::address_v6::bytes_type bytes;
    std::copy(address.bytes.begin(), address.bytes.end(), bytes.begin());
    return asio::ip::address_v6(bytes);
  }
  return asio::ip::address_v4(
      {address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]});
}

asio::ip::tcp::endpoint endpointOf(const Endpoint& endpoint) {
  return {addressOf(endpoint.address), endpoint.port};
}

// A binary key: a family character, then address and port of the client, then of the target. For
// IPv4 that is 1 + 2 * (4 + 2) = 13 bytes, and port 443 goes in as 0x01 0xbb. The order matters,
// since swapping the two ends must give another key.
std::string sessionKey(const Endpoint& client, const Endpoint& target) {
  std::string key(1, client.address.v6 ? '6' : '4');
  for (const Endpoint* endpoint : {&client, &target}) {
    key.append(reinterpret_cast<const char*>(endpoint->address.bytes.data()),
               endpoint->address.size());
    key.push_back(static_cast<char>(endpoint->port >> 8));
    key.push_back(static_cast<char>(endpoint->port & 0xff));
  }
  return key;
}

}  // namespace

// Holds what the inbound works with: the descriptor, the TCP stack, the UDP table, the outgoing
// frames and the counters. The sessions refer back to it by plain reference for its settings, its
// counters and, for UDP, its packet writer.
class TunInbound::State {
 public:
  // The initialisers rely on the declaration order: buffer_ is sized from settings_, because the
  // parameter has been moved from by then.
  State(InboundEnvironment& environment, Settings settings, int fd)
      : environment_(environment),
        settings_(std::move(settings)),
        fd_(fd),
        descriptor_(environment.io),
        buffer_(kReadBatch * (static_cast<size_t>(settings_.mtu) + 4)),
        reads_(kReadBatch),
        readParts_(kReadBatch) {
    const size_t frame = static_cast<size_t>(settings_.mtu) + 4;
    // Each slot of a batch gets its own slice of buffer_ once and for all. The message headers
    // point into readParts_ and those into buffer_, so none of these vectors may be resized later.
    // With an MTU of 1500, slot 2 begins at byte 2 * 1504 = 3008.
    for (size_t i = 0; i < kReadBatch; ++i) {
      readParts_[i] = {buffer_.data() + i * frame, frame};
      reads_[i].msg_hdr.msg_iov = &readParts_[i];
      reads_[i].msg_hdr.msg_iovlen = 1;
    }
  }

  // Puts the descriptor under the loop's watch and builds the stack. Each failure path releases
  // the descriptor first, since the asio object would otherwise close it on destruction, and it
  // belongs to the caller.
  Status open() {
    std::error_code code;
    descriptor_.assign(fd_, code);
    if (code) {
      descriptor_.release();
      return fail("inbound " + inQuotes(settings_.tag) + ": cannot watch descriptor " +
                  std::to_string(fd_) + ": " + code.message());
    }
    // Both callbacks hold a bare this, which rests on State owning the stack and outliving it.
    auto stack = tun::Stack::open(
        environment_.io, settings_.mtu,
        {[this](std::span<const uint8_t> packet) { writePacket(packet.data(), packet.size()); },
         [this](tun::AcceptedFlow flow) { startTcp(std::move(flow)); }});
    if (!stack) {
      descriptor_.release();
      return fail("inbound " + inQuotes(settings_.tag) + ": " + stack.error());
    }
    stack_ = std::move(*stack);
    return {};
  }

  void startReading() {
    environment_.log.info("inbound " + settings_.tag + ": reading packets on descriptor " +
                          std::to_string(fd_));
    readNext();
  }

  // Defined after the session classes, because it calls into UdpSession, which is still incomplete
  // here.
  void close();

  // Frames the packet for the tunnel. Frames made during one turn of the loop leave together at
  // its end: one system call for a burst instead of one per packet.
  bool writePacket(const uint8_t* packet, size_t size) {
    // An empty packet must be turned away before its first byte is read for the version. Only 4
    // and 6 pass, because the frame header has a value for these two alone.
    if (size == 0 || closed_) return false;
    const int version = packet[0] >> 4;
    if (version != 4 && version != 6) return false;
    // Between calls, frames wait in pending_ or in output_ but not in both: flush() empties
    // pending_ whenever it fills output_, and from then on packets join output_ directly. That
    // keeps them in the order they were made.
    if (!output_.empty()) {
      // The descriptor is full: the packet waits in a bounded queue until it takes more. TCP
      // would recover from a drop, but only after a retransmission time-out.
      std::vector<uint8_t> frame;
      appendFrame(frame, packet, size);
      return enqueueFrame(std::move(frame));
    }
    appendFrame(pending_, packet, size);
    pendingSizes_.push_back(4 + size);
    // A full batch leaves at once instead of waiting for the end of the turn, which also bounds
    // pending_ to 64 frames.
    if (pendingSizes_.size() >= kBatch) {
      flush();
    } else if (!flushPosted_) {
      // Keeps it to one posted handler however many packets follow. If a full batch has gone out
      // in the meantime, the handler finds only the newer frames, or none, and flush() returns at
      // once.
      flushPosted_ = true;
      asio::post(environment_.io, [this] {
        flushPosted_ = false;
        if (!closed_) flush();
      });
    }
    return true;
  }

  Counters& counters() { return counters_; }
  // Before open() and after close() there is no stack, and both of its counts read 0.
  size_t tcpFlows() const { return stack_ ? stack_->flows() : 0; }
  size_t stackConnections() const { return stack_ ? stack_->connections() : 0; }
  size_t udpSessions() const { return udp_.size(); }

 private:
  class TcpSession;
  class UdpSession;

  // Sends the frames made so far; what the descriptor has no room for waits in the queue.
  void flush() {
    if (pendingSizes_.empty()) return;
    // Pointers into pending_ are taken only now, because appending to it may have moved its
    // storage.
    parts_.clear();
    // The offset moves by the size of frame i before i itself advances. Sizes 60 and 1504 give
    // parts at 0 and 60, and a third would begin at 1564.
    for (size_t i = 0, offset = 0; i < pendingSizes_.size(); offset += pendingSizes_[i], ++i) {
      parts_.push_back({pending_.data() + offset, pendingSizes_[i]});
    }
    thinAcknowledgements();
    // Counted after thinning, so an acknowledgement left behind is neither sent nor booked as
    // dropped.
    const size_t count = parts_.size();
    // Fresh headers on every flush: no address, no control data, and a msg_len of 0 until a send
    // fills it in. From here on parts_ must stay as it is, since the headers point into it.
    messages_.assign(count, mmsghdr{});
    for (size_t i = 0; i < count; ++i) {
      messages_[i].msg_hdr.msg_iov = &parts_[i];
      messages_[i].msg_hdr.msg_iovlen = 1;
    }
    // The index of the first frame not yet settled; everything before it was sent or counted as
    // dropped.
    size_t done = 0;
    while (done < count) {
      int sent = 0;
      if (!notSocket_) {
        sent = ::sendmmsg(fd_, messages_.data() + done, static_cast<unsigned>(count - done),
                          MSG_NOSIGNAL | MSG_DONTWAIT);
        // The failed call sent nothing, so the same frame goes straight on to the write below and
        // is not lost when a device is first met.
        if (sent < 0 && errno == ENOTSOCK) notSocket_ = true;
      }
      if (notSocket_) {  // a device rather than a socket: one write per frame
        const ssize_t written = ::write(fd_, parts_[done].iov_base, parts_[done].iov_len);
        sent = written < 0 ? -1 : 1;
        // Written where sendmmsg would put it, so that one comparison below serves both ways of
        // sending.
        if (written >= 0) messages_[done].msg_len = static_cast<unsigned>(written);
      }
      // sendmmsg returns -1 only if the first message of the call fails, so errno speaks of frame
      // number done. A failure further on shows as a smaller count and comes up again in the next
      // round.
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) break;
        ++counters_.outputDropped;  // this frame cannot go; the next ones may
        ++done;
        continue;
      }
      for (size_t i = done; i < done + static_cast<size_t>(sent); ++i) {
        // A packet has to go out whole, so a short write counts as a drop. The byte counter leaves
        // out the 4-byte family header.
        if (messages_[i].msg_len == parts_[i].iov_len) {
          ++counters_.packetsOut;
          counters_.bytesOut += parts_[i].iov_len - 4;
        } else {
          ++counters_.outputDropped;
        }
      }
      done += static_cast<size_t>(sent);
    }
    // Frames are left here only if the descriptor was full. They are copied because pending_ is
    // cleared right after, and queueing the first one starts the wait for room.
    for (size_t i = done; i < count; ++i) {
      const auto* frame = static_cast<const uint8_t*>(parts_[i].iov_base);
      enqueueFrame({frame, frame + parts_[i].iov_len});
    }
    pending_.clear();
    pendingSizes_.clear();
  }

  // A bare acknowledgement that a later one of the same connection in the batch covers (a higher
  // number) tells the client nothing new: it stays behind, sparing the client and the bridge a
  // packet each. Repeated numbers stay, since duplicates are how the client learns of a loss.
  void thinAcknowledgements() {
    // The last bare acknowledgement seen so far for one source and destination; part is its index
    // in parts_.
    struct Latest {
      size_t part;
      tun::Endpoint source;
      tun::Endpoint destination;
      uint32_t number;
    };
    std::vector<Latest> latest;
    std::vector<bool> covered(parts_.size(), false);
    for (size_t i = 0; i < parts_.size(); ++i) {
      const std::span<const uint8_t> packet(static_cast<const uint8_t*>(parts_[i].iov_base) + 4,
                                            parts_[i].iov_len - 4);
      // Only TCP is parsed: parsing a UDP datagram checks its checksum over all of it.
      const bool tcp =
          (packet[0] >> 4 == 4 && packet.size() >= 20 && packet[9] == tun::kProtocolTcp) ||
          (packet[0] >> 4 == 6 && packet.size() >= 40 && packet[6] == tun::kProtocolTcp);
      if (!tcp) continue;
      const tun::Parsed parsed = tun::parsePacket(packet);
      const tun::PacketView& view = parsed.view;
      // Bare means no payload and no flag besides ACK. A segment that opens, closes or resets a
      // connection, or carries data, is kept and does not touch the entry of its connection.
      if (parsed.refusal != tun::Refusal::none || view.payloadSize != 0 ||
          view.tcpFlags != tun::kTcpAck) {
        continue;
      }
      auto same = std::find_if(latest.begin(), latest.end(), [&](const Latest& entry) {
        return entry.source == view.source && entry.destination == view.destination;
      });
      if (same == latest.end()) {
        latest.push_back({i, view.source, view.destination, view.acknowledgement});
        continue;
      }
      // The signed difference survives the wrap of sequence numbers: 0x00000010 after 0xfffffff0
      // gives +32 and counts as higher. Equal numbers give 0 and cover nothing, so 100, 200, 200,
      // 300 leaves one 200 and the 300.
      if (static_cast<int32_t>(view.acknowledgement - same->number) > 0) covered[same->part] = true;
      same->part = i;
      same->number = view.acknowledgement;
    }
    // Closes the gaps in place and keeps the order. Only the list of parts shrinks; the bytes in
    // pending_ stay where they are.
    size_t kept = 0;
    for (size_t i = 0; i < parts_.size(); ++i) {
      if (!covered[i]) parts_[kept++] = parts_[i];
    }
    parts_.resize(kept);
  }

  // Appends the packet with its 4-byte family header (the version is 4 or 6).
  static void appendFrame(std::vector<uint8_t>& out, const uint8_t* packet, size_t size) {
    // Reads the first byte, so the packet must not be empty; writePacket has made sure of that
    // before either of its calls.
    const uint8_t header[4] = {0, 0, 0, static_cast<uint8_t>((packet[0] >> 4) == 4 ? 2 : 30)};
    out.insert(out.end(), header, header + 4);
    out.insert(out.end(), packet, packet + size);
  }

  // At the limit the new frame is refused and the queued ones stay. The result tells the caller
  // whether its packet was taken.
  bool enqueueFrame(std::vector<uint8_t> frame) {
    if (output_.size() >= kOutputQueueLimit) {
      ++counters_.outputDropped;
      return false;
    }
    output_.push_back(std::move(frame));
    // The size is 1 only when the queue was empty before, so at most one wait for room is under
    // way; later frames are sent by the same wait.
    if (output_.size() == 1) waitWritable();
    return true;
  }

  // Sends from the front until the queue is empty or the descriptor is full again. In the second
  // case the frame stays at the front and a new wait begins, so order is kept across wake-ups.
  void waitWritable() {
    descriptor_.async_wait(
        asio::posix::descriptor_base::wait_write, [this](const std::error_code& error) {
          if (closed_ || error) return;
          while (!output_.empty()) {
            const auto& frame = output_.front();
            const ssize_t sent =
                ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
              return waitWritable();
            }
            if (sent == static_cast<ssize_t>(frame.size())) {
              ++counters_.packetsOut;
              counters_.bytesOut += frame.size() - 4;
            } else {
              // Any other failure or a short send gives up this one frame, so that a frame which
              // cannot go does not block those behind it.
              ++counters_.outputDropped;
            }
            output_.pop_front();
          }
          // Lets the queue give back the memory that a long backlog made it take.
          if (output_.empty()) output_.shrink_to_fit();
        });
  }

  void readNext() {
    // Waits for readiness and reads with read(2) itself: an empty datagram reads as 0 bytes,
    // which a stream read would take for the end of the stream.
    descriptor_.async_wait(
        asio::posix::descriptor_base::wait_read, [this](const std::error_code& error) {
          if (closed_ || error == asio::error::operation_aborted) return;
          // Neither this failure nor a failed read below arms a new wait, so reading ends here,
          // while sending to the tunnel goes on.
          if (error) {
            environment_.log.warning("inbound " + settings_.tag +
                                     ": waiting for packets failed: " + error.message());
            return;
          }
          // closed_ is checked again before each batch and each packet: should handling one packet
          // close the inbound, stack_ is null and the next must not reach it.
          for (size_t taken = 0; taken < kReadsPerWake && !closed_;) {
            const int count = readSome();
            if (count < 0) {
              if (errno == EINTR) continue;
              if (errno == EAGAIN || errno == EWOULDBLOCK) break;
              environment_.log.warning("inbound " + settings_.tag +
                                       ": reading packets failed: " + std::strerror(errno));
              return;
            }
            for (int i = 0; i < count && !closed_; ++i) {
              const size_t size = reads_[i].msg_len;
              // Nothing but the header, or less. Dropping it here is what allows take() to read
              // the first byte of the packet unchecked.
              if (size <= 4) {
                ++counters_.ignored;
                continue;
              }
              take({static_cast<uint8_t*>(readParts_[i].iov_base) + 4, size - 4});
            }
            taken += static_cast<size_t>(count);
            if (static_cast<size_t>(count) < reads_.size()) break;  // drained
          }
          // Arms a new wait even if packets are left over, so the other handlers of the loop can
          // run in between.
          if (!closed_) readNext();
        });
  }

  // Reads what waits, up to a batch of datagrams in one call (one read on a device); the count,
  // or -1 with errno.
  int readSome() {
    // The flag is shared with flush(): whichever direction meets ENOTSOCK first spares the other
    // the failed call.
    if (!notSocket_) {
      const int count = ::recvmmsg(fd_, reads_.data(), static_cast<unsigned>(reads_.size()),
                                   MSG_DONTWAIT, nullptr);
      if (count >= 0 || errno != ENOTSOCK) return count;
      notSocket_ = true;
    }
    // A device gives one packet per read, so only slot 0 is used. The size goes into msg_len,
    // where readNext() looks for it after either kind of read.
    const ssize_t size = ::read(fd_, readParts_[0].iov_base, readParts_[0].iov_len);
    if (size < 0) return -1;
    reads_[0].msg_len = static_cast<unsigned>(size);
    return 1;
  }

  // One IP packet from the tunnel (the frame header is not looked at: the version decides).
  void take(std::span<uint8_t> packet) {
    // The packet is counted by its version before it is parsed, so these counters include the ones
    // refused below.
    const int version = packet[0] >> 4;
    if (version == 4) {
      ++counters_.ipv4;
    } else if (version == 6) {
      ++counters_.ipv6;
    } else {
      ++counters_.other;
    }
    const tun::Parsed parsed = tun::parsePacket(packet);
    if (parsed.refusal != tun::Refusal::none) {
      // There is one counter per reason, and the enum value is the index.
      ++counters_.refused[static_cast<size_t>(parsed.refusal)];
      return;
    }
    // The length the parser found, which can be less than what was read; the stack gets the packet
    // cut to it.
    counters_.bytesIn += parsed.view.length;
    // Only TCP is told apart here: whatever else parsePacket lets through is handled as a
    // datagram.
    if (parsed.view.protocol == tun::kProtocolTcp) {
      stack_->input(packet.first(parsed.view.length), parsed.view);
    } else {
      takeDatagram(parsed.view, packet.subspan(parsed.view.payloadOffset, parsed.view.payloadSize));
    }
  }

  void takeDatagram(const tun::PacketView& view, std::span<const uint8_t> payload);
  void startTcp(tun::AcceptedFlow flow);
  void evictIdlestUdp();

  InboundEnvironment& environment_;
  const Settings settings_;
  const int fd_;
  // Used for waiting, cancelling and releasing only; the reads and sends themselves go to fd_.
  asio::posix::stream_descriptor descriptor_;
  std::vector<uint8_t> buffer_;  // kReadBatch datagrams of the MTU and the header
  std::vector<mmsghdr> reads_;
  std::vector<iovec> readParts_;
  std::unique_ptr<tun::Stack> stack_;
  // Keyed by sessionKey(). The table is what keeps a session alive: timer and channel callbacks
  // hold weak pointers, and only a connect still under way holds a strong one.
  std::unordered_map<std::string, std::shared_ptr<UdpSession>> udp_;
  std::deque<std::vector<uint8_t>> output_;  // frames waiting for the descriptor
  // Frames made in this turn of the loop, back to back, and their sizes.
  std::vector<uint8_t> pending_;
  std::vector<size_t> pendingSizes_;
  bool flushPosted_ = false;
  // Set by the first ENOTSOCK and not cleared again; readSome() and flush() then use read and
  // write, one packet per call.
  bool notSocket_ = false;
  // messages_ and parts_ are scratch space for flush(), refilled each time; as members they keep
  // their memory between bursts.
  std::vector<mmsghdr> messages_;
  std::vector<iovec> parts_;
  Counters counters_;
  bool closed_ = false;
};

// A TCP flow from the stack until its outbound is connected: sniff the first bytes when
// configured, route, connect within the handshake time-out, then hand over to a relay. A refusal
// resets the client's connection.
class TunInbound::State::TcpSession : public Session,
                                      public std::enable_shared_from_this<TcpSession> {
 public:
  TcpSession(State& state, tun::AcceptedFlow flow)
      : state_(state),
        environment_(state.environment_),
        flow_(std::move(flow)),
        timer_(environment_.io),
        sniffTimer_(environment_.io) {}

  void start() {
    const auto& policy = environment_.policy;
    // The time-out spans sniffing and connecting together: it is armed before either and cancelled
    // in relay(). Zero means no limit.
    if (policy.handshake != std::chrono::seconds::zero()) {
      timer_.expires_after(policy.handshake);
      timer_.async_wait([self = shared_from_this()](const std::error_code& error) {
        if (!error) self->close();
      });
    }
    const auto& settings = state_.settings_;
    if (settings.sniffHttp || settings.sniffTls) {
      // The timer and the first read race to call connect(). The one that comes first sets
      // connecting_, and the other then stands down.
      sniffTimer_.expires_after(kSniffWait);
      sniffTimer_.async_wait([self = shared_from_this()](const std::error_code& error) {
        // A cancelled wait reports an error, but one that had already expired when it was
        // cancelled does not; the two flags catch that case.
        if (error || self->closed_ || self->connecting_) return;
        self->connect();  // the client stays silent: route by address
      });
      readFirst();
    } else {
      connect();
    }
  }

  // May be called from the time-out, a failed read, a refused connect or the hand-over, and acts
  // only once. cancelConnect_ is emptied before it is called, so nothing run from inside it can
  // call it again. Leaving the session registry comes last, because that may drop a reference that
  // keeps this object alive.
  void close() override {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    sniffTimer_.cancel();
    if (cancelConnect_) std::exchange(cancelConnect_, nullptr)();
    if (flow_.stream) flow_.stream->close();  // a reset unless the flow ended in order
    environment_.sessions.remove(this);
  }

 private:
  void readFirst() {
    if (first_.size() < kSniffBytes && first_.capacity() == 0) first_.reserve(2048);
    const size_t filled = first_.size();
    // Makes room for at least 2048 more bytes, up to the sniffing limit. After a first read of 700
    // bytes into a capacity of 2048, the next size is max(700 + 2048, 2048) = 2748, and the read
    // fills from offset 700 on.
    first_.resize(std::min(kSniffBytes, std::max<size_t>(filled + 2048, first_.capacity())));
    flow_.stream->asyncReadSome(
        asio::buffer(first_.data() + filled, first_.size() - filled),
        [self = shared_from_this(), filled](const std::error_code& error, size_t size) {
          // Cut back to the bytes that really came, since both the sniffers and the next read go
          // by this size.
          self->first_.resize(filled + (error ? 0 : size));
          if (self->closed_ || self->connecting_) return;
          // Only a real error gives the flow up. A client that has merely finished sending is
          // still connected, as it may be waiting for an answer to what it sent.
          if (error && error != asio::error::eof) return self->close();
          if (error == asio::error::eof) return self->connect();
          const auto bytes = std::span<const uint8_t>(
              reinterpret_cast<const uint8_t*>(self->first_.data()), self->first_.size());
          bool wantMore = false;
          const auto& settings = self->state_.settings_;
          // HTTP is tried first, then TLS, each only if configured. The first name found settles
          // it; otherwise one sniffer asking for more is enough to read on, and if none does, the
          // flow is routed by address.
          for (int kind = 0; kind < 2; ++kind) {
            if ((kind == 0 && !settings.sniffHttp) || (kind == 1 && !settings.sniffTls)) continue;
            const tun::Sniffed sniffed =
                kind == 0 ? tun::sniffHttpHost(bytes) : tun::sniffTlsServerName(bytes);
            if (sniffed.result == tun::Sniffed::Result::found) {
              self->domain_ = sniffed.domain;
              return self->connect();
            }
            wantMore = wantMore || sniffed.result == tun::Sniffed::Result::needMore;
          }
          if (wantMore && self->first_.size() < kSniffBytes) return self->readFirst();
          self->connect();
        });
  }

  void connect() {
    // Set before anything else, so that a timer or read handler that is already queued cannot
    // start a second connect.
    connecting_ = true;
    sniffTimer_.cancel();
    ConnectRequest request;
    request.inboundTag = state_.settings_.tag;
    // The address in text form is the default destination; a sniffed name may take its place
    // below, while the port stays.
    request.destination = {flow_.target.address.text(), flow_.target.port};
    if (!domain_.empty() && !state_.settings_.routeOnly) request.destination.address = domain_;
    request.source = endpointOf(flow_.client);
    request.dnsQuery = flow_.target.port == 53;
    cancelConnect_ = environment_.dispatcher.connect(
        request, [self = shared_from_this()](const std::error_code& error,
                                             const std::string& reason, StreamPtr server) {
          // The attempt is over, so a later close() must not cancel it.
          self->cancelConnect_ = nullptr;
          if (self->closed_) return;
          if (error) {
            self->environment_.log.info("inbound " + self->state_.settings_.tag + ": " +
                                        tun::IpAddress(self->flow_.target.address).text() + ":" +
                                        std::to_string(self->flow_.target.port) +
                                        " refused: " + reason);
            return self->close();
          }
          self->relay(std::move(server));
        });
  }

  void relay(StreamPtr server) {
    timer_.cancel();
    // Moving the stream out leaves flow_ empty, so the close() at the end does not reset the
    // client: it only retires this session. The relay is registered and started before that, so
    // the connection has an owner throughout.
    auto relay =
        std::make_shared<Relay>(environment_.io, std::move(flow_.stream), std::move(server),
                                environment_.policy, environment_.sessions);
    environment_.sessions.add(relay);
    relay->start(std::move(first_));
    close();
  }

  State& state_;
  InboundEnvironment& environment_;
  tun::AcceptedFlow flow_;
  asio::steady_timer timer_;
  asio::steady_timer sniffTimer_;
  std::function<void()> cancelConnect_;
  std::string first_;  // the client's first bytes, read for sniffing and sent on first
  std::string domain_;
  bool connecting_ = false;
  bool closed_ = false;
};

// The datagrams between one client endpoint and one target: routed once, carried by the
// outbound's packet channel, ended after a quiet spell.
class TunInbound::State::UdpSession : public std::enable_shared_from_this<UdpSession> {
 public:
  UdpSession(State& state, std::string key, Endpoint client, Endpoint target)
      : state_(state),
        key_(std::move(key)),
        client_(client),
        target_(target),
        idle_(target.port == 53 ? kDnsIdle : kUdpIdle),
        timer_(state.environment_.io) {}

  // Opens the session with its first datagram. lastActivity_ has to be set before armTimer(),
  // which counts from it.
  void start(std::span<const uint8_t> first) {
    lastActivity_ = std::chrono::steady_clock::now();
    armTimer();
    ConnectRequest request;
    request.inboundTag = state_.settings_.tag;
    request.destination = {target_.address.text(), target_.port};
    // Only the first datagram is looked at, since the destination is fixed by the one connect that
    // follows.
    if (state_.settings_.sniffQuic) {
      auto sniffed = tun::sniffQuicServerName(first);
      if (sniffed.result == tun::Sniffed::Result::found && !state_.settings_.routeOnly) {
        request.destination.address = sniffed.domain;
      }
    }
    request.source = endpointOf(client_);
    request.udp = true;
    request.dnsQuery = target_.port == 53;
    // Queued before the connect begins, so the callback finds it there however soon it runs.
    early_.emplace_back(first.begin(), first.end());
    cancel_ = state_.environment_.dispatcher.connectPacket(
        request, [self = shared_from_this()](const std::error_code& error, const std::string&,
                                             PacketChannelPtr channel) {
          self->cancel_ = nullptr;
          if (self->closed_) return;
          if (error) {
            // Blocked or unreachable: later datagrams are dropped until the session expires.
            self->state_.counters_.udpDropped += self->early_.size();
            self->early_.clear();
            return;
          }
          self->channel_ = std::move(channel);
          // The session owns the channel, so a strong pointer in the channel's callback would make
          // a cycle and neither would be freed.
          self->channel_->start([weak = self->weak_from_this()](const std::error_code& receiveError,
                                                                std::span<const uint8_t> datagram) {
            auto live = weak.lock();
            if (!live || live->closed_) return;
            if (receiveError) return live->end();
            live->answer(datagram);
          });
          // The receiver is in place before the first send, so an early answer has somewhere to
          // go. The waiting datagrams leave in the order they came.
          for (const auto& datagram : self->early_) self->channel_->send(datagram);
          self->early_.clear();
        });
  }

  void send(std::span<const uint8_t> datagram) {
    lastActivity_ = std::chrono::steady_clock::now();
    if (channel_) return channel_->send(datagram);
    // Without a channel, a set cancel_ means that the connect is still under way; with both empty
    // it has failed and the datagram is dropped. early_ already holds the first datagram, so 15
    // more fit.
    if (cancel_ && early_.size() < kUdpEarlyLimit) {
      early_.emplace_back(datagram.begin(), datagram.end());
    } else {
      ++state_.counters_.udpDropped;
    }
  }

  // Leaves the table alone: State::close() and evictIdlestUdp() see to that themselves, and end()
  // does it for a session that stops on its own.
  void close() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    if (cancel_) std::exchange(cancel_, nullptr)();
    if (channel_) channel_->close();
  }

  std::chrono::steady_clock::time_point lastActivity() const { return lastActivity_; }

 private:
  void answer(std::span<const uint8_t> datagram) {
    lastActivity_ = std::chrono::steady_clock::now();
    // The IP header plus 8 bytes of UDP header: 40 + 8 for IPv6, 20 + 8 for IPv4. With an MTU of
    // 1500 the largest answer is thus 1452 or 1472 bytes.
    const size_t headerSize = client_.address.v6 ? 48 : 28;
    if (datagram.size() + headerSize > static_cast<size_t>(state_.settings_.mtu)) {
      ++state_.counters_.udpDropped;  // no fragmentation towards the tunnel
      return;
    }
    // Source and destination are swapped against the client's datagram, so the answer appears to
    // come from the address the client wrote to.
    const auto packet = tun::buildUdpPacket(target_, client_, datagram);
    state_.writePacket(packet.data(), packet.size());
  }

  // Datagrams only note the time and do not touch the timer; when it fires, it is set again for
  // what is left. With 60 seconds of idle time and traffic at 0 and 40, it fires at 60, finds 100
  // as the new end and waits until then.
  void armTimer() {
    timer_.expires_at(lastActivity_ + idle_);
    timer_.async_wait([weak = weak_from_this()](const std::error_code& error) {
      auto self = weak.lock();
      if (error || !self || self->closed_) return;
      if (std::chrono::steady_clock::now() >= self->lastActivity_ + self->idle_) return self->end();
      self->armTimer();
    });
  }

  // Leaves the inbound's table (which may free this session).
  void end() {
    // Erasing may drop the table's last reference while key_, a member of this session, is still
    // being used for the lookup.
    auto keep = shared_from_this();
    close();
    state_.udp_.erase(key_);
  }

  State& state_;
  const std::string key_;
  const Endpoint client_;
  const Endpoint target_;
  const std::chrono::seconds idle_;
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point lastActivity_;
  std::function<void()> cancel_;
  PacketChannelPtr channel_;
  std::vector<std::vector<uint8_t>> early_;
  bool closed_ = false;
};

void TunInbound::State::close() {
  if (closed_) return;
  closed_ = true;
  // Works on a copy of the pointers, so that the loop stays valid even if closing a session
  // changes the table.
  std::vector<std::shared_ptr<UdpSession>> udp;
  for (auto& [key, session] : udp_) udp.push_back(session);
  for (auto& session : udp) session->close();
  udp_.clear();
  // closed_ is already set, so writePacket() turns away any packet the stack still makes on its
  // way down.
  stack_.reset();  // aborts every connection still in the stack
  output_.clear();
  pending_.clear();
  pendingSizes_.clear();
  std::error_code ignored;
  // Makes the waits still under way finish with an error, on which both of their handlers return
  // without a new wait.
  descriptor_.cancel(ignored);
  descriptor_.release();  // never close: the descriptor belongs to the caller
  const auto& c = counters_;
  environment_.log.info("inbound " + settings_.tag + ": read " + std::to_string(c.ipv4.load()) +
                        " IPv4 and " + std::to_string(c.ipv6.load()) + " IPv6 packets, wrote " +
                        std::to_string(c.packetsOut.load()) + "; " +
                        std::to_string(c.tcpFlows.load()) + " TCP flows, " +
                        std::to_string(c.udpSessions.load()) + " UDP sessions");
}

void TunInbound::State::startTcp(tun::AcceptedFlow flow) {
  if (closed_) return;
  ++counters_.tcpFlows;
  auto session = std::make_shared<TcpSession>(*this, std::move(flow));
  // Registered before start(), so that a close() coming early has an entry to remove.
  environment_.sessions.add(session);
  session->start();
}

// One session per pair of client and target: the same client port talking to two servers gets two
// sessions, each with its own route and idle time.
void TunInbound::State::takeDatagram(const tun::PacketView& view,
                                     std::span<const uint8_t> payload) {
  const std::string key = sessionKey(view.source, view.destination);
  if (auto found = udp_.find(key); found != udp_.end()) {
    found->second->send(payload);
    return;
  }
  if (udp_.size() >= kMaxUdpSessions) evictIdlestUdp();
  auto session = std::make_shared<UdpSession>(*this, key, view.source, view.destination);
  // In the table before start(), so that a session which ends early finds its own entry to erase.
  udp_.emplace(key, session);
  ++counters_.udpSessions;
  session->start(payload);
}

// A linear scan for the oldest activity, run only when the table is full. With an empty table the
// loop body does not run and begin() equals end(), so nothing is dereferenced.
void TunInbound::State::evictIdlestUdp() {
  auto idlest = udp_.begin();
  for (auto it = udp_.begin(); it != udp_.end(); ++it) {
    if (it->second->lastActivity() < idlest->second->lastActivity()) idlest = it;
  }
  if (idlest == udp_.end()) return;
  // Holds the session past the erase, which would otherwise destroy it before it can be closed.
  auto session = idlest->second;
  udp_.erase(idlest);
  session->close();
}

// --- the inbound ---------------------------------------------------------------------------------

Result<std::unique_ptr<TunInbound>> TunInbound::open(InboundEnvironment& environment,
                                                     Settings settings, int fd) {
  // Asking for the flags doubles as a test that the number is an open descriptor at all.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) {
    return fail("inbound " + inQuotes(settings.tag) + ": descriptor " + std::to_string(fd) +
                " is not open: " + std::strerror(errno));
  }
  // The plain read and write used on a device take no per-call flag as recvmmsg and sendmmsg do,
  // so without this they could block the whole loop. The setting stays on the caller's descriptor
  // afterwards.
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return fail("inbound " + inQuotes(settings.tag) + ": cannot make descriptor " +
                std::to_string(fd) + " non-blocking: " + std::strerror(errno));
  }
  auto state = std::make_unique<State>(environment, std::move(settings), fd);
  if (auto opened = state->open(); !opened) return opened.failure();
  return std::unique_ptr<TunInbound>(new TunInbound(std::move(state)));
}

// The counters come from state_, as the parameter has been moved from by then; state_ therefore
// has to be the earlier member of the class.
TunInbound::TunInbound(std::unique_ptr<State> state)
    : state_(std::move(state)), counters_(state_->counters()) {}

// Closing twice is harmless, so an explicit close() before destruction is fine.
TunInbound::~TunInbound() {
  close();
}

void TunInbound::startReading() {
  state_->startReading();
}

void TunInbound::close() {
  state_->close();
}

// Packets from outside join the same batch or queue as those of the stack, and the same checks
// apply.
bool TunInbound::writePacket(const uint8_t* packet, size_t size) {
  return state_->writePacket(packet, size);
}

size_t TunInbound::tcpFlows() const {
  return state_->tcpFlows();
}
size_t TunInbound::stackConnections() const {
  return state_->stackConnections();
}
size_t TunInbound::udpSessions() const {
  return state_->udpSessions();
}

}  // namespace engine::core
