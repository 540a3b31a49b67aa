/*
 * Ends the clients' TCP connections inside the process with lwIP and hands each one on as a
 * Stream. input() gives a new connection a fake peer address, rewrites the packet to run from that
 * peer to the single listener, and feeds it to lwIP; sendOutput() finds the flow by the fake
 * address and restores the real endpoints. accept() wraps the lwIP connection (pcb) in a
 * PcbStreamCore, whose detached callback tells the Stack when it lets go. A timer drives lwIP's
 * timeouts and sweeps out dead flows. lwIP's state is global and unlocked, so one Stack exists at
 * a time and all of this must run on one thread.
 */
#include "tun/stack.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
#include "transport/layered_stream.h"

namespace engine::tun {

struct Stack::Flow {
  // The flowKey() bytes under which flowsByClient_ owns this flow; flowsByFake_ holds just a plain
  // pointer to it.
  std::string key;
  // Tells this flow from a later one with the same key, so that late callbacks and stale queue
  // entries can be recognised.
  uint64_t serial = 0;
  Endpoint client;
  Endpoint target;
  Endpoint fake;
  // admit() starts in handshake, accept() moves to open, and an orderly close moves to closing. A
  // reset skips closing and removes the flow at once.
  enum class State { handshake, open, closing } state = State::handshake;
  // When the handshake or the closing began; sweep() measures its limits from here. Opening does
  // not touch it.
  std::chrono::steady_clock::time_point since;
};

namespace {

constexpr uint16_t kListenPort = 4000;
// The longest sleep between ticks, even when lwIP has nothing due sooner.
constexpr auto kTickLimit = std::chrono::milliseconds(250);
constexpr auto kSweepInterval = std::chrono::seconds(1);
constexpr tcpwnd_size_t kSendBuffer = 192 * 1024;  // a connection's bytes queued to send

std::mutex ownerMutex;
bool owned = false;  // guarded by ownerMutex
// lwip_init() must run once per process, while Stacks may come and go.
std::once_flag initialised;

// Both the address start() gives the interface and the destination input() writes into packets.
// The two must agree, or lwIP would not take the packets as its own.
Endpoint interfaceEndpoint(bool v6) {
  Endpoint out;
  out.address.v6 = v6;
  if (v6) {
    out.address.bytes = {0xfd, 0x00, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  } else {
    out.address.bytes = {10, 255, 0, 1};
  }
  out.port = kListenPort;
  return out;
}

// Raw bytes, so keys may contain zeros: 6 bytes for an IPv4 endpoint, 18 for IPv6.
void appendEndpoint(std::string& key, const Endpoint& endpoint) {
  key.append(reinterpret_cast<const char*>(endpoint.address.bytes.data()), endpoint.address.size());
  key.push_back(static_cast<char>(endpoint.port >> 8));
  key.push_back(static_cast<char>(endpoint.port & 0xff));
}

std::string fakeKey(const Endpoint& fake) {
  std::string key(1, fake.address.v6 ? '6' : '4');
  appendEndpoint(key, fake);
  return key;
}

// The leading character keeps the families apart. An IPv4 key is 1 + 6 + 6 = 13 bytes, an IPv6 key
// 37.
std::string flowKey(const Endpoint& client, const Endpoint& target) {
  std::string key(1, client.address.v6 ? '6' : '4');
  appendEndpoint(key, client);
  appendEndpoint(key, target);
  return key;
}

// lwIP keeps addresses in network byte order, so they are copied as they are, while the port is
// already in host order. Unused address bytes stay zero, which the comparison of Endpoints relies
// on.
Endpoint remoteOf(const tcp_pcb* pcb) {
  Endpoint out;
  out.port = pcb->remote_port;
  if (IP_IS_V6_VAL(pcb->remote_ip)) {
    out.address.v6 = true;
    std::memcpy(out.address.bytes.data(), ip_2_ip6(&pcb->remote_ip)->addr, 16);
  } else {
    std::memcpy(out.address.bytes.data(), &ip_2_ip4(&pcb->remote_ip)->addr, 4);
  }
  return out;
}

// One accepted connection's byte stream. lwIP's callbacks reach it through the pcb's argument,
// which close() clears before it lets go of the pcb; every completion is posted, so no handler
// runs inside lwIP.
class PcbStreamCore : public std::enable_shared_from_this<PcbStreamCore> {
 public:
  using Detached = std::function<void(bool gone)>;
  PcbStreamCore(asio::io_context& io, tcp_pcb* pcb, Detached detached)
      : io_(io), pcb_(pcb), detached_(std::move(detached)) {}
  ~PcbStreamCore() { freeReceived(); }

  // lwIP gets a plain pointer to this object and keeps no reference, so close() must run before
  // the object goes while the pcb is alive.
  void attach() {
    tcp_arg(pcb_, this);
    tcp_recv(pcb_, &PcbStreamCore::onReceive);
    tcp_sent(pcb_, &PcbStreamCore::onSent);
    tcp_err(pcb_, &PcbStreamCore::onError);
    // The interval counts lwIP's half-second ticks, so onPoll runs about every two seconds.
    tcp_poll(pcb_, &PcbStreamCore::onPoll, 4);
  }

  // The buffer must stay valid until the handler runs. Data already queued completes the read at
  // once, still through a posted handler.
  void asyncReadSome(asio::mutable_buffer buffer, IoHandler handler) {
    if (closed_) return postCompletion(io_, std::move(handler), asio::error::operation_aborted, 0);
    supersede();
    read_ = std::move(handler);
    readBuffer_ = buffer;
    serve();
  }

  // Completes when data, an end or an error is there, and takes nothing from the stream.
  void asyncWaitReadable(std::function<void(const std::error_code&)> handler) {
    if (closed_) {
      asio::post(io_, [handler = std::move(handler)] { handler(asio::error::operation_aborted); });
      return;
    }
    supersede();
    wait_ = std::move(handler);
    serve();
  }

  // One write at a time: a second would replace the stored handler. The buffer is not copied here
  // and must last until the handler runs. An empty write completes at once with 0 bytes.
  void asyncWrite(asio::const_buffer buffer, IoHandler handler) {
    if (closed_ || error_) {
      return postCompletion(io_, std::move(handler),
                            error_ ? error_ : std::error_code(asio::error::operation_aborted), 0);
    }
    write_ = std::move(handler);
    writeData_ = static_cast<const uint8_t*>(buffer.data());
    writeLeft_ = writeTotal_ = buffer.size();
    push();
  }

  // A new read or wait takes the place of one still waiting, which completes aborted having taken
  // nothing: the sniffing of a flow's first bytes hands the stream to the relay this way.
  void supersede() {
    // exchange empties the slot before posting, so a handler cannot be completed twice.
    if (read_)
      postCompletion(io_, std::exchange(read_, nullptr), asio::error::operation_aborted, 0);
    if (wait_) {
      asio::post(io_, [handler = std::exchange(wait_, nullptr)] {
        handler(asio::error::operation_aborted);
      });
    }
  }

  void shutdownSend() {
    if (closed_ || !pcb_) return;
    // The FIN must follow the data still waiting, so push() sends it once the write is done.
    if (write_) {
      shutdownPending_ = true;
      return;
    }
    sendFin();
  }

  void close() {
    if (closed_) return;
    // Set first, which makes a second close() a no-op and lets later reads and writes complete as
    // aborted.
    closed_ = true;
    failPending(asio::error::operation_aborted);
    if (!pcb_) return;
    tcp_pcb* pcb = std::exchange(pcb_, nullptr);
    // The callbacks go before the pcb does. Otherwise tcp_abort would call onError, and detached_
    // would run twice.
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    tcp_err(pcb, nullptr);
    tcp_poll(pcb, nullptr, 0);
    // Both directions ended in order: let lwIP deliver what it still holds and the FIN. The
    // window is reopened first, since closing with unread data would reset the connection.
    const bool orderly = eof_ && finSent_ && writeLeft_ == 0;
    releaseReceived(pcb);
    // After ERR_OK lwIP owns the pcb and finishes the exchange alone; false tells the Stack to
    // keep the flow's address mapping for that time.
    if (orderly && tcp_close(pcb) == ERR_OK) return detached_(false);
    tcp_abort(pcb);  // a reset: refused, failed or timed out
    detached_(true);
  }

 private:
  static err_t onReceive(void* arg, tcp_pcb*, pbuf* packet, err_t error) {
    auto* self = static_cast<PcbStreamCore*>(arg);
    if (self == nullptr) {
      if (packet != nullptr) pbuf_free(packet);
      return ERR_OK;
    }
    // A null packet is the peer's FIN. Data queued before it is still delivered first by serve().
    if (packet == nullptr) {
      self->eof_ = true;
    } else if (error != ERR_OK) {
      // Returning ERR_OK makes the packet ours, so it has to be freed here.
      pbuf_free(packet);
      return ERR_OK;
    } else if (self->received_ == nullptr) {
      self->received_ = packet;
    } else {
      // The queue takes over the packet's reference. The receive window is not reopened yet, so a
      // slow reader holds the sender back.
      pbuf_cat(self->received_, packet);
    }
    self->serve();
    return ERR_OK;
  }

  // An ACK has freed send buffer, so a waiting write can go on.
  static err_t onSent(void* arg, tcp_pcb*, u16_t) {
    if (auto* self = static_cast<PcbStreamCore*>(arg)) self->push();
    return ERR_OK;
  }

  // Retries a write that stopped for lack of memory when no ACK comes to trigger onSent.
  static err_t onPoll(void* arg, tcp_pcb*) {
    if (auto* self = static_cast<PcbStreamCore*>(arg)) self->push();
    return ERR_OK;
  }

  // lwIP has freed the pcb.
  static void onError(void* arg, err_t error) {
    auto* self = static_cast<PcbStreamCore*>(arg);
    if (self == nullptr) return;
    // Cleared first, so that nothing below, nor a later close(), touches the freed pcb.
    self->pcb_ = nullptr;
    self->error_ =
        error == ERR_RST ? asio::error::connection_reset : asio::error::connection_aborted;
    // Unread data is dropped: after a failure the reader gets the error, not the rest of the
    // bytes.
    self->freeReceived();
    self->failPending(self->error_);
    self->detached_(true);
  }

  void serve() {
    // A wait is answered before a read and consumes nothing, so the data is still there for the
    // read that follows.
    if (wait_ && (received_ || eof_ || error_)) {
      asio::post(io_, [handler = std::exchange(wait_, nullptr)] { handler({}); });
    }
    if (!read_) return;
    // Queued data goes out ahead of an error or the end of the stream, so the reader sees eof only
    // after the last byte.
    if (received_ != nullptr) {
      const size_t size = std::min<size_t>(readBuffer_.size(), received_->tot_len);
      pbuf_copy_partial(received_, readBuffer_.data(), static_cast<u16_t>(size), 0);
      // Drops what was copied and keeps the rest: with 3000 bytes queued and a 2048-byte buffer,
      // 952 stay for the next read. It gives null once all is taken.
      received_ = pbuf_free_header(received_, static_cast<u16_t>(size));
      acknowledge(pcb_, size);
      postCompletion(io_, std::exchange(read_, nullptr), {}, size);
    } else if (error_) {
      postCompletion(io_, std::exchange(read_, nullptr), error_, 0);
    } else if (eof_) {
      postCompletion(io_, std::exchange(read_, nullptr), asio::error::eof, 0);
    }
  }

  // Opens the receive window by what the reader took.
  static void acknowledge(tcp_pcb* pcb, size_t size) {
    // tcp_recved takes 16 bits, so 70000 would go as 65535 and 4465. A null pcb has no window to
    // open.
    while (pcb != nullptr && size > 0) {
      const auto part = static_cast<u16_t>(std::min<size_t>(size, 0xffff));
      tcp_recved(pcb, part);
      size -= part;
    }
  }

  // Called by asyncWrite() and again by onSent() and onPoll(), each time going on from writeData_
  // until the write is used up.
  void push() {
    if (!write_ || !pcb_) return;
    bool wrote = false;
    while (writeLeft_ > 0) {
      // tcp_write takes a 16-bit length; a bounded chunk also keeps segments queued per call low.
      const size_t space = std::min<size_t>(pcb_->snd_buf, 16384);
      if (space == 0) break;
      const size_t size = std::min(writeLeft_, space);
      // COPY makes lwIP keep its own bytes, so the caller's buffer is free once the handler runs.
      // MORE holds back the push flag while further data follows.
      const err_t error =
          tcp_write(pcb_, writeData_, static_cast<u16_t>(size),
                    TCP_WRITE_FLAG_COPY | (size < writeLeft_ ? TCP_WRITE_FLAG_MORE : 0));
      if (error == ERR_MEM) break;  // the segment queue is full: the next ACK frees it
      if (error != ERR_OK) {
        // The error stays set, so later writes fail at once; the pcb itself is kept until close().
        error_ = asio::error::connection_aborted;
        failPending(error_);
        return;
      }
      wrote = true;
      writeData_ += size;
      writeLeft_ -= size;
    }
    // One call after the loop lets lwIP send the queued chunks together.
    if (wrote) tcp_output(pcb_);
    // The write is complete when lwIP has queued everything, not when the peer has acknowledged
    // it.
    if (writeLeft_ == 0) {
      postCompletion(io_, std::exchange(write_, nullptr), {}, writeTotal_);
      if (shutdownPending_) sendFin();
    }
  }

  void sendFin() {
    shutdownPending_ = false;
    if (!pcb_ || finSent_) return;
    finSent_ = true;
    // Closes just the sending side; data from the client keeps arriving.
    tcp_shutdown(pcb_, 0, 1);
  }

  // The handlers are posted and not called, so this can run inside an lwIP callback or in the
  // middle of close().
  void failPending(std::error_code error) {
    if (read_) postCompletion(io_, std::exchange(read_, nullptr), error, 0);
    if (write_) postCompletion(io_, std::exchange(write_, nullptr), error, 0);
    if (wait_)
      asio::post(io_, [handler = std::exchange(wait_, nullptr), error] { handler(error); });
    writeLeft_ = 0;
  }

  // Takes the pcb as an argument because close() has already cleared pcb_.
  void releaseReceived(tcp_pcb* pcb) {
    if (received_ == nullptr) return;
    acknowledge(pcb, received_->tot_len);
    freeReceived();
  }

  void freeReceived() {
    if (received_ != nullptr) pbuf_free(std::exchange(received_, nullptr));
  }

  asio::io_context& io_;
  tcp_pcb* pcb_;  // null once lwIP freed it or close() gave it back
  Detached detached_;
  pbuf* received_ = nullptr;  // data lwIP delivered that the reader has not taken yet
  bool eof_ = false;
  bool finSent_ = false;
  bool shutdownPending_ = false;
  bool closed_ = false;
  std::error_code error_;
  IoHandler read_;
  asio::mutable_buffer readBuffer_;
  std::function<void(const std::error_code&)> wait_;
  IoHandler write_;
  // Points into the caller's buffer and moves forward as lwIP accepts data.
  const uint8_t* writeData_ = nullptr;
  size_t writeLeft_ = 0;
  size_t writeTotal_ = 0;
};

// The owner's handle on a core. Destroying it closes the connection, so lwIP is not left with a
// pointer to a dead core.
class PcbStream final : public Stream {
 public:
  explicit PcbStream(std::shared_ptr<PcbStreamCore> core) : core_(std::move(core)) {}
  ~PcbStream() override { core_->close(); }
  void asyncReadSome(asio::mutable_buffer buffer, IoHandler handler) override {
    core_->asyncReadSome(buffer, std::move(handler));
  }
  void asyncWaitReadable(std::function<void(const std::error_code&)> handler) override {
    core_->asyncWaitReadable(std::move(handler));
  }
  void asyncWrite(asio::const_buffer buffer, IoHandler handler) override {
    core_->asyncWrite(buffer, std::move(handler));
  }
  void shutdownSend() override { core_->shutdownSend(); }
  void close() override { core_->close(); }

 private:
  std::shared_ptr<PcbStreamCore> core_;
};

}  // namespace

// The lwIP callbacks, with lwIP's own signatures.
struct StackAccess {
  // There is no link layer, so the next-hop address is ignored. The packet remains lwIP's and is
  // not freed here.
  static err_t outputIpv4(netif* interface, pbuf* packet, const ip4_addr_t*) {
    static_cast<Stack*>(interface->state)->sendOutput(packet);
    return ERR_OK;
  }
  static err_t outputIpv6(netif* interface, pbuf* packet, const ip6_addr_t*) {
    static_cast<Stack*>(interface->state)->sendOutput(packet);
    return ERR_OK;
  }
  // Called by netif_add during start(), when interface->state already points to the Stack.
  static err_t init(netif* interface) {
    auto* stack = static_cast<Stack*>(interface->state);
    interface->output = &StackAccess::outputIpv4;
    interface->output_ip6 = &StackAccess::outputIpv6;
    interface->mtu = static_cast<u16_t>(stack->mtu_);
    interface->name[0] = 't';
    interface->name[1] = 'n';
    return ERR_OK;
  }
  static err_t accept(void* arg, tcp_pcb* pcb, err_t error) {
    if (error != ERR_OK || pcb == nullptr) return ERR_VAL;
    // ERR_ABRT tells lwIP that the pcb has already been aborted and freed; another value would
    // have it touch the pcb again.
    return static_cast<Stack*>(arg)->accept(pcb) ? ERR_OK : ERR_ABRT;
  }
};

// Callbacks keep a weak reference to self_ and not a Stack pointer. Once the destructor resets it,
// they find nothing to call.
Stack::Stack(asio::io_context& io, int mtu, Callbacks callbacks)
    : io_(io),
      mtu_(mtu),
      callbacks_(std::move(callbacks)),
      interface_(std::make_unique<netif>()),
      timer_(io),
      outputBuffer_(static_cast<size_t>(mtu)),
      self_(std::make_shared<Stack*>(this)) {}

Result<std::unique_ptr<Stack>> Stack::open(asio::io_context& io, int mtu, Callbacks callbacks) {
  {
    std::lock_guard lock(ownerMutex);
    // A second Stack would share lwIP's global connection lists with the first.
    if (owned) return fail("the userspace TCP/IP stack already serves another TUN inbound");
    owned = true;
  }
  std::call_once(initialised, [] { lwip_init(); });
  std::unique_ptr<Stack> stack(new Stack(io, mtu, std::move(callbacks)));
  if (auto started = stack->start(); !started) return started.failure();  // ~Stack gives it back
  return stack;
}

Status Stack::start() {
  std::memset(interface_.get(), 0, sizeof(netif));
  const Endpoint v4 = interfaceEndpoint(false);
  const Endpoint v6 = interfaceEndpoint(true);
  ip4_addr_t address;
  ip4_addr_t mask;
  ip4_addr_t gateway;
  std::memcpy(&address.addr, v4.address.bytes.data(), 4);
  IP4_ADDR(&mask, 255, 0, 0, 0);  // the fake peers (10.254.0.0/16) are on the link
  IP4_ADDR(&gateway, 0, 0, 0, 0);
  if (netif_add(interface_.get(), &address, &mask, &gateway, this, &StackAccess::init, ip_input) ==
      nullptr) {
    // Dropped so that the destructor does not remove an interface that was never added.
    interface_.reset();
    return fail("the userspace TCP/IP stack cannot add its interface");
  }
  ip6_addr_t address6;
  std::memcpy(address6.addr, v6.address.bytes.data(), 16);
  // The memcpy above fills just the address words, so the zone has to be set separately.
  ip6_addr_clear_zone(&address6);
  s8_t index = 0;
  if (netif_add_ip6_address(interface_.get(), &address6, &index) != ERR_OK) {
    return fail("the userspace TCP/IP stack cannot add its IPv6 address");
  }
  // Marks the address usable at once instead of waiting for duplicate address detection.
  netif_ip6_addr_set_state(interface_.get(), index, IP6_ADDR_PREFERRED);
  netif_set_up(interface_.get());
  netif_set_link_up(interface_.get());
  netif_set_default(interface_.get());

  // One listener of type ANY serves IPv4 and IPv6 alike.
  tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
  if (pcb == nullptr) return fail("the userspace TCP/IP stack cannot make its listener");
  if (tcp_bind(pcb, IP_ANY_TYPE, kListenPort) != ERR_OK) {
    tcp_abort(pcb);
    return fail("the userspace TCP/IP stack cannot bind its listener");
  }
  // On success tcp_listen replaces the pcb with a smaller one and frees the old; on null the old
  // one is still ours and must be aborted.
  listener_ = tcp_listen(pcb);
  if (listener_ == nullptr) {
    tcp_abort(pcb);
    return fail("the userspace TCP/IP stack cannot listen");
  }
  tcp_arg(listener_, this);
  tcp_accept(listener_, &StackAccess::accept);
  return {};
}

Stack::~Stack() {
  self_.reset();  // streams still alive no longer reach this Stack
  timer_.cancel();
  // Every connection of this stack goes: nothing is left for the next owner.
  for (tcp_pcb** list : {&tcp_active_pcbs, &tcp_tw_pcbs}) {
    while (*list != nullptr) tcp_abort(*list);
  }
  // tcp_close frees a listener, which is on neither of the two lists emptied above.
  if (listener_ != nullptr) tcp_close(listener_);
  if (interface_) netif_remove(interface_.get());
  flowsByFake_.clear();
  flowsByClient_.clear();
  // Given back last, once lwIP's global lists hold nothing of this Stack.
  std::lock_guard lock(ownerMutex);
  owned = false;
}

// Counts connections in TIME_WAIT too, but not the listener.
size_t Stack::connections() const {
  size_t count = 0;
  for (tcp_pcb* list : {tcp_active_pcbs, tcp_tw_pcbs}) {
    for (tcp_pcb* pcb = list; pcb != nullptr; pcb = pcb->next) ++count;
  }
  return count;
}

tcp_pcb* Stack::findConnection(const Endpoint& fake) const {
  for (tcp_pcb* list : {tcp_active_pcbs, tcp_tw_pcbs}) {
    for (tcp_pcb* pcb = list; pcb != nullptr; pcb = pcb->next) {
      // The port is compared first because it is cheap; remoteOf() copies the whole address.
      if (pcb->remote_port == fake.port && remoteOf(pcb) == fake) return pcb;
    }
  }
  return nullptr;
}

Endpoint Stack::nextFake(const Endpoint& client) {
  Endpoint fake;
  // The client's port is kept, so two flows may share a fake address if their ports differ: the
  // key holds both.
  fake.port = client.port;
  fake.address.v6 = client.address.v6;
  for (int attempt = 0; attempt < 65536; ++attempt) {
    // Runs from 1 to 65534, leaving out the first and last address of the range. A counter of 300
    // gives 301, which is 10.254.1.45.
    const uint32_t index = nextFakeIndex_++ % 65534 + 1;
    if (fake.address.v6) {
      fake.address.bytes = {0xfd,
                            0x00,
                            0xff,
                            0xff,
                            0,
                            0,
                            0,
                            0,
                            0,
                            0,
                            0,
                            0,
                            0,
                            2,
                            static_cast<uint8_t>(index >> 8),
                            static_cast<uint8_t>(index)};
    } else {
      fake.address.bytes = {10, 254, static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index)};
    }
    if (!flowsByFake_.contains(fakeKey(fake))) return fake;
  }
  return fake;  // unreachable while the flows are bounded far below the pool
}

Stack::Flow* Stack::admit(const PacketView& view) {
  // When full, the oldest unfinished handshakes make room, so a burst of SYNs cannot push out open
  // connections.
  while (flowsByClient_.size() >= kMaxFlows && !handshakes_.empty()) {
    auto [key, serial] = std::move(handshakes_.front());
    handshakes_.pop_front();
    const auto found = flowsByClient_.find(key);
    // A queue entry may be stale: its flow is gone, was replaced under the same key, or has
    // opened. Such entries are just dropped.
    if (found == flowsByClient_.end() || found->second->serial != serial ||
        found->second->state != Flow::State::handshake) {
      continue;
    }
    if (tcp_pcb* pcb = findConnection(found->second->fake)) tcp_abort(pcb);
    release(found->second.get());
    ++counters_.evictedFlows;
  }
  // Only open and closing flows are left to evict, so the new one is refused and its SYN goes
  // unanswered.
  if (flowsByClient_.size() >= kMaxFlows) {
    ++counters_.refusedFlows;
    return nullptr;
  }
  auto flow = std::make_unique<Flow>();
  flow->key = flowKey(view.source, view.destination);
  flow->serial = ++nextSerial_;
  flow->client = view.source;
  flow->target = view.destination;
  flow->fake = nextFake(view.source);
  flow->since = std::chrono::steady_clock::now();
  // Taken before the move below empties flow.
  Flow* raw = flow.get();
  flowsByFake_[fakeKey(flow->fake)] = raw;
  handshakes_.emplace_back(flow->key, flow->serial);
  flowsByClient_[flow->key] = std::move(flow);
  return raw;
}

void Stack::release(Flow* flow) {
  // This entry goes first, since its key is read from the flow that the next line frees.
  flowsByFake_.erase(fakeKey(flow->fake));
  flowsByClient_.erase(flow->key);  // frees the flow
}

// Expects a TCP packet and the view parsed from these same bytes, and rewrites the packet in
// place.
void Stack::input(std::span<uint8_t> packet, const PacketView& view) {
  const std::string key = flowKey(view.source, view.destination);
  // A SYN without ACK or RST. A repeated SYN of a running handshake finds its flow and keeps the
  // same fake address.
  const bool opening = (view.tcpFlags & (kTcpSyn | kTcpAck | kTcpRst)) == kTcpSyn;
  Flow* flow = nullptr;
  if (auto found = flowsByClient_.find(key); found != flowsByClient_.end()) {
    flow = found->second.get();
  }
  if (flow != nullptr && opening && flow->state == Flow::State::closing) {
    // The client reuses the tuple of a connection that is winding down: start afresh.
    if (tcp_pcb* pcb = findConnection(flow->fake)) tcp_abort(pcb);
    release(flow);
    flow = nullptr;
  }
  if (flow == nullptr) {
    if (!opening) {
      // A stray segment is answered with a reset, but a reset never is, or two ends could go on
      // resetting each other.
      if ((view.tcpFlags & kTcpRst) == 0) {
        const auto reset = buildTcpReset(view);
        ++counters_.resets;
        callbacks_.output(reset);
      }
      return;
    }
    flow = admit(view);
    if (flow == nullptr) return;
  }
  rewriteEndpoints(packet, view, flow->fake, interfaceEndpoint(view.source.address.v6));
  // The bytes are copied because the packet belongs to the caller. view.length leaves padding
  // behind.
  pbuf* buffer = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(view.length), PBUF_RAM);
  // Dropping is harmless to the stream: the client's TCP sends the segment again.
  if (buffer == nullptr) return;
  pbuf_take(buffer, packet.data(), static_cast<u16_t>(view.length));
  // On ERR_OK lwIP has taken the buffer, otherwise it is ours to free. The call can run
  // sendOutput() and accept() before it returns, so flow is not used after it.
  if (interface_->input(buffer, interface_.get()) != ERR_OK) pbuf_free(buffer);
  armTimer();
}

