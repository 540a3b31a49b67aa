/*
 * Starts child processes, builds throwaway certificates and proxy configurations, and opens
 * loopback sockets, so that tests can run real programs and talk to them within time limits. Both
 * ChildProcess and runProgram go through one spawn helper and then poll for the child's exit.
 * Sockets come in two styles: LoopbackSocket calls try the operation first and poll against a
 * deadline when it would block, while the free functions on Socket block and lean on kernel
 * time-outs. Two small HTTP servers each answer one client at a time on a thread of their own,
 * which their destructors stop and join.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string_view>
#include <thread>

extern char** environ;

namespace engine::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative time-out as "wait for ever". With 0, poll still
// reports what is ready now, so a passed deadline means one last look.
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// A true result can also mean an error or hang-up on the descriptor, so callers follow it with
// getsockopt, send or recv to learn the outcome. A signal restarts the wait with only the time
// left, not the full limit.
bool waitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int result = ::poll(&entry, 1, remainingMs(deadline));
    if (result > 0) return true;
    if (result == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Returns the child's pid, or -1 if it could not be started. The caller must reap the child with
// waitpid. `argv` must hold at least the program name, which is looked up on PATH when it has no
// slash.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            const std::filesystem::path& outputFile) {
  // A given NAME=value replaces an inherited NAME: getenv returns the first match, so appending
  // alone would leave the inherited value in force (SSL_CERT_FILE is often set already).
  auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> envStrings;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view inherited(*entry);
    // Whole names are compared, so a given PATH=x drops an inherited PATH=y but leaves
    // PATH_EXTRA=z alone.
    const bool replaced =
        std::any_of(environment.begin(), environment.end(),
                    [&](const std::string& given) { return nameOf(given) == nameOf(inherited); });
    if (!replaced) envStrings.emplace_back(inherited);
  }
  envStrings.insert(envStrings.end(), environment.begin(), environment.end());
  // These pointers lead into the strings of `envStrings`, which must not grow or change from here
  // until the spawn. The null pointer marks the end of the list.
  std::vector<char*> env;
  for (auto& entry : envStrings) env.push_back(entry.data());
  env.push_back(nullptr);
  // posix_spawnp wants pointers to mutable characters, hence a copy of the const arguments.
  std::vector<std::string> args = argv;
  std::vector<char*> arguments;
  for (auto& arg : args) arguments.push_back(arg.data());
  arguments.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Appending lets several runs share one log, as makeTestPki does, without erasing earlier
  // output.
  posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  // File actions run in the order they were added: descriptor 1 must already be the output file
  // when it is duplicated onto 2, or stderr would go to the test's own stdout.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, arguments[0], &actions, nullptr, arguments.data(), env.data()) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// A file that is missing or cannot be opened reads as an empty string.
std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A failed spawn leaves pid_ at -1, which running() and stop() take as "no child".
ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& environment,
                           const std::filesystem::path& outputFile)
    : pid_(spawn(argv, environment, outputFile)) {}

// Also reaps the child once it has exited, dropping its exit status. pid_ then becomes -1, so a
// later stop() cannot signal another process that was given the same pid.
bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

// Asks with SIGTERM, checks every 10 ms for up to 3 s, then uses SIGKILL and waits for the exit
// without a limit. On return the child is reaped, and a second call does nothing.
void ChildProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  while (Clock::now() < deadline) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Returns the exit status, or -1 if the program did not start, ran past `limit` or was ended by a
// signal. The child inherits the environment unchanged.
int runProgram(const std::vector<std::string>& argv, const std::filesystem::path& outputFile,
               std::chrono::seconds limit) {
  const pid_t pid = spawn(argv, {}, outputFile);
  if (pid <= 0) return -1;
  int status = 0;
  const auto deadline = Clock::now() + limit;
  // waitpid gives 0 only while the child still runs; any other result leaves the loop. On a
  // time-out the killed child is still waited for, so that no zombie remains.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `port` is in host byte order. `length` receives the size of the address family in use, since the
// storage is larger than either address and bind and connect need the real size.
sockaddr_storage loopbackAddress(uint16_t port, bool v6, socklen_t& length) {
  sockaddr_storage storage{};
  if (v6) {
    auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
    address->sin6_family = AF_INET6;
    address->sin6_addr = in6addr_loopback;
    address->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  } else {
    auto* address = reinterpret_cast<sockaddr_in*>(&storage);
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  }
  return storage;
}

// Returns a listening descriptor that the caller must close, or -1. Port 0 lets the kernel choose
// a port, which localPort then reads back. Clients can connect as soon as this returns, before
// anyone calls accept.
int listenLoopback(uint16_t port, bool v6) {
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Lets a fixed port be bound again while old connections on it linger in TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  socklen_t length = 0;
  const sockaddr_storage address = loopbackAddress(port, v6, length);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Gives 0 when the name cannot be read, for instance for the -1 of a failed listenLoopback.
uint16_t localPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return address.ss_family == AF_INET6
             ? ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port)
             : ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

uint16_t freeLoopbackPort(bool v6) {
  return freeLoopbackPorts(1, v6).front();
}

// The result has exactly `count` entries. If listening fails, the rest are 0: with `count` 3 and a
// failure on the second, it is {p, 0, 0}.
std::vector<uint16_t> freeLoopbackPorts(size_t count, bool v6) {
  std::vector<int> held;
  std::vector<uint16_t> ports;
  for (size_t i = 0; i < count; ++i) {
    const int fd = listenLoopback(0, v6);
    if (fd < 0) break;
    held.push_back(fd);
    ports.push_back(localPort(fd));
  }
  // Closed only after the last port is chosen; while a listener is open the kernel cannot hand out
  // its port again, so the ports differ.
  for (const int fd : held) ::close(fd);
  ports.resize(count, 0);
  return ports;
}

// Tries IPv4 connections until one succeeds, closing that one at once, so the server sees a client
// that sends nothing. If `process` is given and has exited, the wait ends early instead of using
// up `limit`.
bool waitForPort(uint16_t port, std::chrono::milliseconds limit, ChildProcess* process) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (process && !process->running()) return false;
    if (LoopbackSocket::connect(port, std::chrono::milliseconds(200))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Leaves ca.pem, server.pem and server.key in `dir`, plus other-ca.pem, which signs nothing here.
// The steps stop at the first failure, and openssl.log then holds the output so far.
bool makeTestPki(const std::filesystem::path& dir, const std::string& serverName) {
  const auto log = dir / "openssl.log";
  const std::string d = dir.string() + "/";
  // Written first because the final signing step reads it: openssl takes the server's extensions
  // from this file, so the alternative names a client checks come from here and not from the
  // request.
  writeFile(dir / "server.ext", "subjectAltName=DNS:" + serverName +
                                    ",IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                    "keyUsage=critical,digitalSignature\n"
                                    "extendedKeyUsage=serverAuth\n");
  auto makeCa = [&](const std::string& name, const std::string& subject) {
    return runProgram({"openssl",
                       "req",
                       "-x509",
                       "-newkey",
                       "ec",
                       "-pkeyopt",
                       "ec_paramgen_curve:P-256",
                       "-nodes",
                       "-keyout",
                       d + name + ".key",
                       "-out",
                       d + name + ".pem",
                       "-days",
                       "2",
                       "-subj",
                       subject,
                       "-addext",
                       "basicConstraints=critical,CA:TRUE",
                       "-addext",
                       "keyUsage=critical,keyCertSign,cRLSign"},
                      log) == 0;
  };
  // The order matters: signing needs the CA's key and certificate as well as the server's request.
  // The -nodes option leaves keys unencrypted, so nothing asks for a passphrase.
  return makeCa("ca", "/CN=Vantorq Test Authority") &&
         makeCa("other-ca", "/CN=Vantorq Unrelated Authority") &&
         runProgram(
             {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
              "-keyout", d + "server.key", "-out", d + "server.csr", "-subj", "/CN=" + serverName},
             log) == 0 &&
         runProgram({"openssl", "x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.pem",
                     "-CAkey", d + "ca.key", "-CAcreateserial", "-out", d + "server.pem", "-days",
                     "2", "-extfile", d + "server.ext"},
                    log) == 0;
}

// Arguments go into the JSON as they are, so they must not hold quotes or backslashes. `wsPath`
// counts only when `network` is "ws". `certificateDir` needs the server.pem and server.key that
// makeTestPki writes; without it the stream has no TLS.
std::string v2rayServerConfig(uint16_t port, const std::string& uuid, const std::string& network,
                              const std::string& wsPath,
                              const std::optional<std::filesystem::path>& certificateDir) {
  std::string stream = "{\"network\":\"" + network + "\"";
  if (network == "ws") stream += ",\"wsSettings\":{\"path\":\"" + wsPath + "\"}";
  if (certificateDir) {
    stream += ",\"security\":\"tls\",\"tlsSettings\":{\"certificates\":[{\"certificateFile\":\"" +
              (*certificateDir / "server.pem").string() + "\",\"keyFile\":\"" +
              (*certificateDir / "server.key").string() + "\"}]}";
  }
  stream += "}";
  return "{\"log\":{\"loglevel\":\"warning\"},\"inbounds\":[{\"listen\":\"127.0.0.1\",\"port\":" +
         std::to_string(port) + ",\"protocol\":\"vless\",\"settings\":{\"clients\":[{\"id\":\"" +
         uuid + "\"}],\"decryption\":\"none\"},\"streamSettings\":" + stream +
         "}],\"outbounds\":[{\"protocol\":\"freedom\"}]}";
}

std::optional<LoopbackSocket> LoopbackSocket::connect(uint16_t port,
                                                      std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  // Owns the descriptor from here on, so each early return below closes it.
  LoopbackSocket socket(fd);
  socklen_t addressLength = 0;
  const sockaddr_storage address = loopbackAddress(port, false, addressLength);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), addressLength) != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    // A non-blocking connect reports its end by becoming writable, whether it worked or not.
    // SO_ERROR tells the two apart: a refused connection is writable too, but with a non-zero
    // error.
    if (!waitReady(fd, POLLOUT, Clock::now() + limit)) return std::nullopt;
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) return std::nullopt;
  }
  // Small writes go out at once instead of waiting for earlier data to be acknowledged.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return socket;
}

LoopbackSocket::~LoopbackSocket() {
  reset();
}

void LoopbackSocket::reset() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the socket as empty, so a later reset() or the destructor does not close a descriptor
  // number that may be in use again.
  fd_ = -1;
}

// Closes the descriptor held so far, then takes over the other's and leaves -1 there, so that just
// one object closes it.
LoopbackSocket& LoopbackSocket::operator=(LoopbackSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// One deadline covers the whole buffer, however many partial sends it takes. On false, part of the
// data may already have gone out.
bool LoopbackSocket::sendAll(const void* data, size_t size, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const auto* at = static_cast<const char*>(data);
  while (size > 0) {
    // With MSG_NOSIGNAL a closed peer shows up as an error here; otherwise SIGPIPE would end the
    // test process.
    const ssize_t sent = ::send(fd_, at, size, MSG_NOSIGNAL);
    if (sent > 0) {
      at += sent;
      size -= static_cast<size_t>(sent);
    } else if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitReady(fd_, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Returns the number of bytes read, 0 at the end of the stream, and -1 on an error or time-out. It
// reads before it waits, so bytes already there are returned even with a limit of 0.
long LoopbackSocket::receiveSome(void* data, size_t size, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const ssize_t got = ::recv(fd_, data, size, 0);
    if (got >= 0) return got;
    if (errno != EAGAIN && errno != EINTR) return -1;
    if (!waitReady(fd_, POLLIN, deadline)) return -1;
  }
}

// The limit covers all the bytes together: each round passes on only the time left. False means an
// early end, an error or a time-out, and `data` may then be partly filled.
bool LoopbackSocket::receiveExactly(void* data, size_t size, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  auto* at = static_cast<char*>(data);
  while (size > 0) {
    const long got = receiveSome(at, size, std::chrono::milliseconds(remainingMs(deadline)));
    if (got <= 0) return false;
    at += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

std::optional<std::string> LoopbackSocket::receiveAll(size_t maxBytes,
                                                      std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string out;
  char buffer[64 * 1024];
  for (;;) {
    const long got =
        receiveSome(buffer, sizeof buffer, std::chrono::milliseconds(remainingMs(deadline)));
    if (got < 0) return std::nullopt;
    if (got == 0) return out;
    out.append(buffer, static_cast<size_t>(got));
    // Checked after appending, so exactly `maxBytes` is accepted: with 100, chunks of 60 and 40
    // pass, and one byte more gives nullopt.
    if (out.size() > maxBytes) return std::nullopt;
  }
}

void LoopbackSocket::shutdownSend() {
  ::shutdown(fd_, SHUT_WR);
}

Socket listeningSocket(bool v6, uint16_t port) {
  return Socket(listenLoopback(port, v6));
}

Socket connectLoopback(uint16_t port, bool v6, int timeoutMs) {
  Socket socket(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 µs. The kernel
  // reads 0 as no time-out. On Linux the send time-out also bounds the connect below.
  timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  socklen_t length = 0;
  const sockaddr_storage address = loopbackAddress(port, v6, length);
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    return Socket();
  }
  return socket;
}

bool sendAll(const Socket& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

// Returns fewer than `size` bytes if the peer closes, an error occurs or the socket times out, so
// callers compare the length.
std::string receiveExactly(const Socket& socket, size_t size) {
  std::string out;
  char buffer[4096];
  while (out.size() < size) {
    // Never asks for more than is still missing; bytes past `size` stay in the socket for the next
    // read.
    const ssize_t got = ::recv(socket.fd(), buffer, std::min(sizeof buffer, size - out.size()), 0);
    if (got <= 0) break;
    out.append(buffer, static_cast<size_t>(got));
  }
  return out;
}

std::optional<std::string> receiveUntilClosed(const Socket& socket) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(socket.fd(), buffer, sizeof buffer, 0);
    if (got == 0) return out;
    if (got < 0) {
      // A reset counts as a close, and what arrived before it is returned.
      if (errno == ECONNRESET) return out;
      return std::nullopt;  // time-out
    }
    out.append(buffer, static_cast<size_t>(got));
  }
}

// Returns the server's reply code, 0 for success, or -1 if the exchange itself failed. `request`
// comes from one of the socks builders below.
int socksConnect(const Socket& socket, const std::string& request) {
  // The explicit length keeps the zero byte, at which a plain C string would end.
  if (!sendAll(socket, std::string("\x05\x01\x00", 3))) return -1;
  if (receiveExactly(socket, 2) != std::string("\x05\x00", 2)) return -1;
  if (!sendAll(socket, request)) return -1;
  // Ten bytes is a reply with an IPv4 address: 4 of header, 4 of address and 2 of port.
  const std::string reply = receiveExactly(socket, 10);
  if (reply.size() != 10 || reply[0] != 5) return -1;
  return static_cast<unsigned char>(reply[1]);
}

namespace {
std::string portBytes(uint16_t port) {
  // High byte first, as SOCKS wants: 8080 is 0x1F90 and becomes 1F 90.
  return {static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
}
}  // namespace

std::string socksIpv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  return std::string("\x05\x01\x00\x01", 4) + static_cast<char>(a) + static_cast<char>(b) +
         static_cast<char>(c) + static_cast<char>(d) + portBytes(port);
}

std::string socksDomain(const std::string& name, uint16_t port) {
  // The length goes into a single byte, so `name` can be at most 255 bytes long.
  return std::string("\x05\x01\x00\x03", 4) + static_cast<char>(name.size()) + name +
         portBytes(port);
}

std::string socksIpv6Loopback(uint16_t port) {
  std::string address(16, '\0');
  // Fifteen zero bytes and a final 1 make ::1.
  address[15] = 1;
  return std::string("\x05\x01\x00\x04", 4) + address + portBytes(port);
}

// Unlike socksConnect, builds the request itself and accepts a reply with any of the three address
// types. It reads exactly to the end of the reply, so the next bytes on the socket are the
// tunnel's. `limit` applies to each send and receive separately.
bool socks5Connect(LoopbackSocket& socket, const std::string& host, uint16_t port,
                   std::chrono::milliseconds limit) {
  const unsigned char greeting[] = {5, 1, 0};
  unsigned char reply[2];
  if (!socket.sendAll(greeting, sizeof greeting, limit) ||
      !socket.receiveExactly(reply, 2, limit) || reply[0] != 5 || reply[1] != 0) {
    return false;
  }
  std::string request = {5, 1, 0};
  in_addr v4{};
  // Dotted IPv4 text is sent as four raw bytes, already in network order; anything else goes out
  // as a domain name with a length byte in front.
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    request += '\1';
    request.append(reinterpret_cast<const char*>(&v4), 4);
  } else {
    request += '\3';
    request += static_cast<char>(host.size());
    request += host;
  }
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xff);
  unsigned char head[4];
  if (!socket.sendAll(request, limit) || !socket.receiveExactly(head, 4, limit) || head[0] != 5 ||
      head[1] != 0) {
    return false;
  }
  // Length of the address in the reply: 4 for IPv4 and 16 for IPv6. For a domain it comes from the
  // next byte.
  size_t rest = head[3] == 1 ? 4 : head[3] == 4 ? 16 : 0;
  if (head[3] == 3) {
    unsigned char length;
    if (!socket.receiveExactly(&length, 1, limit)) return false;
    rest = length;
  }
  // Large enough for the longest reply: 255 bytes of name and 2 of port make 257.
  unsigned char skip[260];
  return socket.receiveExactly(skip, rest + 2, limit);
}

}  // namespace engine::testing

namespace engine::testing {

HttpBodyServer::HttpBodyServer(std::string body, std::chrono::milliseconds answerAfter)
    : body_(std::move(body)),
      answerAfter_(answerAfter),
      listenFd_(listenLoopback(0)),
      port_(localPort(listenFd_)) {
  // Started last, because run() uses the body, the delay and the listening descriptor.
  thread_ = std::thread([this] { run(); });
}

HttpBodyServer::~HttpBodyServer() {
  stop_ = true;
  // Joined before the listener is closed, so the thread never polls a closed or reused descriptor.
  // This can take as long as the client being served.
  thread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

void HttpBodyServer::run() {
  using std::chrono::milliseconds;
  while (!stop_ && listenFd_ >= 0) {
    pollfd entry{listenFd_, POLLIN, 0};
    // The short wait lets the loop notice stop_ within about 50 ms when no client comes.
    if (::poll(&entry, 1, 50) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    LoopbackSocket client(fd);
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      const long got = client.receiveSome(buffer, sizeof buffer, milliseconds(5000));
      if (got <= 0) break;
      request.append(buffer, static_cast<size_t>(got));
    }
    // A client that leaves or stalls before the blank line gets no answer and is not counted.
    if (request.find("\r\n\r\n") == std::string::npos) continue;
    std::this_thread::sleep_for(answerAfter_);
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
        "Content-Length: " +
        std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n";
    if (client.sendAll(head, milliseconds(10000)) && client.sendAll(body_, milliseconds(30000))) {
      ++served_;
    }
    client.shutdownSend();
    client.receiveAll(1 << 20, milliseconds(2000));  // let the peer close first: no RST
  }
}

OriginServer::OriginServer(bool v6) : listener_(listeningSocket(v6)) {
  port_ = localPort(listener_.fd());
  thread_ = std::thread([this] { serve(); });
}

// Sets the flag before the shutdown, which on Linux wakes the poll in serve(); the loop then sees
// the flag instead of waiting out its 100 ms.
OriginServer::~OriginServer() {
  stopping_ = true;
  ::shutdown(listener_.fd(), SHUT_RDWR);
  thread_.join();
}

std::string OriginServer::lastHead() const {
  // serve() writes the text on its own thread, so it is copied under the lock.
  std::lock_guard lock(mutex_);
  return lastHead_;
}

void OriginServer::serve() {
  while (!stopping_) {
    pollfd poll{listener_.fd(), POLLIN, 0};
    if (::poll(&poll, 1, 100) <= 0) continue;
    Socket client(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.valid()) continue;
    timeval timeout{2, 0};
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const ssize_t got = ::recv(client.fd(), buffer, sizeof buffer, 0);
      if (got <= 0) break;
      head.append(buffer, static_cast<size_t>(got));
    }
    {
      // Stored before the answer is sent, so a test that has its response finds that request's
      // head in lastHead(). The served_ count rises only after the send.
      std::lock_guard lock(mutex_);
      lastHead_ = head;
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    // Echoes the request line: "GET / HTTP/1.1" gives "origin saw: GET / HTTP/1.1" and a newline,
    // a Content-Length of 27.
    const std::string body = "origin saw: " + line + "\n";
    sendAll(client, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body);
    ++served_;
  }
}

// Gives the body only for a 200 answer whose body has exactly the announced length; a cut-off body
// or surplus bytes give nullopt. The header name must match in case.
std::optional<std::string> httpBody(const std::string& response) {
  const size_t end = response.find("\r\n\r\n");
  if (end == std::string::npos || response.rfind("HTTP/1.1 200", 0) != 0) return std::nullopt;
  const std::string head = response.substr(0, end);
  const size_t at = head.find("Content-Length: ");
  if (at == std::string::npos) return std::nullopt;
  // 16 is the length of "Content-Length: "; stoul stops at the line's end.
  const size_t length = std::stoul(head.substr(at + 16));
  std::string body = response.substr(end + 4);
  if (body.size() != length) return std::nullopt;
  return body;
}

}  // namespace engine::testing

namespace engine::testing {

// The client side to v2rayServerConfig: `uuid`, `network` and `wsPath` must match the server's. An
// empty `tlsServerName` turns TLS off. As there, values are inserted without JSON escaping.
std::string engineSocksToVlessConfig(uint16_t socksPort, uint16_t vlessPort,
                                     const std::string& uuid, const std::string& network,
                                     const std::string& wsPath, const std::string& tlsServerName) {
  std::string stream = "{\"network\":\"" + network +
                       "\",\"sockopt\":{\"tcpKeepAliveIdle\":20,\"tcpKeepAliveInterval\":10}";
  if (!tlsServerName.empty()) {
    stream += ",\"security\":\"tls\",\"tlsSettings\":{\"serverName\":\"" + tlsServerName +
              "\",\"fingerprint\":\"chrome\",\"alpn\":[\"h2\",\"http/1.1\"]}";
  }
  if (network == "ws") {
    stream += ",\"wsSettings\":{\"path\":\"" + wsPath + "\"";
    if (!tlsServerName.empty()) stream += ",\"headers\":{\"Host\":\"" + tlsServerName + "\"}";
    stream += "}";
  } else {
    stream += ",\"tcpSettings\":{\"header\":{\"type\":\"none\"}}";
  }
  stream += "}";
  return "{\"log\":{\"loglevel\":\"warning\"},\"inbounds\":[{\"tag\":\"socks-in\",\"protocol\":"
         "\"socks\",\"listen\":\"127.0.0.1\",\"port\":" +
         std::to_string(socksPort) +
         ",\"settings\":{\"auth\":\"noauth\",\"udp\":true}}],\"outbounds\":[{\"protocol\":"
         "\"vless\",\"tag\":\"proxy\",\"settings\":{\"vnext\":[{\"address\":\"127.0.0.1\","
         "\"port\":" +
         std::to_string(vlessPort) + ",\"users\":[{\"id\":\"" + uuid +
         "\",\"encryption\":\"none\"}]}]},\"streamSettings\":" + stream + "}]}";
}

}  // namespace engine::testing
