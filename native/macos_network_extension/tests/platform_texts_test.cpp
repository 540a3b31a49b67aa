// What the addon reads from the platform's answers: the configuration it works on, status names
// and reply texts.
#include "platform_texts.h"

#include <gtest/gtest.h>

namespace vantorq::addon {
namespace {

using platform::VpnStatus;

std::vector<std::uint8_t> bytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Each rejected row breaks a different UTF-8 rule. C0 AF would decode to 0x2F, which has a
// one-byte form, ED A0 80 to the surrogate U+D800, and F4 90 80 80 to 0x110000, one past the
// U+10FFFF that F4 8F BF BF encodes.
TEST(Utf8TextOrEmpty, KeepsWellFormedTextAndEmptiesTheRest) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  // The row with a NUL gives its length of 3 explicitly; built from a plain literal, the string
  // would end after "a" and the case would test nothing.
  const Case cases[] = {
      {"stats reply", R"({"uploadBytes":0,"downloadBytes":0,"connectionSeconds":0})", true},
      {"empty", "", true},
      {"two-byte", "\xD0\xBF\xD1\x80\xD0\xB8", true},
      {"three-byte", "\xE2\x82\xAC", true},
      {"four-byte, last code point", "\xF4\x8F\xBF\xBF", true},
      {"NUL inside", std::string("a\0b", 3), true},
      {"lone continuation", "\x80", false},
      {"overlong two-byte", "\xC0\xAF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"overlong four-byte", "\xF0\x80\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"past the last code point", "\xF4\x90\x80\x80", false},
      {"truncated at the end", "ok\xE2\x82", false},
      {"lead byte then ASCII", "\xC3(", false},
      {"invalid lead byte", "\xFF", false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Invalid input must give an empty result, not a repaired or shortened one: "ok" followed by a
    // cut-off sequence yields "", although its first two bytes are fine.
    EXPECT_EQ(Utf8TextOrEmpty(bytes(test.bytes)), test.valid ? test.bytes : "");
  }
}

// Pins the numbers behind the names, not just the enumerators. 6 and -1 lie just outside the range
// on either side and must fall through to "unknown".
TEST(StatusName, NamesTheSixStatusesAndNothingElse) {
  const std::pair<int, const char*> cases[] = {
      {0, "invalid"},     {1, "disconnected"},  {2, "connecting"}, {3, "connected"},
      {4, "reasserting"}, {5, "disconnecting"}, {6, "unknown"},    {-1, "unknown"},
  };
  for (const auto& [value, name] : cases) {
    EXPECT_EQ(StatusName(static_cast<VpnStatus>(value)), name) << value;
  }
}

// Builds a configuration in memory that differs from others only in its bundle identifier; it is
// never saved.
std::shared_ptr<platform::vpn::TunnelProviderManager> withBundle(std::string bundle) {
  auto protocol = std::make_shared<platform::TunnelProviderProtocol>();
  protocol->providerBundleIdentifier = std::move(bundle);
  auto manager = platform::vpn::TunnelProviderManager::create();
  manager->setProtocolConfiguration(protocol);
  return manager;
}

TEST(FindVantorqManager, TakesTheFirstConfigurationOfOurExtension) {
  auto other = withBundle("com.example.vpn.Tunnel");
  auto noProtocol = platform::vpn::TunnelProviderManager::create();
  auto first = withBundle(kExtensionBundleIdentifier);
  auto second = withBundle(kExtensionBundleIdentifier);
  EXPECT_EQ(FindVantorqManager({}), nullptr);
  EXPECT_EQ(FindVantorqManager({other, noProtocol}), nullptr);
  // The results are compared as pointers. `first` and `second` carry the same identifier, so only
  // the object's identity shows that the earlier one was chosen.
  EXPECT_EQ(FindVantorqManager({other, noProtocol, first, second}), first);
  // The identifier is compared whole.
  EXPECT_EQ(FindVantorqManager({withBundle("com.vantorq.vpn.PacketTunnel2")}), nullptr);
}

}  // namespace
}  // namespace vantorq::addon