void Stack::sendOutput(pbuf* packet) {
  const size_t size = packet->tot_len;
  if (size > outputBuffer_.size()) {
    ++counters_.droppedOutput;
    return;
  }
  // Works on a copy: the packet may be a chain of pieces, and lwIP keeps sent segments for
  // retransmission, so rewriting them in place would spoil the repeat.
  pbuf_copy_partial(packet, outputBuffer_.data(), static_cast<u16_t>(size), 0);
  const std::span<uint8_t> bytes(outputBuffer_.data(), size);
  const Parsed parsed = parsePacket(bytes);
  // Only TCP to a translated peer leaves; lwIP's own IPv6 chatter (MLD, solicitations) stays.
  if (parsed.refusal != Refusal::none || parsed.view.protocol != kProtocolTcp) {
    ++counters_.droppedOutput;
    return;
  }
  // lwIP addresses the fake peer, so the destination identifies the flow.
  const auto found = flowsByFake_.find(fakeKey(parsed.view.destination));
  if (found == flowsByFake_.end()) {
    ++counters_.droppedOutput;
    return;
  }
  // The target becomes the source, so the client sees the answer come from the address it dialled.
  rewriteEndpoints(bytes, parsed.view, found->second->target, found->second->client);
  // The bytes lie in outputBuffer_, which the next packet overwrites, so the callback must be done
  // with them when it returns.
  callbacks_.output(bytes.first(parsed.view.length));
}

