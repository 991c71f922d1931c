// A value or the error that kept it from being made: what a function that
// produces something returns, in place of an Error plus an out parameter or
// a struct of its own pairing the two.
//
//   base::Result<Port> openPort(int number);
//   ...
//   base::Result<Port> port = openPort(6000);
//   if (!port.ok()) return port.error();
//   use(*port);
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "base/error.h"

namespace base {

template <class T>
class Result {
 public:
  // A result holds a value or an error that is one (an ok Error has nothing
  // to say, so it cannot stand for a missing value).
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}     // NOLINT: implicit
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {  // NOLINT: implicit
    assert(std::get<1>(state_));
  }

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The error; an ok Error when there is a value.
  Error error() const { return ok() ? Error() : std::get<1>(state_); }

  // The value; only when ok().
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The value, or `fallback` when there is an error.
  T valueOr(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace base
