// The code of running processes: judged by what the process runs, whatever happens to the file
// on disk, and refused once the process is gone or has become another program.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <utility>

#include "codesign_fixture.h"

extern char** environ;

namespace vantorq::security::testing {
namespace {

namespace fs = std::filesystem;

int openDescriptorCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// A child running a program until its standard input (a pipe held here) closes.
class Child {
 public:
  explicit Child(const fs::path& program) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    char* const arguments[] = {const_cast<char*>(program.c_str()), nullptr};
    // glibc's posix_spawn returns once the program is executing, so /proc/PID/exe is it.
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, arguments, environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    input_ = fds[1];
  }
  ~Child() { stop(); }

  pid_t pid() const { return pid_; }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Ends the child and reaps it; its pid is then free.
  void stop() {
    if (input_ >= 0) ::close(std::exchange(input_, -1));
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(std::exchange(pid_, -1), &status, 0);
    }
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

SecCodeRef guestOf(int64_t pid, OSStatus* status) {
  const SecGuestAttribute attribute{kSecGuestAttributePid, pid};
  SecCodeRef code = nullptr;
  *status = SecCodeCopyGuestWithAttributes(nullptr, &attribute, 1, 0, &code);
  return code;
}

OSStatus checkProcess(int64_t pid, const std::string& requirementText = "") {
  SecRequirementRef requirement = nullptr;
  if (!requirementText.empty()) {
    const OSStatus compiled =
        SecRequirementCreateWithString(requirementText.c_str(), 0, &requirement);
    if (compiled != vqSecSuccess) return compiled;
  }
  OSStatus status = vqSecSuccess;
  SecCodeRef code = guestOf(pid, &status);
  if (status == vqSecSuccess) status = SecCodeCheckValidity(code, 0, requirement);
  SecCodeRelease(code);
  SecRequirementRelease(requirement);
  return status;
}

class ProcessCodeTest : public CodeSigningTest {};

TEST_F(ProcessCodeTest, SignedProgramAndBundleProcessesPassUnsignedFail) {
  const int descriptorsBefore = openDescriptorCount();
  const fs::path signedProgram = placeProgram("signed");
  sign(signedProgram);
  const fs::path bundle = placeBundle(
      "PacketTunnel.bundle",
      R"({"identifier": "com.vantorq.vpn.PacketTunnel", "executable": "Tunnel", "version": "7"})");
  sign(bundle);
  const fs::path unsignedProgram = placeProgram("unsigned");
  {
    Child signedChild(signedProgram);
    Child bundleChild(bundle / "Tunnel");
    Child unsignedChild(unsignedProgram);
    ASSERT_GT(signedChild.pid(), 0);
    ASSERT_GT(bundleChild.pid(), 0);
    ASSERT_GT(unsignedChild.pid(), 0);
    EXPECT_EQ(checkProcess(signedChild.pid(), designatedRequirement()), vqSecSuccess);
    EXPECT_EQ(checkProcess(bundleChild.pid(), designatedRequirement()), vqSecSuccess);
    EXPECT_EQ(checkProcess(unsignedChild.pid(), parentRequirement()), vqSecCSUnsigned);

    OSStatus status = vqSecSuccess;
    SecCodeRef code = guestOf(bundleChild.pid(), &status);
    ASSERT_EQ(status, vqSecSuccess);
    VqSigningInformation information{};
    ASSERT_EQ(SecCodeCopySigningInformation(code, 0, &information), vqSecSuccess);
    EXPECT_STREQ(information.path, bundle.c_str());
    EXPECT_STREQ(information.bundleVersion, "7");
    EXPECT_STREQ(information.teamIdentifier, kTeam);
    SecCodeRelease(code);

    // The running program's bundle is sealed whole too.
    std::ofstream(bundle / "evil.so") << "added";
    EXPECT_EQ(checkProcess(bundleChild.pid()), vqSecCSResourcesNotSealed);
  }
  EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
}

TEST_F(ProcessCodeTest, ProcessesThatDoNotExistAreNoSuchCode) {
  Child gone(placeProgram("p"));
  const pid_t pid = gone.pid();
  ASSERT_GT(pid, 0);
  gone.stop();
  for (const int64_t absent : {int64_t{pid}, int64_t{0}, int64_t{-1}, int64_t{1} << 40}) {
    OSStatus status = vqSecSuccess;
    EXPECT_EQ(guestOf(absent, &status), nullptr) << absent;
    EXPECT_EQ(status, vqSecCSNoSuchCode) << absent;
  }
}

TEST_F(ProcessCodeTest, ProcessThatEndsAfterItsCodeWasTakenIsNoSuchCode) {
  const fs::path program = placeProgram("p");
  sign(program);
  Child child(program);
  OSStatus status = vqSecSuccess;
  SecCodeRef code = guestOf(child.pid(), &status);
  ASSERT_EQ(status, vqSecSuccess);
  EXPECT_EQ(SecCodeCheckValidity(code, 0, nullptr), vqSecSuccess);
  child.stop();
  EXPECT_EQ(SecCodeCheckValidity(code, 0, nullptr), vqSecCSNoSuchCode);
  SecCodeRelease(code);
}

// The file at the path is replaced by a validly signed one after the process started: the check
// judges what the process runs, and that was never signed.
TEST_F(ProcessCodeTest, ReplacingTheFileOnDiskDoesNotChangeWhatIsJudged) {
  const fs::path program = placeProgram("Tunnel");
  std::ofstream(program, std::ios::app | std::ios::binary) << "not what was signed";
  Child child(program);
  ASSERT_GT(child.pid(), 0);
  ASSERT_EQ(checkProcess(child.pid()), vqSecCSUnsigned);

  OSStatus status = vqSecSuccess;
  SecCodeRef code = guestOf(child.pid(), &status);  // taken before the swap
  ASSERT_EQ(status, vqSecSuccess);
  const fs::path replacement = placeProgram("Tunnel.new");
  sign(replacement);
  fs::rename(replacement.string() + ".sig", program.string() + ".sig");
  fs::rename(replacement, program);
  ASSERT_EQ(checkPath(program, designatedRequirement()), vqSecSuccess);  // the disk is signed

  EXPECT_EQ(SecCodeCheckValidity(code, 0, nullptr), vqSecCSSignatureFailed);
  SecCodeRelease(code);
  EXPECT_EQ(checkProcess(child.pid(), designatedRequirement()), vqSecCSSignatureFailed);
}

// A process that executes another program after its code was taken is no longer that code.
TEST_F(ProcessCodeTest, ProcessThatExecutesAnotherProgramIsInvalidated) {
  const fs::path first = placeProgram("first");
  sign(first);
  const fs::path second = placeProgram("second");
  std::ofstream(second, std::ios::app | std::ios::binary) << "another program";
  sign(second);
  Child child(first);
  OSStatus status = vqSecSuccess;
  SecCodeRef code = guestOf(child.pid(), &status);
  ASSERT_EQ(status, vqSecSuccess);
  ASSERT_EQ(SecCodeCheckValidity(code, 0, nullptr), vqSecSuccess);

  child.send("exec " + second.string());
  // Wait for the exec to happen: the process's program becomes `second`.
  const fs::path exe = "/proc/" + std::to_string(child.pid()) + "/exe";
  for (int i = 0; i < 100000; ++i) {
    std::error_code error;
    if (fs::read_symlink(exe, error) == second) break;
    ::usleep(1000);
  }
  ASSERT_EQ(fs::read_symlink(exe), second);
  EXPECT_EQ(SecCodeCheckValidity(code, 0, nullptr), vqSecCSGuestInvalid);
  SecCodeRelease(code);
  EXPECT_EQ(checkProcess(child.pid()), vqSecSuccess);  // taken anew, it is `second`
}

}  // namespace
}  // namespace vantorq::security::testing