bool Stack::accept(tcp_pcb* pcb) {
  const auto found = flowsByFake_.find(fakeKey(remoteOf(pcb)));
  if (found == flowsByFake_.end()) {
    tcp_abort(pcb);
    return false;
  }
  Flow* flow = found->second;
  // From here on neither eviction nor sweep() touches the flow; its stream decides when it ends.
  flow->state = Flow::State::open;
  // Small writes go out at once instead of waiting for an ACK of earlier data.
  tcp_nagle_disable(pcb);
  // The prebuilt stack gives a connection 64 KiB to send; a download then waits on ACKs that
  // cross the packet bridge every 64 KiB. More in flight carries more per round trip; the
  // segment queue (TCP_SND_QUEUELEN) still bounds it.
  pcb->snd_buf = kSendBuffer;
  auto core = std::make_shared<PcbStreamCore>(
      io_, pcb,
      [weak = std::weak_ptr<Stack*>(self_), key = flow->key, serial = flow->serial](bool gone) {
        if (auto stack = weak.lock()) (*stack)->detached(key, serial, gone);
      });
  core->attach();
  AcceptedFlow accepted{flow->client, flow->target, std::make_unique<PcbStream>(std::move(core))};
  // Posted, so the receiver of the stream does not run inside lwIP. Data that arrives meanwhile
  // waits in the core. If the Stack goes first, the stream is destroyed with the handler.
  asio::post(io_, [weak = std::weak_ptr<Stack*>(self_), accepted = std::move(accepted)]() mutable {
    if (auto stack = weak.lock()) (*stack)->callbacks_.accepted(std::move(accepted));
  });
  return true;
}

