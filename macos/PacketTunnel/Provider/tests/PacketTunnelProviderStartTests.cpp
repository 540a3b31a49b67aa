/*
 * Starts and stops a tunnel provider against a fake host and checks three things: the error handed
 * to the completion, the state the provider is left in, and the lines it logs. Most tests put a
 * link or host configuration into the start options or the stored configuration, start, then read
 * the result through the provider, the host or a private-access helper. Because the provider works
 * on several queues, a test that compares final log lines or descriptor counts first drains the
 * queue concerned. Failed starts are checked as closely as good ones, since each has to leave both
 * packet descriptors at -1.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ProviderTestSupport.h"
#include "TunnelFailure.h"
#include "platform/log.h"

namespace {

using namespace provider_test;
using nlohmann::json;
using platform::ProviderDictionary;

// The engine's SOCKS health-check inbound answers a no-authentication greeting.
bool socksAnswersOn(int port) {
  // Speaks real SOCKS5 over loopback, so a true result shows that the engine is serving the port
  // and not merely that the provider believes it is.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Two seconds bound the read, so a listener that accepts but stays silent gives false instead of
  // hanging the test.
  timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // Stays false when the connection is refused, which is the outcome expected once the tunnel has
  // stopped.
  bool answered = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // Version 5, one method offered, method 0 (no authentication). The matching reply is 5, 0. TCP
    // may deliver those two bytes separately, hence MSG_WAITALL on the read.
    const unsigned char greeting[] = {5, 1, 0};
    unsigned char reply[2] = {};
    answered = ::send(fd, greeting, sizeof greeting, 0) == 3 &&
               ::recv(fd, reply, 2, MSG_WAITALL) == 2 && reply[0] == 5 && reply[1] == 0;
  }
  ::close(fd);
  return answered;
}

TEST_F(ProviderTest, StartRunsTheEngineAndStopLeavesNothingBehind) {
  // Warm up the process-wide threads (main queue, logger) so the counts compare like with like.
  platform::dispatch::Queue::main()->sync([] {});
  const auto descriptorsBefore = openDescriptors();
  {
    // The inner block destroys the capture before descriptors are counted again, so nothing it
    // holds can enter the comparison.
    platform::LogCapture log;
    EXPECT_EQ(startWithLink(), std::nullopt);
    EXPECT_TRUE(provider_->isRunning());
    EXPECT_TRUE(provider_->xrayStarted());
    EXPECT_TRUE(isOpen(provider_->packetFd()));
    EXPECT_TRUE(isOpen(provider_->engineFd()));
    EXPECT_GT(provider_->tunnelConnectedAt(), 0);
    EXPECT_TRUE(provider_->packetBridgeStarted());
    // 31808 is also the port the provider falls back to when healthSocksPort is unusable; see
    // HealthPortRule.
    EXPECT_TRUE(socksAnswersOn(31808));
    // The monitor starts on its own queue; let it finish so the stop's lines come last.
    drain(Access::nwPathQueue(*provider_));
    // Each line is only searched for, not compared by position, so other lines may appear between
    // them and their order is free.
    const auto lines = log.lines();
    for (const char* expected : {"startTunnel begin", "startTunnel config=builtin healthPort=31808",
                                 "xray engine start scheduled", "xray started",
                                 "tunnel connected (Xray TUN)", "NWPathMonitor started"}) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
    }

    stop();
    EXPECT_FALSE(provider_->isRunning());
    EXPECT_FALSE(provider_->xrayStarted());
    EXPECT_EQ(provider_->packetFd(), -1);
    EXPECT_EQ(provider_->engineFd(), -1);
    EXPECT_EQ(provider_->activeVlessUri(), std::nullopt);
    EXPECT_FALSE(socksAnswersOn(31808));
    EXPECT_EQ(log.lines().back(), "tunnelStopped reason=userInitiated raw=1");
  }
  drain(Access::nwPathQueue(*provider_));  // the stop's monitor reset runs there
  drain(Access::bridgeQueue(*provider_));  // the read source's cancel handler closes packetFd there
  // Both drains have to come before this comparison: a descriptor whose close is still queued
  // would look like a leak.
  EXPECT_EQ(openDescriptors(), descriptorsBefore);
}

TEST_F(ProviderTest, AppliedNetworkSettings) {
  ASSERT_EQ(startWithLink(), std::nullopt);
  auto settings = host_->appliedSettings();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->tunnelRemoteAddress, "198.18.0.1");
  EXPECT_EQ(settings->mtu, 1420);
  ASSERT_TRUE(settings->ipv4Settings);
  // Only the number of routes is pinned, so adding or removing an included route means changing
  // this figure.
  EXPECT_EQ(settings->ipv4Settings->includedRoutes.size(), 221u);
  EXPECT_EQ(settings->ipv4Settings->excludedRoutes.back(),
            (platform::IPv4Route{"127.0.0.1", "255.255.255.255"}));
  ASSERT_TRUE(settings->dnsSettings);
  EXPECT_EQ(settings->dnsSettings->matchDomains, std::vector<std::string>{""});
}

// One failing start: what the caller passes, what the saved configuration holds, and the exact
// code and text expected back. Either dictionary may be absent.
struct FailureCase {
  const char* name;
  std::optional<ProviderDictionary> options;
  std::optional<ProviderDictionary> stored;
  std::int64_t code;
  std::string description;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const FailureCase& failureCase, std::ostream* out) {
  *out << failureCase.name;
}

class StartFailure : public ProviderTest, public ::testing::WithParamInterface<FailureCase> {};

// The stored configuration is installed before the start because the link may be looked up there.
// The same cleanup is demanded wherever the start failed, from a missing link to an engine that
// refuses its configuration.
TEST_P(StartFailure, CompletesWithItsErrorAndUndoesEverything) {
  const auto& c = GetParam();
  host_->setProtocolConfiguration(storedConfiguration(c.stored));
  auto error = start(c.options);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, "com.vantorq.vpn.PacketTunnel");
  EXPECT_EQ(error->code, c.code);
  EXPECT_EQ(error->localizedDescription, c.description);
  EXPECT_EQ(provider_->packetFd(), -1);
  EXPECT_EQ(provider_->engineFd(), -1);
  EXPECT_FALSE(provider_->isRunning());
  EXPECT_FALSE(provider_->xrayStarted());
  EXPECT_FALSE(provider_->packetBridgeStarted());
}

// Shared by three cases: no link at all, a link of white space only, and a stored link that is not
// text all count as missing.
const std::string kNoConfig =
    "VLESS-конфиг не передан в providerConfiguration (VantorqVPNHelper должен установить его "
    "перед connect).";

// A host configuration the policy admits but the engine cannot run: the engine cannot match on a
// sniffed protocol.
const std::string kUnrunnableHostConfig =
    json{
        {"inbounds", {{{"tag", "tun-in"}, {"protocol", "tun"}, {"settings", {{"name", "xray0"}}}}}},
        {"outbounds", {{{"tag", "direct"}, {"protocol", "freedom"}}}},
        {"routing",
         {{"rules",
           {{{"type", "field"}, {"protocol", {"bittorrent"}}, {"outboundTag", "direct"}}}}}}}
        .dump();

// Code 1 means no usable link, 5 a rejected host configuration, 3 an engine that did not start. A
// malformed link gives 3, not 1, because it is present as text and fails only when the engine is
// being started. The lambda turns each case name into part of the test name, so names must be
// unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Provider, StartFailure,
    ::testing::Values(
        FailureCase{"nothing", std::nullopt, std::nullopt, 1, kNoConfig},
        FailureCase{"blank", ProviderDictionary{{"vlessConfig", " \n\t"}}, std::nullopt, 1,
                    kNoConfig},
        FailureCase{"storedNotText", std::nullopt, ProviderDictionary{{"vlessConfig", 42}}, 1,
                    kNoConfig},
        FailureCase{"rejectedHostConfig",
                    ProviderDictionary{{"vlessConfig", kLink}, {"xrayConfig", "[]"}}, std::nullopt,
                    5,
                    "Конфигурация Xray отклонена расширением: VANTORQ_CONFIG_REJECTED: config is "
                    "not a JSON object"},
        FailureCase{"unsupportedTransport",
                    ProviderDictionary{{"vlessConfig", "vless://u@h?type=kcp"}}, std::nullopt, 3,
                    "xray не запустился: Xray requires tcp/xhttp/splithttp, got kcp"},
        FailureCase{"malformed", ProviderDictionary{{"vlessConfig", "vless://no-user"}},
                    std::nullopt, 3, "xray не запустился: malformed VLESS URI"},
        FailureCase{
            "engineRefuses",
            ProviderDictionary{{"vlessConfig", kLink}, {"xrayConfig", kUnrunnableHostConfig}},
            std::nullopt, 3,
            "xray не запустился: routing rule 1: protocol matcher is not supported yet "
            "(traffic is not sniffed)"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The engine's text has to reach three places unchanged: the failure reason, the description after
// its prefix, and the log. The check for an empty reason matters because the later comparisons
// would also hold with no text.
TEST_F(ProviderTest, EngineRefusalCarriesTheEngineTextAsReason) {
  platform::LogCapture log;
  auto error = start(Options{{{"vlessConfig", kLink}, {"xrayConfig", kUnrunnableHostConfig}}});
  ASSERT_TRUE(error);
  ASSERT_TRUE(error->failureReason);
  EXPECT_FALSE(error->failureReason->empty());
  EXPECT_EQ(error->localizedDescription, "xray не запустился: " + *error->failureReason);
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "xray start failed: " + *error->failureReason),
            lines.end());
}

// The link itself is good here, yet neither it nor the host configuration may remain after the
// rejection. The empty request list shows that the start ended before the host was asked for
// network settings.
TEST_F(ProviderTest, RejectedHostConfigurationForgetsTheLink) {
  auto error = start(Options{{{"vlessConfig", kLink}, {"xrayConfig", "{\"observatory\":{}}"}}});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->failureReason, "VANTORQ_CONFIG_REJECTED: unsupported top-level key observatory");
  EXPECT_EQ(provider_->activeVlessUri(), std::nullopt);
  EXPECT_EQ(Access::hostXrayConfig(*provider_), std::nullopt);
  EXPECT_TRUE(host_->settingsRequests().empty());
}

TEST_F(ProviderTest, RefusedNetworkSettings) {
  // Domain and code differ from the provider's own, so the checks can tell the wrapping error
  // (code 4) from the host's error (code 7) kept underneath.
  const platform::Error refusal("org.example.platform", 7, "no interface");
  host_->failNetworkSettingsWith(refusal);
  platform::LogCapture log;
  auto error = startWithLink();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 4);
  EXPECT_EQ(error->localizedDescription, "Ошибка NEPacketTunnelNetworkSettings: no interface");
  ASSERT_TRUE(error->underlyingError);
  EXPECT_EQ(*error->underlyingError, refusal);
  EXPECT_EQ(provider_->packetFd(), -1);
  EXPECT_EQ(provider_->engineFd(), -1);
  EXPECT_EQ(log.lines().back(), "networkSettings error: " + refusal.text());
}

// Calls startTunnel directly, since the stop has to arrive while the start is still pending. The
// start must still complete, with an error, and leave no engine running.
TEST_F(ProviderTest, StopBeforeTheSettleWaitClosesTheEngineEnd) {
  std::promise<std::optional<platform::Error>> done;
  auto result = done.get_future();
  provider_->startTunnel(Options{{{"vlessConfig", kLink}}},
                         [&done](std::optional<platform::Error> error) { done.set_value(error); });
  // The stop's engine work is queued before the settings are even applied (0.08 s later).
  stop();
  // The ten-second limit turns a completion that never comes into a failure; get() alone would
  // block forever.
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  auto error = result.get();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localizedDescription, "xray не запустился: tunnel fd closed");
  EXPECT_FALSE(provider_->xrayStarted());
  EXPECT_EQ(provider_->packetFd(), -1);
}

// The second stop finds both descriptors already at -1 and has to leave them so.
TEST_F(ProviderTest, TwoStopsInARow) {
  ASSERT_EQ(startWithLink(), std::nullopt);
  stop();
  stop();
  EXPECT_EQ(provider_->packetFd(), -1);
  EXPECT_EQ(provider_->engineFd(), -1);
}

// Names run up to 17; 18 and -1 lie just outside and keep their raw number in the text.
// "superceded" is the platform's own spelling. The stops below run without a start and must log
// exactly one line each.
TEST_F(ProviderTest, StopReasonsAreLoggedByName) {
  EXPECT_EQ(Access::describeStopReason(0), "none");
  EXPECT_EQ(Access::describeStopReason(11), "superceded");
  EXPECT_EQ(Access::describeStopReason(17), "internalError");
  EXPECT_EQ(Access::describeStopReason(18), "unknown(raw=18)");
  EXPECT_EQ(Access::describeStopReason(-1), "unknown(raw=-1)");
  platform::LogCapture log;
  stop(platform::StopReason::noNetworkAvailable);
  stop(static_cast<platform::StopReason>(99));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"tunnelStopped reason=noNetworkAvailable raw=3",
                                                   "tunnelStopped reason=unknown(raw=99) raw=99"}));
}

TEST_F(ProviderTest, LinkAndValueResolution) {
  host_->setProtocolConfiguration(storedConfiguration(ProviderDictionary{
      {"vlessConfig", " vless://stored@h "}, {"xrayConfig", "{}"}, {"healthSocksPort", 2000}}));
  EXPECT_EQ(Access::resolveVlessConfig(*provider_, std::nullopt), "vless://stored@h");
  EXPECT_EQ(Access::resolveVlessConfig(*provider_, Options{{{"vlessConfig", "vless://opt@h\n"}}}),
            "vless://opt@h");
  EXPECT_EQ(Access::resolveVlessConfig(*provider_, Options{{{"vlessConfig", " \n"}}}),
            "vless://stored@h");
  EXPECT_EQ(Access::resolveVlessConfig(*provider_, Options{{{"vlessConfig", 5}}}),
            "vless://stored@h");
  // A value present in the options wins whatever its type.
  EXPECT_EQ(Access::resolveProviderValue(*provider_, "xrayConfig", Options{{{"xrayConfig", 1}}}),
            json(1));
  EXPECT_EQ(Access::resolveProviderValue(*provider_, "xrayConfig", std::nullopt), json("{}"));
  EXPECT_EQ(Access::resolveProviderValue(*provider_, "absent", std::nullopt), std::nullopt);

  // A missing configuration object and one without a dictionary both have to give no link.
  host_->setProtocolConfiguration(nullptr);
  EXPECT_EQ(Access::resolveVlessConfig(*provider_, std::nullopt), std::nullopt);
  host_->setProtocolConfiguration(storedConfiguration(std::nullopt));
  EXPECT_EQ(Access::resolveVlessConfig(*provider_, std::nullopt), std::nullopt);
}

// A number from 1024 to 65535 is taken, with any fraction dropped, so 2000.7 gives 2000. Other
// numbers, text and booleans give 31808. One provider serves all the cases, so 1023 coming after
// 65535 also shows that a refused value does not keep the previous port.
TEST_F(ProviderTest, HealthPortRule) {
  const std::pair<json, int> cases[] = {{1024, 1024},  {65535, 65535}, {1023, 31808},
                                        {0, 31808},    {65536, 31808}, {"2000", 31808},
                                        {true, 31808}, {2000.7, 2000}};
  for (const auto& [value, port] : cases) {
    // The port is read before the configuration is built, so a link that cannot be built ends
    // each start soon after.
    auto error =
        start(Options{{{"vlessConfig", "vless://u@h?type=kcp"}, {"healthSocksPort", value}}});
    ASSERT_TRUE(error);
    EXPECT_EQ(provider_->healthSocksPort(), port) << value.dump();
  }
}

}  // namespace
