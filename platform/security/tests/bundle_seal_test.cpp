// A bundle is sealed whole: every file in it is in the code directory, and anything added,
// changed, removed or of another kind than a folder or regular file breaks the seal.
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "code_layout.h"
#include "codesign_fixture.h"

namespace vantorq::security::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kManifest =
    R"({"identifier": "com.vantorq.vpn.PacketTunnel", "executable": "Tunnel", "version": "42"})";
// SHA-256 of "", "a" and "abc".
constexpr const char* kEmptySha =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kASha = "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb";
constexpr const char* kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string readAll(const fs::path& path) {
  std::ifstream input(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
}

// The signed content of a bundle's signature: its code directory text.
std::string signedCodeDirectory(const fs::path& bundle) {
  const std::string der = readAll(bundle / "_CodeSignature/signature.cms");
  const UniqueBio input(BIO_new_mem_buf(der.data(), static_cast<int>(der.size())));
  const UniqueCms cms(d2i_CMS_bio(input.get(), nullptr));
  ASN1_OCTET_STRING** content = cms ? CMS_get0_content(cms.get()) : nullptr;
  if (content == nullptr || *content == nullptr) return "";
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(*content)),
                     static_cast<std::size_t>(ASN1_STRING_length(*content)));
}

std::string codeDirectoryHead(const fs::path& bundle) {
  return "vantorq-code-directory 1\nidentifier com.vantorq.vpn.PacketTunnel\nexecutable-sha256 " +
         sha256Hex(readAll(bundle / "Tunnel")) + "\nmanifest-sha256 " + sha256Hex(kManifest) + "\n";
}

class BundleSealTest : public CodeSigningTest {
 protected:
  // A fresh, empty temporary directory for each case of a table.
  void resetDirectory() {
    fs::remove_all(directory_);
    fs::create_directory(directory_);
  }

  static bool trySign(const fs::path& bundle, std::string& error) {
    return signCode(trusted_->identity(), kIdentifier, bundle.string(), error);
  }
};

TEST_F(BundleSealTest, CodeDirectoryListsEveryResourceInPathByteOrder) {
  // Without resources, the text is the one bundles were signed with before resources were
  // sealed, so that their signatures still hold.
  const fs::path plain = placeBundle("plain.bundle", kManifest);
  sign(plain);
  EXPECT_EQ(signedCodeDirectory(plain), codeDirectoryHead(plain));

  const fs::path bundle = placeBundle("b.bundle", kManifest);
  // Byte order of whole paths, not of names folder by folder: ' ' < '.' < '/'.
  write(bundle / "a/b", "a");
  write(bundle / "a.b", "");
  write(bundle / "a b", "abc");
  write(bundle / "B", "a");
  write(bundle / ".hidden", "");
  write(bundle / "z/y/x", "abc");
  fs::create_directory(bundle / "empty");
  sign(bundle);
  sign(bundle);  // signing again leaves the existing signature out
  EXPECT_EQ(signedCodeDirectory(bundle),
            codeDirectoryHead(bundle) + "resource-sha256 " + kEmptySha + " .hidden\n" +
                "resource-sha256 " + kASha + " B\n" + "resource-sha256 " + kAbcSha + " a b\n" +
                "resource-sha256 " + kEmptySha + " a.b\n" + "resource-sha256 " + kASha + " a/b\n" +
                "resource-sha256 " + kAbcSha + " z/y/x\n");
  EXPECT_EQ(checkPath(bundle, designatedRequirement()), vqSecSuccess);
}

