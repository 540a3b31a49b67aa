// Stands in for the bundle reader as a client that has taken it over would: run in the reader's
// place, it writes the stream its last argument names to descriptor 3, or stalls.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

std::string integer(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

std::string folder(const std::string& path) {
  return "D" + integer(path.size(), 2) + path;
}

std::string file(const std::string& path, const std::string& content, std::uint64_t size) {
  return "F" + std::string(1, '\0') + integer(path.size(), 2) + path + integer(size, 8) + content;
}

std::string file(const std::string& path, const std::string& content) {
  return file(path, content, content.size());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string kind = argc > 0 ? argv[argc - 1] : "";
  const auto slash = kind.rfind('/');
  const std::string name = slash == std::string::npos ? kind : kind.substr(slash + 1);
  std::string stream;
  if (name == "stall") {
    for (;;) ::pause();
  } else if (name == "parent") {
    stream = file("../escaped", "x") + "Z";
  } else if (name == "absolute") {
    stream = file("/tmp/escaped", "x") + "Z";
  } else if (name == "inner-parent") {
    stream = folder("a") + file("a/../../escaped", "x") + "Z";
  } else if (name == "duplicate") {
    stream = file("same", "x") + file("same", "y") + "Z";
  } else if (name == "no-folder") {
    stream = file("missing/file", "x") + "Z";
  } else if (name == "too-large") {
    stream = file("big", "", std::uint64_t{1} << 40) + "Z";
  } else if (name == "empty-part") {
    stream = file("a//b", "x") + "Z";
  } else if (name == "unknown-record") {
    stream = "Q";
  } else if (name == "cut-short") {
    stream = file("a", "xyz", 10);
  }
  const char* bytes = stream.data();
  std::size_t left = stream.size();
  while (left > 0) {
    ssize_t n = ::write(3, bytes, left);
    if (n <= 0) return 1;
    bytes += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}
