// Times HostXrayConfigPolicy::sanitize on a realistic configuration of about 2,000,000 bytes
// against a plain parse and re-serialisation of the same text with the same JSON library, and
// measures the policy's peak heap use by counting bytes in the global allocation functions.
// Run by hand: policy_bench [rounds]. The last line holds both times and their ratio.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "HostXrayConfigPolicy.h"

namespace {

// Counting is switched on only for the memory rounds, so that the timed rounds pay nothing for
// it. Blocks allocated before a count starts and freed during it lower the live count, which
// can only understate the peak; a call under measurement frees none of those.
std::atomic<bool> counting{false};
// Signed, because a block allocated before the count and freed during it can take the balance
// below zero.
std::atomic<long long> liveBytes{0};
std::atomic<long long> peakBytes{0};

// Takes memory from malloc and, while counting is on, adds the block's usable size to the live
// total and raises the peak if needed. The usable size can exceed the requested one; released()
// subtracts the same figure, so each block leaves the total exactly as it entered.
void* counted(size_t size) {
  // malloc(0) may return null, which the next line would take for exhausted memory; asking for one
  // byte avoids that.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  if (counting.load(std::memory_order_relaxed)) {
    const auto usable = static_cast<long long>(malloc_usable_size(p));
    const long long live = liveBytes.fetch_add(usable) + usable;
    long long peak = peakBytes.load();
    // A failed exchange reloads peak with the current value. With peak 100 and live 150, another
    // thread storing 170 first makes the exchange fail, peak becomes 170 and the loop ends without
    // lowering the record.
    while (live > peak && !peakBytes.compare_exchange_weak(peak, live)) {
    }
  }
  return p;
}

void released(void* p) noexcept {
  if (p == nullptr) return;
  if (counting.load(std::memory_order_relaxed)) {
    // The size has to be read before std::free, after which the pointer may no longer be queried.
    liveBytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
  }
  std::free(p);
}

}  // namespace

// This and the five operators below replace the global ones for the whole program, so the JSON
// library's and the policy's allocations pass through the counters too. Over-aligned allocations
// use other operators and are not counted.
void* operator new(size_t size) {
  return counted(size);
}
void* operator new[](size_t size) {
  return counted(size);
}
void operator delete(void* p) noexcept {
  released(p);
}
void operator delete[](void* p) noexcept {
  released(p);
}
// The size passed in is ignored: the usable size was added, so that is what must be subtracted.
void operator delete(void* p, size_t) noexcept {
  released(p);
}
void operator delete[](void* p, size_t) noexcept {
  released(p);
}

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr size_t kRules = 5'000;
constexpr size_t kTargetBytes = 1'990'000;
constexpr size_t kDomainsPerRule = 5;

// Builds one routing rule whose content depends only on its index and the padding length. Host
// numbers do not repeat between rules: index 0 uses host0 to host4, index 1 uses host5 to host9.
json rule(size_t index, size_t nameLength) {
  const std::string suffix = "-" + std::string(nameLength, 'x');
  json domains = json::array();
  for (size_t d = 0; d < kDomainsPerRule; ++d) {
    // With five domains per rule, d = 4 wraps round to "domain:", so that prefix occurs twice and
    // the others once.
    const char* prefixes[] = {"domain:", "full:", "geosite:", "regexp:^"};
    domains.push_back(std::string(prefixes[d % 4]) + "host" +
                      std::to_string(index * kDomainsPerRule + d) + suffix + ".example.com");
  }
  json ips = json::array();
  for (size_t i = 0; i < 4; ++i) {
    ips.push_back(std::to_string(10 + i) + "." + std::to_string(index % 256) + "." +
                  std::to_string((index / 256) % 256) + ".0/24");
  }
  const char* outbounds[] = {"proxy", "direct", "block", "proxy-b"};
  json r = {{"type", "field"},
            {"outboundTag", outbounds[index % 4]},
            {"domain", domains},
            {"ip", ips},
            {"port", "80,443,8000-9000"},
            {"network", "tcp,udp"},
            {"ruleTag", "rule-" + std::to_string(index)}};
  // The optional fields vary the shape of the rules: index 0 has all three, index 15 has
  // inboundTag and source, index 1 has none. A braced list of plain strings becomes a JSON array,
  // even with one element.
  if (index % 3 == 0) r["inboundTag"] = {"tun-in", "socks-in"};
  if (index % 5 == 0) r["source"] = {"192.168.0.0/16"};
  if (index % 7 == 0) r["protocol"] = {"http", "tls"};
  return r;
}

json vless(const std::string& tag, const std::string& address) {
  json outbound = json::parse(R"({"protocol": "vless",
    "settings": {"vnext": [{"port": 443, "users": [{"id": "6f1c5a52-8a4e-4c07-9d1b-0d2c7c1e9b11",
                 "encryption": "none", "flow": "xtls-rprx-vision"}]}]},
    "streamSettings": {"network": "xhttp", "security": "reality",
      "realitySettings": {"serverName": "www.example.com", "publicKey": "pk", "shortId": "ab12",
                          "fingerprint": "chrome"},
      "xhttpSettings": {"path": "/x", "mode": "auto",
                        "extra": {"xPaddingBytes": "100-1000", "noGRPCHeader": false}}}})");
  outbound["tag"] = tag;
  outbound["settings"]["vnext"][0]["address"] = address;
  return outbound;
}

