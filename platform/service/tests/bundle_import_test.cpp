// Reading a client's bundle with the client's rights: the real reader (vantorq-platformd run as
// one), and a stand-in for a reader that a client has taken over.
#include "bundle_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/testing/process_resources.h"
#include "platform/testing/test_environment.h"

namespace platform::service {
namespace {

namespace fs = std::filesystem;

// A user with no rights of its own on this machine (nobody), and its group.
constexpr uid_t kStranger = 65534;
constexpr gid_t kStrangerGroup = 65534;

// A file that cannot be opened reads as empty text, so comparing texts does not show that an empty
// file exists.
std::string fileText(const fs::path& path) {
  std::ifstream input(path, std::ios::binary);
  std::stringstream text;
  text << input.rdbuf();
  return text.str();
}

// The temporary stream is closed at the end of its statement, so the text is complete before
// chmod. Setting the mode explicitly keeps the umask out of the tests.
void writeFile(const fs::path& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

// Gives each test a folder of its own, with bundles that other users can reach and an incoming
// folder that only the service's user can enter. import() runs one import to its end, and TearDown
// checks after every test that no descriptor leaked and nothing was written beside the incoming
// folder.
class BundleImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Other users reach the bundles; only root enters the incoming folder.
    ::chmod(root_.path().c_str(), 0755);
    fs::create_directory(bundles_);
    ::chmod(bundles_.c_str(), 0755);
    fs::create_directory(incoming_);
    ::chmod(incoming_.c_str(), 0700);
    // Counted after the folders are made, as the baseline TearDown compares with. A test must
    // therefore close whatever it opens itself.
    descriptors_ = platform::testing::descriptorCount();
  }

  void TearDown() override {
    EXPECT_EQ(platform::testing::descriptorCount(), descriptors_);
    // Whatever an import did, nothing is left beside the copies it was asked for.
    EXPECT_FALSE(fs::exists(root_.path() / "escaped"));
  }

  struct Outcome {
    std::optional<Error> failure;
    fs::path copy;
    // Empty when there was no failure or it carries no reason, so searching it for an expected
    // text fails plainly instead of reading an empty optional.
    std::string reason() const {
      return failure && failure->failureReason ? *failure->failureReason : std::string();
    }
  };

  // Runs the event loop until the import is over, so a test sees a finished result. `reader` is
  // the program that reads the bundle; the tests of hostile behaviour pass another one.
  Outcome import(const fs::path& source, Requester who = Requester{},
                 BundleLimits limits = BundleLimits{},
                 const char* reader = VANTORQ_PLATFORMD_PATH) {
    asio::io_context io;
    ipc::Descriptor program(::open(reader, O_RDONLY | O_CLOEXEC));
    Outcome outcome;
    // A new number for each import keeps several in one test apart: copy-1, copy-2 and so on.
    outcome.copy = incoming_ / ("copy-" + std::to_string(++imports_));
    bool done = false;
    // The callback writes to `outcome` and `done` by reference, so both must live until io.run()
    // returns. The returned import is held in `reading` for the same span.
    auto reading = BundleImport::start(io, program.get(), who, source, outcome.copy, limits,
                                       [&](std::optional<Error> failure) {
                                         outcome.failure = std::move(failure);
                                         done = true;
                                       });
    // Returns once the completion ran and the reader has been reaped.
    io.run();
    // The loop also returns when it simply runs out of work, so this catches an import that never
    // reported its end.
    EXPECT_TRUE(done);
    return outcome;
  }

