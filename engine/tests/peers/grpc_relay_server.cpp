// A gRPC server on Debian's gRPC C++ library for the engine's tests: every call to
// /vantorq.test.Tunnel/Tun (or TunMulti) is relayed byte for byte to a TCP server (v2ray's VLESS
// inbound). Behaviours for the tests:
//
//   grpc_relay_server --port P --relay R [--cert server.pem --key server.key]
//                     [--stall] [--fail-after BYTES]
//
// --stall: calls are accepted and never answered; --fail-after: each call ends with status
// UNAVAILABLE once that many bytes went to the client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "tunnel.grpc.pb.h"

namespace {

struct Options {
  int port = 0;
  int relayPort = 0;
  std::string cert, key;
  bool stall = false;
  long failAfter = -1;
};
Options options;

int connectRelay() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(options.relayPort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// One call: the client's chunks go to the relay socket; the relay's bytes come back as chunks
// from a thread of the call's own. The call ends when the relay closes (status OK), when the
// client cancels, or with UNAVAILABLE after --fail-after bytes.
template <class Message, class Adapter>
class Relay : public grpc::ServerBidiReactor<Message, Message> {
 public:
  Relay() {
    if (options.stall) return;  // never reads, never writes; ends when the client cancels
    fd_ = connectRelay();
    if (fd_ < 0) {
      this->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "relay refused"));
      return;
    }
    this->StartRead(&in_);
    down_ = std::thread([this] { downstream(); });
  }

  void OnReadDone(bool ok) override {
    if (!ok) {  // the client half-closed (or the call is over)
      if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
      return;
    }
    if (!sendAll(fd_, adapter_.get(in_))) return;
    this->StartRead(&in_);
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard<std::mutex> lock(mutex_);
    writing_ = false;
    writeFailed_ = !ok;
    changed_.notify_all();
  }

  void OnCancel() override {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (options.stall) this->Finish(grpc::Status::CANCELLED);
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    changed_.notify_all();
  }

  void OnDone() override {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (down_.joinable()) down_.join();
    if (fd_ >= 0) ::close(fd_);
    delete this;
  }

 private:
  void downstream() {
    // One message is in flight per call, so the message size, not the network, bounds a
    // download: messages are large.
    std::vector<char> buffer(256 * 1024);
    long sent = 0;
    while (true) {
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      out_.Clear();
      adapter_.set(out_, std::string(buffer.data(), static_cast<size_t>(n)));
      std::unique_lock<std::mutex> lock(mutex_);
      if (cancelled_) return;
      writing_ = true;
      this->StartWrite(&out_);
      changed_.wait(lock, [this] { return !writing_ || cancelled_; });
      if (cancelled_ || writeFailed_) return;
      sent += n;
      if (options.failAfter >= 0 && sent >= options.failAfter) {
        lock.unlock();
        this->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "closing mid-stream"));
        return;
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!cancelled_) this->Finish(grpc::Status::OK);
  }

  int fd_ = -1;
  Adapter adapter_;
  Message in_;
  Message out_;
  std::thread down_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool writing_ = false;      // guarded by mutex_
  bool writeFailed_ = false;  // guarded by mutex_
  bool cancelled_ = false;    // guarded by mutex_
};

struct Single {
  void set(vantorq::test::Hunk& m, std::string bytes) const { m.set_data(std::move(bytes)); }
  std::string get(const vantorq::test::Hunk& m) const { return m.data(); }
};
struct Multi {
  void set(vantorq::test::MultiHunk& m, std::string bytes) const {
    // Two fields per message, so that a reader must walk the repeated field.
    const size_t half = bytes.size() / 2;
    m.add_data(bytes.substr(0, half));
    m.add_data(bytes.substr(half));
  }
  std::string get(const vantorq::test::MultiHunk& m) const {
    std::string out;
    for (const auto& part : m.data()) out += part;
    return out;
  }
};

// Each call is logged with its peer ("call Tun from ipv4:127.0.0.1:40312"): calls from one
// address and port came over one HTTP/2 connection.
// Calls arrive on several threads: each line goes out in one write, so lines never interleave.
void logCall(const char* method, const grpc::CallbackServerContext* context) {
  const std::string line = std::string("call ") + method + " from " + context->peer() + "\n";
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

class TunnelService final : public vantorq::test::Tunnel::CallbackService {
  grpc::ServerBidiReactor<vantorq::test::Hunk, vantorq::test::Hunk>* Tun(
      grpc::CallbackServerContext* context) override {
    logCall("Tun", context);
    return new Relay<vantorq::test::Hunk, Single>();
  }
  grpc::ServerBidiReactor<vantorq::test::MultiHunk, vantorq::test::MultiHunk>* TunMulti(
      grpc::CallbackServerContext* context) override {
    logCall("TunMulti", context);
    return new Relay<vantorq::test::MultiHunk, Multi>();
  }
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (arg == "--port")
      options.port = std::atoi(next().c_str());
    else if (arg == "--relay")
      options.relayPort = std::atoi(next().c_str());
    else if (arg == "--cert")
      options.cert = next();
    else if (arg == "--key")
      options.key = next();
    else if (arg == "--stall")
      options.stall = true;
    else if (arg == "--fail-after")
      options.failAfter = std::atol(next().c_str());
    else {
      std::cerr << "unknown argument " << arg << "\n";
      return 2;
    }
  }
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  if (!options.cert.empty()) {
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({readFile(options.key), readFile(options.cert)});
    credentials = grpc::SslServerCredentials(ssl);
  }
  TunnelService service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(options.port), credentials);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  if (!server) return 1;
  std::cerr << "grpc relay listening on " << options.port << std::endl;
  server->Wait();
  return 0;
}