void Stack::detached(const std::string& key, uint64_t serial, bool gone) {
  const auto found = flowsByClient_.find(key);
  // A different serial means that the key now belongs to a newer flow, which must be left alone.
  if (found == flowsByClient_.end() || found->second->serial != serial) return;
  if (gone) return release(found->second.get());
  // lwIP still has data or a FIN to exchange, and those packets need the flow for translation.
  // sweep() removes it later.
  found->second->state = Flow::State::closing;
  found->second->since = std::chrono::steady_clock::now();
  armTimer();
}

void Stack::armTimer() {
  // One wait at a time; a call while it is pending changes nothing.
  if (timerArmed_) return;
  timerArmed_ = true;
  // lwIP reports how long until its next timeout: 0 is raised to 1 ms, and 900 ms, or no timeout
  // at all, is cut to 250 ms.
  const auto sleep = std::chrono::milliseconds(sys_timeouts_sleeptime());
  timer_.expires_after(
      std::clamp<std::chrono::milliseconds>(sleep, std::chrono::milliseconds(1), kTickLimit));
  timer_.async_wait([weak = std::weak_ptr<Stack*>(self_)](const std::error_code& error) {
    if (error) return;
    if (auto stack = weak.lock()) (*stack)->tick();
  });
}

void Stack::tick() {
  // Cleared first, so that the timer can be armed again from here on.
  timerArmed_ = false;
  sys_check_timeouts();
  const auto now = std::chrono::steady_clock::now();
  if (now - lastSweep_ >= kSweepInterval) {
    lastSweep_ = now;
    sweep();
  }
  // The loop sleeps while the stack holds nothing at all.
  if (!flowsByClient_.empty() || connections() > 0) armTimer();
}