TEST_F(BundleSealTest, AnythingAddedChangedOrRemovedBreaksTheSeal) {
  const struct {
    const char* name;
    std::function<void(const fs::path& bundle, const fs::path& outside)> damage;
    OSStatus expected;
  } cases[] = {
      {"file added at the top", [](auto& b, auto&) { write(b / "evil.so", "x"); },
       vqSecCSResourcesNotSealed},
      {"file added in a new sub-folder", [](auto& b, auto&) { write(b / "plugins/evil.so", "x"); },
       vqSecCSResourcesNotSealed},
      {"file added in a sealed sub-folder", [](auto& b, auto&) { write(b / "lib/evil.so", "x"); },
       vqSecCSResourcesNotSealed},
      {"file added inside _CodeSignature",
       [](auto& b, auto&) { write(b / "_CodeSignature/extra", "x"); }, vqSecCSResourcesNotSealed},
      {"folder added inside _CodeSignature",
       [](auto& b, auto&) { fs::create_directory(b / "_CodeSignature/extra"); },
       vqSecCSResourcesNotSealed},
      {"sealed resource changed, same size",
       [](auto& b, auto&) { write(b / "strings.txt", "jello"); }, vqSecCSBadResource},
      {"sealed resource removed", [](auto& b, auto&) { fs::remove(b / "strings.txt"); },
       vqSecCSBadResource},
      {"sealed sub-folder removed", [](auto& b, auto&) { fs::remove_all(b / "lib"); },
       vqSecCSBadResource},
      {"symbolic link added",
       [](auto& b, auto&) { fs::create_symlink("strings.txt", b / "link.txt"); },
       vqSecCSResourcesNotSealed},
      {"sealed file replaced by a link to the same bytes",
       [](auto& b, auto& outside) {
         fs::rename(b / "strings.txt", outside);
         fs::create_symlink(outside, b / "strings.txt");
       },
       vqSecCSResourcesNotSealed},
      {"sealed sub-folder replaced by a link to it",
       [](auto& b, auto& outside) {
         fs::rename(b / "lib", outside);
         fs::create_symlink(outside, b / "lib");
       },
       vqSecCSResourcesNotSealed},
      {"_CodeSignature replaced by a link to it",
       [](auto& b, auto& outside) {
         fs::rename(b / "_CodeSignature", outside);
         fs::create_symlink(outside, b / "_CodeSignature");
       },
       vqSecCSResourcesNotSealed},
      {"FIFO added", [](auto& b, auto&) { ASSERT_EQ(::mkfifo((b / "pipe").c_str(), 0644), 0); },
       vqSecCSResourcesNotSealed},
      // No writer ever comes: opening it to read would wait for ever.
      {"FIFO in place of a sealed resource",
       [](auto& b, auto&) {
         fs::remove(b / "lib/helper.so");
         ASSERT_EQ(::mkfifo((b / "lib/helper.so").c_str(), 0644), 0);
       },
       vqSecCSResourcesNotSealed},
      // Folders hold no bytes, so only the bounds stop these.
      {"empty folders nested deeper than the bound",
       [](auto& b, auto&) {
         fs::path deep = b;
         for (std::size_t i = 0; i <= kMaxBundleDepth; ++i) deep /= "d";
         fs::create_directories(deep);
       },
       vqSecCSResourcesNotSealed},
      {"more empty folders than the bound",
       [](auto& b, auto&) {
         for (std::size_t i = 0; i <= kMaxBundleFolders; ++i) {
           fs::create_directory(b / ("d" + std::to_string(i)));
         }
       },
       vqSecCSResourcesNotSealed},
      // Sparse: refused by its size before it is read.
      {"sealed resource grown past the size bound",
       [](auto& b, auto&) { fs::resize_file(b / "strings.txt", kMaxBundleBytes + 1); },
       vqSecCSResourcesNotSealed},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    resetDirectory();
    const fs::path bundle = placeBundle("b.bundle", kManifest);
    write(bundle / "lib/helper.so", "helper");
    write(bundle / "strings.txt", "hello");
    sign(bundle);
    ASSERT_EQ(checkPath(bundle), vqSecSuccess);
    test.damage(bundle, directory_ / "outside");
    EXPECT_EQ(checkPath(bundle), test.expected);
  }
}

