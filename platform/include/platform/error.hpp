#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace platform {

/// What kind of failure an error reports; the Python boundary maps each kind
/// to one exception type. Inside the engine almost everything is `Runtime`.
enum class ErrorKind { Runtime, Value, Type, Overflow, Key, Attribute };

/// The one error value of the engine: a message and a kind.
/// Callers that pass an error on wrap it as "What failed: inner message".
class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Runtime)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const noexcept { return message_; }
  ErrorKind kind() const noexcept { return kind_; }

  /// The same error behind a text that names what failed: "what: message".
  [[nodiscard]] Error wrapped(std::string_view what) const {
    std::string text;
    text.reserve(what.size() + 2 + message_.size());
    text.append(what).append(": ").append(message_);
    return Error(std::move(text), kind_);
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  ErrorKind kind_;
};

/// A value or the error that prevented it. The first failure wins: code that
/// gets an error returns it (possibly wrapped) instead of carrying on.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(const T& value) : state_(std::in_place_index<0>, value) {}
  Result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  /// Preconditions: ok().
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  /// Preconditions: !ok().
  const Error& error() const& { return std::get<1>(state_); }
  Error&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Error> state_;
};

/// Success without a value, or an error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}

  bool ok() const noexcept { return ok_; }
  explicit operator bool() const noexcept { return ok_; }
  /// Preconditions: !ok().
  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }

 private:
  Error error_{std::string()};
  bool ok_ = true;
};

using Status = Result<void>;

}  // namespace platform
