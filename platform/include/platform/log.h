// The structured logger: a subsystem and category, four levels, lines written to syslog (the
// system journal picks them up) and capturable in tests.
//
// Lines are formatted from printf-like formats checked at compile time against the arguments'
// types: "%{public}s" and "%s" take text, "%{private}s" takes text and prints "<private>",
// "%d", "%i", "%u" with optional h, hh, l, ll, z or j length take an integer (the length does not
// matter: the value prints in full), "%%" prints "%". A mismatched count or kind, or any other
// placeholder, does not compile. Argument text is never interpreted as a format.
//
//   logger.info("startTunnel config=%{public}s healthPort=%ld", mode, port);
//
// Thread-safe.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace platform {

enum class LogLevel {
  debug,
  info,
  notice,  // the platform's "default" level
  error,
};

struct LogRecord {
  LogLevel level;
  std::string line;

  friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

namespace log_format {

enum class Kind { text, integer };

template <typename T>
inline constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

template <typename T>
inline constexpr bool kIsInteger =
    std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
    !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t> &&
    !std::same_as<T, wchar_t>;

template <typename T>
consteval Kind kindOf() {
  static_assert(kIsText<T> || kIsInteger<T>, "log arguments are texts or integers");
  return kIsText<T> ? Kind::text : Kind::integer;
}

// One placeholder of a format, as found by nextPlaceholder.
struct Placeholder {
  std::size_t begin = 0;  // offset of '%'
  std::size_t end = 0;    // one past the conversion character
  bool literalPercent = false;
  bool isPrivate = false;
  Kind kind = Kind::text;
  bool valid = false;
};

// Finds the first '%' at or after `from`; returns end == 0 when there is none.
constexpr Placeholder nextPlaceholder(std::string_view format, std::size_t from) {
  Placeholder found;
  const std::size_t percent = format.find('%', from);
  if (percent == std::string_view::npos) return found;
  found.begin = percent;
  std::size_t at = percent + 1;
  auto rest = format.substr(at);
  if (rest.starts_with("%")) {
    found.literalPercent = found.valid = true;
    found.end = at + 1;
    return found;
  }
  if (rest.starts_with("{public}")) {
    at += 8;
  } else if (rest.starts_with("{private}")) {
    found.isPrivate = true;
    at += 9;
  }
  rest = format.substr(at);
  std::size_t lengthSize = 0;
  for (std::string_view length : {"hh", "ll", "h", "l", "z", "j"}) {
    if (rest.starts_with(length)) {
      lengthSize = length.size();
      break;
    }
  }
  at += lengthSize;
  if (at >= format.size()) {
    found.end = format.size();
    return found;  // invalid: the format ends inside a placeholder
  }
  found.end = at + 1;
  const char conversion = format[at];
  if (conversion == 's' && lengthSize == 0) {
    found.kind = Kind::text;
    found.valid = true;
  } else if (conversion == 'd' || conversion == 'i' || conversion == 'u') {
    found.kind = Kind::integer;
    found.valid = true;
  }
  return found;
}

constexpr bool matches(std::string_view format, std::span<const Kind> kinds) {
  std::size_t used = 0;
  for (std::size_t from = 0;;) {
    const Placeholder p = nextPlaceholder(format, from);
    if (p.end == 0) break;
    if (!p.valid) return false;
    if (!p.literalPercent) {
      if (used == kinds.size() || kinds[used] != p.kind) return false;
      ++used;
    }
    from = p.end;
  }
  return used == kinds.size();
}

struct Argument {
  Kind kind;
  std::string_view text;
  bool isNegative;
  std::uint64_t magnitude;
};

inline Argument toArgument(std::string_view text) {
  return {Kind::text, text, false, 0};
}
inline Argument toArgument(const char* text) {
  return toArgument(text == nullptr ? std::string_view("(null)") : std::string_view(text));
}
template <typename T>
requires kIsInteger<T> Argument toArgument(T value) {
  if constexpr (std::is_signed_v<T>) {
    if (value < 0) {
      return {Kind::integer,
              {},
              true,
              0 - static_cast<std::uint64_t>(static_cast<std::int64_t>(value))};
    }
  }
  return {Kind::integer, {}, false, static_cast<std::uint64_t>(value)};
}

// Renders a format that matches the arguments (placeholders that do not are copied as written).
std::string render(std::string_view format, std::span<const Argument> arguments);

// Deliberately not constexpr: reaching it while checking a format at compile time is the error.
void formatDoesNotMatchArguments();

}  // namespace log_format

// A format checked against the argument types Args when it is built from a literal.
template <typename... Args>
class LogFormat {
 public:
  template <typename S>
  requires std::convertible_to<const S&, std::string_view>
  consteval LogFormat(const S& format) : text_(format) {  // NOLINT: implicit by design
    constexpr log_format::Kind kinds[] = {log_format::kindOf<Args>()..., log_format::Kind::text};
    if (!log_format::matches(text_, std::span(kinds, sizeof...(Args)))) {
      log_format::formatDoesNotMatchArguments();
    }
  }
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

template <typename... Args>
std::string formatLogLine(LogFormat<std::type_identity_t<Args>...> format, const Args&... args) {
  const log_format::Argument arguments[] = {log_format::toArgument(args)...,
                                            log_format::toArgument("")};
  return log_format::render(format.text(), std::span(arguments, sizeof...(Args)));
}

class Logger {
 public:
  Logger(std::string subsystem, std::string category);

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  template <typename... Args>
  void debug(LogFormat<std::type_identity_t<Args>...> format, const Args&... args) const {
    write(LogLevel::debug, formatLogLine<Args...>(format, args...));
  }
  template <typename... Args>
  void info(LogFormat<std::type_identity_t<Args>...> format, const Args&... args) const {
    write(LogLevel::info, formatLogLine<Args...>(format, args...));
  }
  template <typename... Args>
  void notice(LogFormat<std::type_identity_t<Args>...> format, const Args&... args) const {
    write(LogLevel::notice, formatLogLine<Args...>(format, args...));
  }
  template <typename... Args>
  void error(LogFormat<std::type_identity_t<Args>...> format, const Args&... args) const {
    write(LogLevel::error, formatLogLine<Args...>(format, args...));
  }

  // Writes an already formatted line: to the active LogCapture, if any, and to syslog at the
  // matching priority (debug, info, notice, err), prefixed "[subsystem:category] ".
  void write(LogLevel level, std::string_view line) const;

 private:
  std::string subsystem_;
  std::string category_;
};

// While an instance lives, every line written by any Logger is also recorded in it, in order.
// Meant for tests; captures nest (the innermost records).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  std::vector<std::string> lines() const;
  void clear();

 private:
  friend class Logger;
  LogCapture* previous_;
  std::vector<LogRecord> records_;  // guarded by the logger's mutex
};

}  // namespace platform
