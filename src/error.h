// Errors as values: every call that can fail returns one, and the caller checks it at once.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kivo {

// What went wrong, as the text a user reads ("open /x: no such file or directory").
struct Error {
  std::string text;
  // The errno of the failed call, where one failed and the caller may act on which (0 otherwise).
  int code = 0;
};

// The system's description of `err`, first letter in lower case ("no such file or directory"),
// as every failed call's error text ends.
inline std::string error_cause(int err) {
  const char* description = strerrordesc_np(err);
  std::string cause = description ? description : "errno " + std::to_string(err);
  if (!cause.empty() && cause[0] >= 'A' && cause[0] <= 'Z') cause[0] = cause[0] - 'A' + 'a';
  return cause;
}

// Nothing on success, the error otherwise.
using Failure = std::optional<Error>;

// A value, or the error that kept it from being made.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(Error error) : state_(std::move(error)) {}

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }

  const T& value() const& { return std::get<T>(state_); }
  T& value() & { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }
  const Error& error() const { return std::get<Error>(state_); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace kivo
