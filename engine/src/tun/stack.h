// The userspace TCP/IP stack behind the TUN inbound: lwIP terminates the tunnel's TCP flows.
//
// lwIP keeps its state in process-wide variables, so one Stack at a time owns it (open refuses a
// second); every call into lwIP is made on the owning event loop's thread, including timers,
// which this Stack drives itself (no lwIP thread exists).
//
// lwIP answers only to its own interface address, so each flow is translated: a new flow from
// client C to target T gets a fake peer address F from a private pool, and its packets reach lwIP
// as F -> interface:listen-port; lwIP's packets to F go back out as T -> C. Only translated
// packets ever reach lwIP. A flow's translation lives while lwIP holds its connection; a
// connection in TIME_WAIT is dropped at once instead of after 2 MSL, as unknown segments are
// answered with a reset anyway.
//
// Memory: the number of flows is bounded; at the bound a new flow takes the place of the oldest
// unfinished handshake, else it is refused. A connection's send buffer and receive window are
// bounded by lwIP; data waits in them only while the other side of the relay is slow.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>

#include "base/result.h"
#include "base/stream.h"
#include "tun/packet.h"

struct tcp_pcb;
struct pbuf;
struct netif;

namespace engine::tun {

// A TCP connection lwIP accepted: who opened it, where it was going, and its byte stream.
struct AcceptedFlow {
  Endpoint client;
  Endpoint target;
  StreamPtr stream;
};

class Stack {
 public:
  // The most flows translated at once (a SYN flood cannot grow memory past this).
  static constexpr size_t kMaxFlows = 4096;
  // An unfinished handshake or a closing connection is dropped after this long.
  static constexpr auto kHandshakeLimit = std::chrono::seconds(30);
  static constexpr auto kClosingLimit = std::chrono::seconds(30);

  struct Callbacks {
    // A packet for the tunnel (already translated back); the span is valid during the call.
    std::function<void(std::span<const uint8_t> packet)> output;
    // Runs later on the loop, never inside lwIP.
    std::function<void(AcceptedFlow flow)> accepted;
  };

  struct Counters {
    uint64_t resets = 0;         // unknown segments answered with a reset
    uint64_t refusedFlows = 0;   // SYNs dropped at the flow bound
    uint64_t evictedFlows = 0;   // unfinished handshakes dropped to make room
    uint64_t droppedOutput = 0;  // lwIP packets that had no flow or were not TCP
  };

  // Takes the process's lwIP; the refusal when another Stack holds it.
  static Result<std::unique_ptr<Stack>> open(asio::io_context& io, int mtu, Callbacks callbacks);
  // Aborts every connection and gives lwIP back. On the loop's thread.
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // A parsed TCP segment from the tunnel (`packet` holds `view.length` bytes, modified here).
  void input(std::span<uint8_t> packet, const PacketView& view);

  size_t flows() const { return flowsByClient_.size(); }
  // Connections lwIP holds (any state but listening).
  size_t connections() const;
  const Counters& counters() const { return counters_; }

  struct Flow;  // internal

 private:
  Stack(asio::io_context& io, int mtu, Callbacks callbacks);
  Status start();
  Flow* admit(const PacketView& view);
  void release(Flow* flow);
  void sendOutput(pbuf* packet);
  // A connection's stream let go of it: `gone` when lwIP holds nothing of it any more.
  void detached(const std::string& key, uint64_t serial, bool gone);
  bool accept(tcp_pcb* pcb);
  void armTimer();
  void tick();
  void sweep();
  tcp_pcb* findConnection(const Endpoint& fake) const;
  Endpoint nextFake(const Endpoint& client);

  friend struct StackAccess;

  asio::io_context& io_;
  const int mtu_;
  Callbacks callbacks_;
  std::unique_ptr<netif> interface_;
  tcp_pcb* listener_ = nullptr;
  asio::steady_timer timer_;
  bool timerArmed_ = false;
  std::chrono::steady_clock::time_point lastSweep_{};
  std::unordered_map<std::string, std::unique_ptr<Flow>> flowsByClient_;  // client + target
  std::unordered_map<std::string, Flow*> flowsByFake_;
  // Flows in their handshake, oldest first, by key and serial (entries of released flows stay
  // until they reach the front).
  std::deque<std::pair<std::string, uint64_t>> handshakes_;
  uint64_t nextSerial_ = 0;
  uint32_t nextFakeIndex_ = 0;
  std::vector<uint8_t> outputBuffer_;
  Counters counters_;
  // Streams outlive the Stack in their handlers: they reach it only while this is alive.
  std::shared_ptr<Stack*> self_;
};

}  // namespace engine::tun