  // A bundle of the usual shape, with a nested folder.
  fs::path makeBundle(const std::string& name) {
    // Makes six entries below the bundle: manifest.json, program, Resources, and in it deep,
    // deep/data and empty. The copying test counts on that number.
    fs::path bundle = bundles_ / name;
    fs::create_directories(bundle / "Resources" / "deep");
    writeFile(bundle / "manifest.json", "{\"identifier\":\"x\"}");
    // The text is split after \x7f because E is a hexadecimal digit and would otherwise be read as
    // part of the escape.
    writeFile(bundle / "program",
              "\x7f"
              "ELF pretend",
              0755);
    writeFile(bundle / "Resources" / "deep" / "data", std::string(200000, 'd'));
    writeFile(bundle / "Resources" / "empty", "");
    // create_directories is subject to the umask, so the folders are opened to other users here.
    // The iterator does not visit the bundle folder itself, which gets its own chmod.
    for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
      if (entry.is_directory()) ::chmod(entry.path().c_str(), 0755);
    }
    ::chmod(bundle.c_str(), 0755);
    return bundle;
  }

  // Only root can act as another user. Run by anyone else, the tests use their own user and group,
  // so copying is still tested while the separation of rights is not.
  static Requester stranger() {
    return ::geteuid() == 0 ? Requester{kStranger, kStrangerGroup, {kStrangerGroup}}
                            : Requester{::getuid(), ::getgid(), {}};
  }

  // Must stay ahead of the two paths below, which are built from it in order of declaration.
  platform::testing::TemporaryDirectory root_;
  const fs::path bundles_ = root_.path() / "bundles";
  const fs::path incoming_ = root_.path() / "incoming";
  std::size_t descriptors_ = 0;
  int imports_ = 0;
};