// Everything except the padding in the domain names is fixed, so the length of the result grows
// linearly with nameLength. realisticConfig() relies on that.
std::string configText(size_t nameLength) {
  json config = json::parse(R"({
    "inbounds": [
      {"tag": "tun-in", "protocol": "tun",
       "settings": {"name": "xray0", "mtu": 1420, "gateway": ["172.19.0.1/30",
                    "fdfe:dcba:9876::1/126"], "dns": ["1.1.1.1", "8.8.4.4"], "userLevel": 0},
       "sniffing": {"enabled": true, "destOverride": ["http", "tls", "quic"], "routeOnly": true}},
      {"tag": "socks-in", "protocol": "socks", "listen": "127.0.0.1", "port": 31808,
       "settings": {"udp": true, "auth": "noauth"}},
      {"tag": "http-in", "protocol": "http", "listen": "127.0.0.1", "port": 31809},
      {"tag": "stats-in", "protocol": "dokodemo-door", "listen": "127.0.0.1", "port": 10085,
       "settings": {"address": "127.0.0.1"}}
    ],
    "outbounds": [
      {"tag": "direct", "protocol": "freedom", "settings": {"domainStrategy": "UseIPv4"}},
      {"tag": "block", "protocol": "blackhole", "settings": {"response": {"type": "http"}}}
    ],
    "dns": {"servers": ["1.1.1.1", "8.8.8.8"], "queryStrategy": "UseIPv4"},
    "policy": {"levels": {"0": {"handshake": 4, "connIdle": 300, "statsUserUplink": true}},
               "system": {"statsInboundUplink": true, "statsOutboundDownlink": true}}
  })");
  config["outbounds"].push_back(vless("proxy", "192.0.2.10"));
  config["outbounds"].push_back(vless("proxy-b", "192.0.2.11"));
  json rules =
      json::array({{{"type", "field"}, {"inboundTag", {"stats-in"}}, {"outboundTag", "api"}}});
  // One rule fewer than kRules, because the array already starts with the stats rule.
  for (size_t i = 0; i < kRules - 1; ++i) rules.push_back(rule(i, nameLength));
  config["routing"] = {{"domainStrategy", "IPIfNonMatch"}, {"rules", std::move(rules)}};
  return config.dump();
}

// The configuration text closest to kTargetBytes without exceeding the policy's limit.
std::string realisticConfig() {
  const size_t small = configText(0).size();
  // One more padding character adds one byte to every generated domain: 4,999 rules times 5
  // domains, or 24,995 bytes.
  const size_t perUnit = configText(1).size() - small;
  // Without this check the unsigned subtraction below would wrap round to a huge name length.
  if (small > kTargetBytes) {
    std::fprintf(stderr, "the smallest benchmark configuration has %zu bytes\n", small);
    std::exit(1);
  }
  // Rounds down, so the text never exceeds the target and misses it by less than perUnit. If small
  // were 1,500,000, the quotient would be 490,000 / 24,995 = 19 and the text 1,974,905 bytes.
  const size_t nameLength = (kTargetBytes - small) / perUnit;
  return configText(nameLength);
}

double milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Takes a copy, so sorting leaves the caller's order alone. The vector must not be empty; 15
// values yield index 7, and an even count yields the upper of the two middle values.
double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The peak heap use of one run above what was live when it started.
template <typename Work>
size_t peakHeapBytes(Work work) {
  // Both counters are reset before counting starts, so nothing from an earlier measurement carries
  // over.
  liveBytes.store(0);
  peakBytes.store(0);
  counting.store(true);
  work();
  counting.store(false);
  return static_cast<size_t>(peakBytes.load());
}

}  // namespace

int main(int argc, char** argv) {
  // atoi returns 0 for text that is not a number; the lower bound of 1 keeps median() from getting
  // an empty vector.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const std::string text = realisticConfig();
  // An untimed first run makes sure the text is accepted, since timing a refusal would say nothing
  // about the full work.
  const auto check = HostXrayConfigPolicy::sanitize(text);
  if (!check) {
    std::fprintf(stderr, "the benchmark configuration was refused: %s\n",
                 check.rejection().description().c_str());
    return 1;
  }
  std::printf("input: %zu bytes, %zu routing rules, 4 inbounds, 4 outbounds; %d rounds\n",
              text.size(), kRules, rounds);

  // Adding up the output sizes and printing the sum keeps the results in use, so the compiler
  // cannot discard the work.
  size_t sink = 0;
  // The parsed value is destroyed inside the lambda, so its release is part of the measured time,
  // as it is for the policy's result.
  const auto plain = [&] {
    const json value = json::parse(text);
    sink += value.dump().size();
  };
  const auto policy = [&] {
    const auto result = HostXrayConfigPolicy::sanitize(text);
    sink += result ? result.text().size() : 0;
  };
  // Interleaved, so that both see the same machine load.
  std::vector<double> plainMs, policyMs;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    plain();
    plainMs.push_back(milliseconds(Clock::now() - start));
    start = Clock::now();
    policy();
    policyMs.push_back(milliseconds(Clock::now() - start));
  }
  const double plainMedian = median(plainMs);
  const double policyMedian = median(policyMs);
  // Memory is measured in one extra run each, after the timed rounds, because the atomic counters
  // would slow those down.
  const size_t plainPeak = peakHeapBytes(plain);
  const size_t policyPeak = peakHeapBytes(policy);
  const double input = static_cast<double>(text.size());
  std::printf("plain parse+serialise: median %.2f ms, peak heap %zu bytes (%.2f x input)\n",
              plainMedian, plainPeak, static_cast<double>(plainPeak) / input);
  std::printf("policy sanitize:       median %.2f ms, peak heap %zu bytes (%.2f x input)\n",
              policyMedian, policyPeak, static_cast<double>(policyPeak) / input);
  std::printf("(output bytes checksum %zu)\n", sink);
  std::printf("policy %.2f ms / plain %.2f ms = ratio %.3f\n", policyMedian, plainMedian,
              policyMedian / plainMedian);
  return 0;
}
