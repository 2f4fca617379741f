/*
 * Carries either a success or an error back to the caller, without throwing. An error travels
 * inside an Unexpected wrapper, which fail() builds and which converts to a Result of the caller's
 * own type on return. The general Result tells its two states apart by the variant's index, the
 * void one by whether an error is stored. Callers must test has_value() before reading either
 * side, since the accessors check the state only by assert.
 */
#pragma once

// Failures are values in the conversation core: a Result holds either a value or an error.
// Shaped like std::expected (absent from g++ 12) so that a later switch is mechanical.

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace garrul::core {

template <class E>
class Unexpected {
 public:
  explicit Unexpected(E error) : error_(std::move(error)) {}
  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

template <class E>
Unexpected(E) -> Unexpected<E>;

// Shorthand: `return fail(error);`
template <class E>
Unexpected<std::decay_t<E>> fail(E&& error) {
  // The decayed type owns its error: an lvalue is copied, and a string literal is held as const
  // char*, which a Result with a std::string error can still be built from.
  return Unexpected<std::decay_t<E>>(std::forward<E>(error));
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result() requires std::is_default_constructible_v<T> : state_(std::in_place_index<0>) {}
  // The exclusions keep this template from capturing another Result or an Unexpected<E>, even
  // where T could be constructed from one.
  template <class U = T>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Result> &&
           !std::is_same_v<std::remove_cvref_t<U>, Unexpected<E>>) Result(U&& value)
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
  requires std::is_constructible_v<E, G> Result(Unexpected<G> error)
      : state_(std::in_place_index<1>, std::move(error).error()) {}

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & {
    assert(has_value());
    // With NDEBUG the assert is gone, and in the error state get_if gives null, so this
    // dereference is undefined.
    return *std::get_if<0>(&state_);
  }
  const T& value() const& {
    assert(has_value());
    return *std::get_if<0>(&state_);
  }
  T&& value() && {
    assert(has_value());
    return std::move(*std::get_if<0>(&state_));
  }
  E& error() & {
    assert(!has_value());
    return *std::get_if<1>(&state_);
  }
  const E& error() const& {
    assert(!has_value());
    return *std::get_if<1>(&state_);
  }
  E&& error() && {
    assert(!has_value());
    return std::move(*std::get_if<1>(&state_));
  }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  // Built and read by index, not by type, so T and E may be the same type.
  std::variant<T, E> state_;
};

// A Result that carries no value: success or an error.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
  requires std::is_constructible_v<E, G> Result(Unexpected<G> error)
      : error_(std::in_place, std::move(error).error()) {}

  bool has_value() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const { assert(has_value()); }
  E& error() & {
    assert(!has_value());
    return *error_;
  }
  const E& error() const& {
    assert(!has_value());
    return *error_;
  }
  E&& error() && {
    assert(!has_value());
    // Moving the error out leaves the optional engaged, so has_value() stays false afterwards.
    return std::move(*error_);
  }

 private:
  std::optional<E> error_;  // E need not be default-constructible
};

}  // namespace garrul::core
