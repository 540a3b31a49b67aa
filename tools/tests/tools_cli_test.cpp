// Both tools' command lines through the real programs: each case runs a program with its
// arguments and standard input and checks the exit code and what it printed. The check command
// and the one-step local proxy run against Debian's v2ray on loopback; link hosts are IP literals
// and destinations reach v2ray as names it finds in /etc/hosts, so no resolver is asked.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using engine::testing::ChildProcess;
using TempDir = platform::testing::TemporaryDirectory;

constexpr const char* kUuid = "9b2f4e4a-3c1d-4e8f-a6b7-1f0e2d3c4b5a";
constexpr const char* kOtherUuid = "9b2f4e4a-3c1d-4e8f-a6b7-1f0e2d3c4b5b";
constexpr const char* kServerName = "vless.test";

// Replaces every {name} in `text`.
std::string expand(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    const std::string key = "{" + name + "}";
    for (size_t at = text.find(key); at != std::string::npos;
         at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

// Two v2ray servers (plain tcp; ws over TLS with the test's authority), a small HTTP origin, and
// a listener that accepts connections and never answers. Shared by every case.
class ToolsCli : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ASSERT_TRUE(engine::testing::makeTestPki(dir_->path(), kServerName));
    ::setenv("SSL_CERT_FILE", dir_->file("ca.pem").c_str(), 1);
    ::setenv("VANTORQ_GROUP_CONTAINER", dir_->file("container").c_str(), 1);
    origin_ = new engine::testing::HttpBodyServer("hello through v2ray");
    silent_ = engine::testing::listenLoopback();
    const auto ports = engine::testing::freeLoopbackPorts(2);
    tcpPort_ = ports[0];
    wsPort_ = ports[1];
    engine::testing::writeFile(
        dir_->file("tcp.json"),
        engine::testing::v2rayServerConfig(tcpPort_, kUuid, "tcp", "", std::nullopt));
    engine::testing::writeFile(
        dir_->file("ws.json"),
        engine::testing::v2rayServerConfig(wsPort_, kUuid, "ws", "/w", dir_->path()));
    tcpServer_ = new ChildProcess({"v2ray", "-config", dir_->file("tcp.json").string()}, {},
                                  dir_->file("v2ray-tcp.log"));
    wsServer_ = new ChildProcess({"v2ray", "-config", dir_->file("ws.json").string()}, {},
                                 dir_->file("v2ray-ws.log"));
    ASSERT_TRUE(engine::testing::waitForPort(tcpPort_, 10s, tcpServer_));
    ASSERT_TRUE(engine::testing::waitForPort(wsPort_, 10s, wsServer_));
  }
  static void TearDownTestSuite() {
    delete tcpServer_;
    delete wsServer_;
    delete origin_;
    ::close(silent_);
    delete dir_;
  }

  static std::map<std::string, std::string> values() {
    const std::string tcp = "127.0.0.1:" + std::to_string(tcpPort_);
    const std::string ws = "127.0.0.1:" + std::to_string(wsPort_);
    return {
        {"config", VANTORQ_CONFIG_TOOL},
        {"engine", VANTORQ_ENGINE_TOOL},
        {"uuid", kUuid},
        {"tcp", "vless://" + std::string(kUuid) + "@" + tcp},
        {"wrongid", "vless://" + std::string(kOtherUuid) + "@" + tcp},
        {"wstls", "vless://" + std::string(kUuid) + "@" + ws +
                      "?type=ws&path=%2Fw&security=tls&sni=" + kServerName},
        {"wrongsni", "vless://" + std::string(kUuid) + "@" + ws +
                         "?type=ws&path=%2Fw&security=tls&sni=other.test"},
        {"vision", "vless://" + std::string(kUuid) + "@" + ws + "?security=tls&sni=" + kServerName +
                       "&flow=xtls-rprx-vision"},
        {"silent", "vless://" + std::string(kUuid) +
                       "@127.0.0.1:" + std::to_string(engine::testing::localPort(silent_))},
        {"closed", "vless://" + std::string(kUuid) +
                       "@127.0.0.1:" + std::to_string(engine::testing::freeLoopbackPort())},
        {"url", "http://localhost:" + std::to_string(origin_->port()) + "/"},
        {"dir", dir_->path().string()},
    };
  }

  struct Run {
    int exit = -1;
    std::string out;
    std::string err;
  };
  // Runs `argv` (expanded) with `input` on standard input.
  static Run run(const std::vector<std::string>& argv, const std::string& input) {
    const auto all = values();
    engine::testing::writeFile(dir_->file("in"), expand(input, all));
    std::vector<std::string> command = {"/bin/sh", "-c",
                                        "exec \"$@\" <\"$0.in\" >\"$0.out\" 2>\"$0.err\"",
                                        (dir_->path() / "run").string()};
    for (const auto& argument : argv) command.push_back(expand(argument, all));
    engine::testing::writeFile(dir_->file("run.in"), expand(input, all));
    Run result;
    result.exit = engine::testing::runProgram(command, dir_->file("sh.log"), 60s);
    result.out = engine::testing::fileText(dir_->file("run.out"));
    result.err = engine::testing::fileText(dir_->file("run.err"));
    return result;
  }

  static inline TempDir* dir_ = nullptr;
  static inline engine::testing::HttpBodyServer* origin_ = nullptr;
  static inline ChildProcess* tcpServer_ = nullptr;
  static inline ChildProcess* wsServer_ = nullptr;
  static inline int silent_ = -1;
  static inline uint16_t tcpPort_ = 0;
  static inline uint16_t wsPort_ = 0;
};