TEST_F(BundleSealTest, SignerRefusesABundleItCannotSealWhole) {
  const struct {
    const char* name;
    std::function<void(const fs::path& bundle)> spoil;
  } cases[] = {
      {"symbolic link", [](auto& b) { fs::create_symlink("Tunnel", b / "link"); }},
      {"symbolic link to a folder",
       [](auto& b) { fs::create_directory_symlink("sub", b / "link"); }},
      {"FIFO", [](auto& b) { ASSERT_EQ(::mkfifo((b / "sub/pipe").c_str(), 0644), 0); }},
      {"stray file in _CodeSignature", [](auto& b) { write(b / "_CodeSignature/old", "x"); }},
      {"name with a newline", [](auto& b) { write(b / "a\nb", "x"); }},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    resetDirectory();
    const fs::path bundle = placeBundle("b.bundle", kManifest);
    fs::create_directory(bundle / "sub");
    test.spoil(bundle);
    std::string error;
    EXPECT_FALSE(trySign(bundle, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(fs::exists(bundle / "_CodeSignature/signature.cms"));
  }
}

// What the signer seals at a bound the verifier accepts; one more and the signer refuses.
TEST_F(BundleSealTest, SignerAndVerifierShareTheBounds) {
  const struct {
    const char* name;
    std::function<void(const fs::path& bundle, std::size_t extra)> fill;
  } bounds[] = {
      {"files",
       [](auto& b, std::size_t extra) {
         // The manifest and the executable count.
         for (std::size_t i = 0; i < kMaxBundleFiles - 2 + extra; ++i) {
           write(b / "files" / std::to_string(i), "");
         }
       }},
      {"folders",
       [](auto& b, std::size_t extra) {
         for (std::size_t i = 0; i < kMaxBundleFolders + extra; ++i) {
           fs::create_directory(b / ("d" + std::to_string(i)));
         }
       }},
      {"depth",
       [](auto& b, std::size_t extra) {
         fs::path deep = b;
         for (std::size_t i = 1; i < kMaxBundleDepth + extra; ++i) deep /= "d";
         write(deep / "f", "");
       }},
      {"path length",
       [](auto& b, std::size_t extra) {
         const std::size_t last = kMaxResourcePathBytes - 2 * 201 + extra;
         write(b / std::string(200, 'a') / std::string(200, 'b') / std::string(last, 'c'), "");
       }},
  };
  for (const auto& bound : bounds) {
    for (const std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
      SCOPED_TRACE(std::string(bound.name) + (extra == 0 ? " at the bound" : " past it"));
      resetDirectory();
      const fs::path bundle = placeBundle("b.bundle", kManifest);
      bound.fill(bundle, extra);
      std::string error;
      EXPECT_EQ(trySign(bundle, error), extra == 0) << error;
      if (extra == 0) {
        EXPECT_EQ(checkPath(bundle), vqSecSuccess);
      }
    }
  }
}

TEST(CodeDirectoryTest, DecodesExactlyWhatTheEncoderWrites) {
  const std::string program =
      std::string("vantorq-code-directory 1\nidentifier a.b\nexecutable-sha256 ") + kASha + "\n";
  const std::string bundle = program + "manifest-sha256 " + kASha + "\n";
  const auto line = [](const std::string& path, const std::string& sha = kEmptySha) {
    return "resource-sha256 " + sha + " " + path + "\n";
  };
  std::string deepest;
  for (std::size_t i = 0; i < kMaxBundleDepth; ++i) deepest += i == 0 ? "d" : "/d";
  std::string tooMany = bundle;
  for (std::size_t i = 0; i <= kMaxBundleFiles; ++i)
    tooMany += line("f" + std::to_string(10000 + i));

  const std::string accepted[] = {
      bundle + line("a") + line("a b") + line("a.b") + line("a/b") + line("\xc3\xa9t\xc3\xa9"),
      bundle + line(deepest) + line(std::string(kMaxResourcePathBytes, 'x')),
      bundle + line("sub/manifest.json") + line("x/_CodeSignature/y"),
  };
  for (const std::string& text : accepted) {
    const auto decoded = decodeCodeDirectory(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(encodeCodeDirectory(*decoded), text);
  }
  const auto decoded = decodeCodeDirectory(accepted[0]);
  ASSERT_EQ(decoded->resources.size(), 5u);
  EXPECT_EQ(decoded->resources[3], (SealedResource{"a/b", kEmptySha}));

  const std::string refused[] = {
      program + line("a"),  // a program file has no resources
      bundle + line("b") + line("a"),
      bundle + line("a") + line("a"),
      bundle + line("a/b") + line("a.b"),  // folder by folder, not byte order
      bundle + line(""),
      bundle + line("/a"),
      bundle + line("a/"),
      bundle + line("a//b"),
      bundle + line("."),
      bundle + line("a/../b"),
      bundle + line("a/./b"),
      bundle + line("a\tb"),
      bundle + line("a\rb"),
      bundle + line(std::string("a\0b", 3)),
      bundle + line(deepest + "/d"),
      bundle + line(std::string(kMaxResourcePathBytes + 1, 'x')),
      bundle + line("manifest.json"),
      bundle + line("_CodeSignature/signature.cms"),
      bundle + line("_CodeSignature"),
      bundle + line("a", std::string(kASha).substr(1)),
      bundle + line("a", "CA978112CA1BBDCAFAC231B39A23DC4DA786EFF8147C4E72B9807785AFEE48BB"),
      bundle + "resource-sha256 " + kASha + " a",
      bundle + "resource-sha256 " + kASha + "\n",
      program + line("a") + "manifest-sha256 " + kASha + "\n",
      tooMany,
  };
  for (const std::string& text : refused) {
    EXPECT_FALSE(decodeCodeDirectory(text)) << text;
  }
}

}  // namespace
}  // namespace vantorq::security::testing