void Stack::sweep() {
  const auto now = std::chrono::steady_clock::now();
  // Built once per sweep, which avoids walking lwIP's lists again for every flow.
  std::unordered_map<std::string, tcp_pcb*> live;
  for (tcp_pcb* list : {tcp_active_pcbs, tcp_tw_pcbs}) {
    for (tcp_pcb* pcb = list; pcb != nullptr; pcb = pcb->next) live[fakeKey(remoteOf(pcb))] = pcb;
  }
  std::vector<Flow*> ended;
  for (auto& [key, flow] : flowsByClient_) {
    // An open flow is left to its stream, however long it stays idle.
    if (flow->state == Flow::State::open) continue;
    const auto found = live.find(fakeKey(flow->fake));
    tcp_pcb* pcb = found == live.end() ? nullptr : found->second;
    const auto limit = flow->state == Flow::State::handshake ? kHandshakeLimit : kClosingLimit;
    // A flow stays while its connection exists, is not in TIME_WAIT and is within its limit. One
    // without a connection, such as a handshake lwIP has given up, ends right away.
    if (pcb != nullptr && pcb->state != TIME_WAIT && now - flow->since < limit) continue;
    if (pcb != nullptr) tcp_abort(pcb);
    // Collected first, because erasing during the loop would invalidate its iterator.
    ended.push_back(flow.get());
  }
  for (Flow* flow : ended) release(flow);
  // Trims stale entries from the front up to the first running handshake. Those behind it wait for
  // a later sweep or for admit().
  while (!handshakes_.empty()) {
    const auto found = flowsByClient_.find(handshakes_.front().first);
    if (found != flowsByClient_.end() && found->second->serial == handshakes_.front().second &&
        found->second->state == Flow::State::handshake) {
      break;
    }
    handshakes_.pop_front();
  }
}

}  // namespace engine::tun