struct Case {
  const char* name;
  std::vector<std::string> argv;
  std::string input;
  int exit;
  std::vector<std::string> out;  // substrings of standard output, in order
  std::vector<std::string> err;  // substrings of standard error, in order
};

void expectInOrder(const std::string& text, const std::vector<std::string>& parts,
                   const std::string& what) {
  size_t from = 0;
  for (const auto& part : parts) {
    const size_t at = text.find(part, from);
    EXPECT_NE(at, std::string::npos) << what << " lacks \"" << part << "\" (in order):\n" << text;
    if (at == std::string::npos) return;
    from = at + part.size();
  }
}

TEST_F(ToolsCli, CommandLines) {
  const std::string pinInput =
      R"({"outbounds":[{"settings":{"vnext":[{"address":"n.example"}]}}]})";
  const Case cases[] = {
      // Manners shared by both tools.
      {"config version", {"{config}", "--version"}, "", 0, {"vantorq-config 0."}, {}},
      {"engine version", {"{engine}", "--version"}, "", 0, {"vantorq-engine 0."}, {}},
      {"config help", {"{config}", "help"}, "", 0, {"usage: vantorq-config"}, {}},
      {"engine help", {"{engine}", "help"}, "", 0, {"usage: vantorq-engine"}, {}},
      {"config command help", {"{config}", "parse", "--help"}, "", 0, {"usage:"}, {}},
      {"config unknown", {"{config}", "bogus"}, "", 2, {}, {"unknown command \"bogus\"", "usage:"}},
      {"engine unknown", {"{engine}", "bogus"}, "", 2, {}, {"unknown command \"bogus\"", "usage:"}},
      {"engine directory", {"{engine}", "run", "-c", "{dir}"}, "", 1, {}, {"is a directory"}},
      {"engine missing file",
       {"{engine}", "run", "-c", "{dir}/absent.json"},
       "",
       1,
       {},
       {"cannot read {dir}/absent.json: No such file or directory"}},
      {"sanitize missing file",
       {"{config}", "sanitize", "{dir}/absent.json"},
       "",
       1,
       {},
       {"cannot read {dir}/absent.json: No such file or directory"}},
      // vantorq-config strictness.
      {"build bad user id",
       {"{config}", "build", "vless://not-a-uuid@192.0.2.1"},
       "",
       1,
       {},
       {"id \"not-a-uuid\" is not a valid user id"}},
      {"build two links",
       {"{config}", "build", "-"},
       "{tcp}\n{tcp}\n",
       1,
       {},
       {"one link expected"}},
      {"build one link with line break",
       {"{config}", "build", "-"},
       "{tcp}\n",
       0,
       {"\"outbounds\""},
       {}},
      {"build proxy mode",
       {"{config}", "build", "--mode", "proxy", "--socks", "127.0.0.1:1081", "{tcp}"},
       "",
       0,
       {R"("listen":"127.0.0.1","port":1081,"protocol":"socks")"},
       {}},
      {"malformed quiet",
       {"{config}", "parse", "vless://u@h:0"},
       "",
       1,
       {},
       {"malformed VLESS URI"}},
      {"malformed explained",
       {"{config}", "-v", "parse", "vless://u@h:70000"},
       "",
       1,
       {},
       {"malformed VLESS URI\n", "the port \"70000\" is not a number from 1 to 65535"}},
      {"malformed explained vmess",
       {"{config}", "-v", "build", "vmess://u@h"},
       "",
       1,
       {},
       {"malformed VLESS URI\n", "does not start with \"vless://\""}},
      {"pin not an address",
       {"{config}", "pin", "n.example", "not-an-ip"},
       pinInput,
       1,
       {},
       {"\"not-an-ip\" is not an IPv4 address"}},
      {"pin not json",
       {"{config}", "pin", "n.example", "192.0.2.9"},
       "not json",
       1,
       {},
       {"standard input is not a JSON object"}},
      {"pin nothing matched",
       {"{config}", "pin", "other.example", "192.0.2.9", "-"},
       pinInput,
       0,
       {"n.example"},
       {"no outbound names other.example"}},
      {"pin", {"{config}", "pin", "n.example", "192.0.2.9"}, pinInput, 0, {"192.0.2.9"}, {}},
      // check, against v2ray.
      {"check tcp",
       {"{engine}", "check", "--link", "{tcp}", "{url}"},
       "",
       0,
       {"DNS", "no lookup", "TCP", "VLESS", "first byte", "HTTP/1.1 200"},
       {}},
      {"check ws tls",
       {"{engine}", "check", "--link", "{wstls}", "{url}"},
       "",
       0,
       {"TCP", "TLS", "certificate verified for vless.test",
        "(the certificate: CN=vless.test, DNS:vless.test, IP:127.0.0.1)", "WebSocket",
        "upgraded at /w", "VLESS", "HTTP/1.1 200"},
       {}},
      {"check wrong user id",
       {"{engine}", "check", "--link", "{wrongid}", "{url}"},
       "",
       1,
       {"VLESS", "FAILED",
        "the server closed the connection after the VLESS request: check the "
        "user id and flow"},
       {}},
      {"check wrong certificate name",
       {"{engine}", "check", "--link", "{wrongsni}", "{url}"},
       "",
       1,
       {"TLS", "FAILED", "likely cause:", "other.test"},
       {}},
      {"check nothing listens",
       {"{engine}", "check", "--link", "{closed}", "{url}"},
       "",
       1,
       {"TCP", "FAILED", "refused", "check the port"},
       {}},
      {"check silent server",
       {"{engine}", "check", "--timeout", "1", "--link", "{silent}", "{url}"},
       "",
       1,
       {"VLESS", "FAILED", "no VLESS response within 1 s"},
       {}},
      {"check vision link",
       {"{engine}", "check", "--link", "{vision}", "{url}"},
       "",
       1,
       {},
       {"the xtls-rprx-vision flow is not checked stage by stage; `run` carries it"}},
      {"check bad url",
       {"{engine}", "check", "--link", "{tcp}", "ftp://x/"},
       "",
       2,
       {},
       {"not an http:// URL"}},
      {"run link refused",
       {"{engine}", "run", "--link", "vless://x@192.0.2.1"},
       "",
       1,
       {},
       {"id \"x\" is not a valid user id"}},
      {"run log file in a missing directory",
       {"{engine}", "run", "-c", "-"},
       R"({"log": {"error": "{dir}/missing/error.log"}, "outbounds": [{"tag": "d", "protocol": "freedom"}]})",
       1,
       {},
       {"log.error: cannot open", "No such file or directory"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Run result = run(c.argv, c.input);
    EXPECT_EQ(result.exit, c.exit) << "stdout:\n" << result.out << "\nstderr:\n" << result.err;
    std::vector<std::string> out;
    std::vector<std::string> err;
    for (const auto& part : c.out) out.push_back(expand(part, values()));
    for (const auto& part : c.err) err.push_back(expand(part, values()));
    expectInOrder(result.out, out, "stdout");
    expectInOrder(result.err, err, "stderr");
  }
}

// The one-step local proxy: a SOCKS client fetches through the engine and v2ray; failures show
// at the default log level, named by the outbound and the destination.
TEST_F(ToolsCli, LinkRunsAsLocalProxy) {
  struct ProxyCase {
    const char* name;
    const char* link;
    const char* listen;  // run option
    bool fetches;
    std::string logLine;
  };
  const ProxyCase cases[] = {
      {"tcp", "{tcp}", "--socks", true, ""},
      {"ws tls", "{wstls}", "--socks", true, ""},
      {"wrong user id", "{wrongid}", "--socks", false,
       "[Warning] outbound proxy: tcp:localhost:{origin}: the server closed the connection after "
       "the VLESS request: check the user id and flow"},
      {"wrong certificate name", "{wrongsni}", "--socks", false,
       "[Warning] outbound proxy: tcp:localhost:{origin}: TLS: "},
      {"open listener", "{tcp}", "--socks-any", true,
       "[Warning] inbound socks-in: listening on 0.0.0.0:{port} without authentication"},
  };
  auto all = values();
  all["origin"] = std::to_string(origin_->port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = engine::testing::freeLoopbackPort();
    all["port"] = std::to_string(port);
    const bool any = std::string(c.listen) == "--socks-any";
    const std::string address = (any ? "0.0.0.0:" : "127.0.0.1:") + std::to_string(port);
    const auto log = dir_->file(std::string("proxy-") + std::to_string(port) + ".log");
    {
      ChildProcess proxy(
          {VANTORQ_ENGINE_TOOL, "run", "--link", expand(c.link, all), "--socks", address}, {}, log);
      ASSERT_TRUE(engine::testing::waitForPort(port, 10s, &proxy))
          << engine::testing::fileText(log);
      auto socket = engine::testing::LoopbackSocket::connect(port, 5s);
      ASSERT_TRUE(socket);
      const bool connected =
          engine::testing::socks5Connect(*socket, "localhost", origin_->port(), 10s);
      std::optional<std::string> response;
      if (connected) {
        socket->sendAll(std::string("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"), 5s);
        response = socket->receiveAll(1 << 20, 10s);
      }
      const auto body = response ? engine::testing::httpBody(*response) : std::nullopt;
      EXPECT_EQ(body.has_value(), c.fetches) << engine::testing::fileText(log);
      if (body) {
        EXPECT_EQ(*body, "hello through v2ray");
      }
      if (!c.logLine.empty()) {
        // The line is written when the failure happens; wait for it rather than for a margin.
        const std::string want = expand(c.logLine, all);
        for (int i = 0; i < 200 && engine::testing::fileText(log).find(want) == std::string::npos;
             ++i) {
          std::this_thread::sleep_for(25ms);
        }
        EXPECT_NE(engine::testing::fileText(log).find(want), std::string::npos)
            << engine::testing::fileText(log);
      }
    }
    const std::string output = engine::testing::fileText(log);
    EXPECT_NE(output.find("socks proxy \"socks-in\" listening on " + address), std::string::npos)
        << output;
  }
}

}  // namespace
