// Result<T>: a value of type T, or the Error that prevented it.
//
// The interface is that of std::expected (has_value, operator bool, *, ->, value,
// error) so that it can become std::expected once the toolchains offer it.
// Result<void> carries only success or an Error. Accessing the value of a failed
// Result, or the error of a successful one, is a programming error and aborts.
//
// Thread-safety: a value type; const methods may be called concurrently.
#ifndef CORVANE_UTIL_RESULT_H_
#define CORVANE_UTIL_RESULT_H_

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "util/error.h"

namespace corvane::util {

namespace result_internal {
[[noreturn]] inline void BadAccess(const char* what) {
  std::fprintf(stderr, "corvane: bad Result access: %s\n", what);
  std::abort();
}
// Something other than T or Error from which a T can be built.
template <typename U, typename T>
concept ValueSource = std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                      !std::is_same_v<std::decay_t<U>, Error>;

}  // namespace result_internal

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(const T& value) : v_(std::in_place_index<0>, value) {}
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  template <result_internal::ValueSource<T> U>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    if (!has_value()) result_internal::BadAccess("value");
    return std::get<0>(v_);
  }
  const T& value() const& {
    if (!has_value()) result_internal::BadAccess("value");
    return std::get<0>(v_);
  }
  T&& value() && {
    if (!has_value()) result_internal::BadAccess("value");
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    if (has_value()) result_internal::BadAccess("error");
    return std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const {
    if (!has_value()) result_internal::BadAccess("value");
  }
  const Error& error() const {
    if (!error_.has_value()) result_internal::BadAccess("error");
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

}  // namespace corvane::util

#endif  // CORVANE_UTIL_RESULT_H_
