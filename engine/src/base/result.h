// How the engine's internals report failure: a function returns a Result, which holds either its
// value or a refusal text in English that names what failed and where (the text startInstance
// hands its caller and the log shows). Status is a Result without a value.
//
//   Result<Config> readConfig(...);          return fail("dns.servers must be a list");
//   Status open();                           return {};  // success
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace engine {

// A refusal on its way into a Result of any type.
struct Failure {
  std::string text;
};

inline Failure fail(std::string text) {
  return Failure{std::move(text)};
}

template <typename T>
class [[nodiscard]] Result {
 public:
  template <typename U = T>
  requires std::is_constructible_v<T, U&&> &&(!std::is_same_v<std::remove_cvref_t<U>, Failure>)&&(
      !std::is_same_v<std::remove_cvref_t<U>, Result>)Result(U&& value)
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure.text)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The value; only when ok().
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The refusal text; empty when ok().
  const std::string& error() const {
    static const std::string none;
    return ok() ? none : std::get<1>(state_);
  }
  // The refusal, to pass on from a function of another Result type.
  Failure failure() const { return Failure{error()}; }

 private:
  std::variant<T, std::string> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : error_(std::move(failure.text)) {}

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  // The refusal text; empty when ok().
  const std::string& error() const {
    static const std::string none;
    return error_ ? *error_ : none;
  }
  Failure failure() const { return Failure{error()}; }

 private:
  std::optional<std::string> error_;
};

using Status = Result<void>;

}  // namespace engine