TEST_F(BundleImportTest, CopiesFoldersAndFilesWithTheirExecutableBits) {
  fs::path bundle = makeBundle("good");
  auto outcome = import(bundle, stranger());
  ASSERT_EQ(outcome.failure, std::nullopt) << outcome.failure->text();
  // Contents only; that each entry exists, the empty file included, follows from the count below.
  for (const char* name : {"manifest.json", "program", "Resources/deep/data", "Resources/empty"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fileText(outcome.copy / name), fileText(bundle / name));
  }
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::recursive_directory_iterator(outcome.copy)) {
    ++entries;
  }
  // The six entries of makeBundle: a missing one or an extra one both show here.
  EXPECT_EQ(entries, 6u);
  struct stat status {};
  ASSERT_EQ(::stat((outcome.copy / "program").c_str(), &status), 0);
  // The mask drops the file type and keeps the permission bits along with set-user-ID,
  // set-group-ID and sticky, so none of those may appear either.
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  // The copy belongs to the service's user, although the bundle was read as the requester.
  EXPECT_EQ(status.st_uid, ::geteuid());
  ASSERT_EQ(::stat((outcome.copy / "manifest.json").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  // Until it is checked, nobody but the service may look at the copy.
  ASSERT_EQ(::stat(outcome.copy.c_str(), &status), 0);
  // The source folder has mode 0755, so this mode was not taken over from the bundle.
  EXPECT_EQ(status.st_mode & 07777, 0700u);
}

TEST_F(BundleImportTest, RefusesWhatIsNotAPlainBundleWithoutReadingIt) {
  const fs::path outside = root_.path() / "outside";
  fs::create_directory(outside);
  writeFile(outside / "secret", "secret");
  // `make` builds its bundle only when its turn comes, and `reason` need only be part of the
  // reported text.
  struct Case {
    const char* name;
    std::function<fs::path()> make;
    const char* reason;
  };
  const Case cases[] = {
      {"a symbolic link to a file",
       [&] {
         // The link's target exists and can be read, so the refusal is for the link and not for a
         // broken target.
         fs::path bundle = makeBundle("file-link");
         fs::create_symlink(outside / "secret", bundle / "Resources" / "secret");
         return bundle;
       },
       "Resources/secret is a symbolic link"},
      {"a symbolic link to a folder",
       [&] {
         fs::path bundle = makeBundle("folder-link");
         fs::create_directory_symlink(outside, bundle / "Resources" / "more");
         return bundle;
       },
       "is a symbolic link"},
      {"the bundle itself a symbolic link",
       [&] {
         // Here the link is the path that was asked for, not an entry found inside a bundle.
         fs::create_directory_symlink(makeBundle("real"), bundles_ / "linked");
         return bundles_ / "linked";
       },
       "is a symbolic link"},
      {"a FIFO, which would block a reader",
       [&] {
         fs::path bundle = makeBundle("fifo");
         ::mkfifo((bundle / "pipe").c_str(), 0644);
         return bundle;
       },
       "pipe is not a regular file or folder"},
      {"not a folder", [&] { return outside / "secret"; }, "is not a folder"},
      {"missing", [&] { return bundles_ / "missing"; }, "No such file or directory"},
      {"more entries than a bundle may hold",
       [&] {
         fs::path bundle = makeBundle("many");
         // With the six usual entries this makes 1006, just past the 1000 named in the reason.
         for (int i = 0; i < 1000; ++i) writeFile(bundle / ("f" + std::to_string(i)), "");
         return bundle;
       },
       "more than 1000 entries"},
      {"folders nested too deeply",
       [&] {
         fs::path bundle = makeBundle("deep");
         fs::path folder = bundle;
         // Makes 17 folders, each inside the one before, below the bundle.
         for (int i = 0; i < 17; ++i) folder /= "d";
         fs::create_directories(folder);
         return bundle;
       },
       "nested too deeply"},
      {"the kernel's own files", [] { return fs::path("/proc/sys/kernel"); },
       "of the kernel's own"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto outcome = import(test.make());
    ASSERT_TRUE(outcome.failure);
    EXPECT_NE(outcome.reason().find(test.reason), std::string::npos) << outcome.reason();
    // Some cases are found out only part of the way through a bundle, and even then no partial
    // copy may remain.
    EXPECT_FALSE(fs::exists(outcome.copy));
  }
  // Making a device node needs root, so this case stands outside the table.
  if (::geteuid() == 0) {
    // A device is refused before anything opens it for reading.
    fs::path bundle = makeBundle("device");
    ASSERT_EQ(::mknod((bundle / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    auto outcome = import(bundle);
    ASSERT_TRUE(outcome.failure);
    EXPECT_NE(outcome.reason().find("null is not a regular file or folder"), std::string::npos);
  }
}

TEST_F(BundleImportTest, ReadsWithTheRequestersRightsOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // A signed bundle, say, in a folder only root may enter.
  const fs::path privateFolder = root_.path() / "private";
  fs::create_directory(privateFolder);
  ::chmod(privateFolder.c_str(), 0700);
  // The bundle's own files and folders are open to everyone, so only the 0700 folder above it
  // keeps the stranger out.
  fs::rename(makeBundle("hidden"), privateFolder / "hidden");
  auto refused = import(privateFolder / "hidden", stranger());
  ASSERT_TRUE(refused.failure);
  EXPECT_NE(refused.reason().find("Permission denied"), std::string::npos) << refused.reason();
  EXPECT_FALSE(fs::exists(refused.copy));

  // A file of the bundle the requester may not read.
  fs::path bundle = makeBundle("unreadable");
  // Everything else in this bundle can be read, so the reason must name exactly this file.
  writeFile(bundle / "Resources" / "shadow", "root only", 0600);
  auto partly = import(bundle, stranger());
  ASSERT_TRUE(partly.failure);
  EXPECT_NE(partly.reason().find("Resources/shadow: Permission denied"), std::string::npos)
      << partly.reason();

  // Root asking reads it all.
  EXPECT_EQ(import(privateFolder / "hidden").failure, std::nullopt);
}

TEST_F(BundleImportTest, AFolderSwappedForALinkWhileItIsReadLeadsNowhere) {
  // The bundle's owner swaps a folder for a link to another one, back and forth, while the
  // service reads: nothing may be read through the link, nor written beside the copy.
  const fs::path elsewhere = root_.path() / "elsewhere";
  fs::create_directory(elsewhere);
  // This text marks the file: the files in the bundle's lib hold "real", so finding "elsewhere" in
  // a copy proves that the link was followed.
  writeFile(elsewhere / "not-in-the-bundle", "elsewhere");
  fs::path bundle = makeBundle("swapped");
  fs::create_directory(bundle / "lib");
  for (int i = 0; i < 300; ++i) writeFile(bundle / "lib" / ("f" + std::to_string(i)), "real");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // One round of renames: lib becomes parked, the link becomes lib, the link goes back to its
    // name, and parked becomes lib again. A reader can thus find a folder, nothing, or a link
    // under the name lib, and each round ends as it began.
    const fs::path lib = bundle / "lib";
    const fs::path parked = bundle / "parked";
    const fs::path link = bundle / "link";
    ::symlink(elsewhere.c_str(), link.c_str());
    // Bounded: at most this many swaps, and it ends with the imports.
    for (int i = 0; i < 2000000 && !stop; ++i) {
      ::rename(lib.c_str(), parked.c_str());
      ::rename(link.c_str(), lib.c_str());
      ::rename(lib.c_str(), link.c_str());
      ::rename(parked.c_str(), lib.c_str());
    }
  });
  // Either ending is accepted, a refusal or a copy without the marked text, since the timing
  // differs from run to run. Use only EXPECT until the join: an ASSERT would return with the
  // thread still joinable, and destroying it then ends the whole program.
  for (int round = 0; round < 5; ++round) {
    auto outcome = import(bundle, stranger());
    if (outcome.failure) continue;  // it found the link in place, or the folder gone
    for (const auto& entry : fs::recursive_directory_iterator(outcome.copy)) {
      if (entry.is_regular_file()) {
        EXPECT_NE(fileText(entry.path()), "elsewhere") << entry.path();
      }
    }
  }
  stop = true;
  // The thread uses `bundle`, `elsewhere` and `stop` by reference, so it must end before they go
  // out of scope.
  swapper.join();
  std::size_t left = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(elsewhere)) ++left;
  // The one file made at the start: nothing was added to or removed from the link's target.
  EXPECT_EQ(left, 1u);
}

TEST_F(BundleImportTest, AReaderThatStallsIsEndedAtTheTimeLimit) {
  BundleLimits limits;
  // Short, so that the test does not have to wait out the usual limit.
  limits.timeLimit = std::chrono::milliseconds(300);
  auto outcome = import(bundles_ / "stall", Requester{}, limits, HOSTILE_BUNDLE_READER);
  ASSERT_TRUE(outcome.failure);
  // Checks the cause, since a reader that failed for some other reason would also give a failure.
  EXPECT_NE(outcome.reason().find("time limit"), std::string::npos) << outcome.reason();
  EXPECT_FALSE(fs::exists(outcome.copy));
}

TEST_F(BundleImportTest, AHostileStreamWritesNothingOutsideTheCopy) {
  // Each kind of stream with part of the reason it must give. "duplicate" shows that a file
  // already in the copy is not overwritten, and "no-folder" that a missing parent folder is not
  // made on the way.
  const std::pair<const char*, const char*> cases[] = {
      {"parent", "not a plain path"},       {"absolute", "not a plain path"},
      {"inner-parent", "not a plain path"}, {"empty-part", "not a plain path"},
      {"duplicate", "File exists"},         {"no-folder", "No such file or directory"},
      {"too-large", "larger than 512 MiB"}, {"unknown-record", "malformed"},
      {"cut-short", "ended early"},
  };
  for (const auto& [kind, reason] : cases) {
    SCOPED_TRACE(kind);
    // No bundle of this name is made. The path is all that differs between the cases, so its last
    // part is what tells the hostile reader which stream to send.
    auto outcome = import(bundles_ / kind, Requester{}, BundleLimits{}, HOSTILE_BUNDLE_READER);
    ASSERT_TRUE(outcome.failure);
    EXPECT_NE(outcome.reason().find(reason), std::string::npos) << outcome.reason();
    EXPECT_FALSE(fs::exists(outcome.copy));
    // One level above the copy. TearDown looks one level higher still, and the check after the
    // loop covers an absolute path.
    EXPECT_FALSE(fs::exists(incoming_ / "escaped"));
  }
  // Lies outside the test's own folder, so a file left there by anything else also makes this
  // fail.
  EXPECT_FALSE(fs::exists("/tmp/escaped"));
}

}  // namespace
}  // namespace platform::service
