#include "UnicodeText.h"

#include <gtest/gtest.h>

#include "BoundedJson.h"

namespace {

TEST(UnicodeText, PercentDecoding) {
  struct Case {
    const char* text;
    std::optional<std::string> decoded;
  };
  const Case cases[] = {
      {"a%20b", "a b"},
      {"%2f%2F", "//"},
      {"a+b", "a+b"},
      {"%", std::nullopt},
      {"%2", std::nullopt},
      {"%g0", std::nullopt},
      {"ab%", std::nullopt},
      {"%C3%A9", "é"},
      {"%C3", std::nullopt},
      {"%ED%A0%80", std::nullopt} /* a surrogate */,
      {"%C0%AF", std::nullopt} /* overlong */,
      {"", ""},
      {"%00", std::string(1, '\0')},
  };
  for (const auto& c : cases) EXPECT_EQ(UnicodeText::percentDecoded(c.text), c.decoded) << c.text;
}

TEST(UnicodeText, Trimming) {
  EXPECT_EQ(UnicodeText::trimWhiteSpace("\t\r\n\v\f \xC2\x85\xC2\xA0\xE3\x80\x80x y\xE2\x80\xA8"),
            "x y");
  EXPECT_EQ(UnicodeText::trimWhiteSpace("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx") << "not white space";
  EXPECT_EQ(UnicodeText::trimScalars("\xEF\xBB\xBF\xE2\x80\x8Bx\xEF\xBB\xBF", U"\uFEFF\u200B"),
            "x");
  EXPECT_EQ(UnicodeText::trimWhiteSpace("   "), "");
}

TEST(UnicodeText, Utf8Repair) {
  EXPECT_EQ(UnicodeText::validUtf8("a\xFF"
                                   "b\xC3"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_EQ(UnicodeText::validUtf8("é€😀"), "é€😀");
}

TEST(UnicodeText, Lowercasing) {
  EXPECT_EQ(UnicodeText::lowercased("WS"), "ws");
  EXPECT_EQ(UnicodeText::lowercased("ÉTÉ"), "été");
  EXPECT_EQ(UnicodeText::replacingIgnoringAsciiCase("a&AMP;b&amp;&Amp", "&amp;", "&"), "a&b&&Amp");
}

TEST(UnicodeText, CharactersAreGraphemeClusters) {
  const std::string text = "a#\xCC\x81#b";  // "#" + combining acute, then a plain "#"
  UnicodeText::Characters characters(text);
  EXPECT_EQ(characters.count(), 4u);
  EXPECT_EQ(characters.first('#'), 4u);
  EXPECT_EQ(characters.countOf('#'), 1u);
  const std::string flags = "\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8:";
  EXPECT_EQ(UnicodeText::Characters(flags).count(), 2u);
}

TEST(BoundedJson, NestingIsMeasuredOutsideStrings) {
  EXPECT_EQ(BoundedJson::nestingDepth(R"({"a":[1,{"b":"[[[[\"{"}]})"), 3u);
  EXPECT_TRUE(BoundedJson::parse(std::string(512, '[') + std::string(512, ']')));
  EXPECT_FALSE(BoundedJson::parse(std::string(513, '[') + std::string(513, ']')));
  EXPECT_FALSE(BoundedJson::parse(std::string(1'000'000, '{')));
  EXPECT_EQ(BoundedJson::serialize(nlohmann::json("\xFF")), std::nullopt);
}

}  // namespace
