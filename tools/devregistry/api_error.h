// Results of registry operations. A failure carries the HTTP status and the
// plain-text body that the API answers with, so that every layer can pass it
// on unchanged.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace devreg {

struct ApiError {
  int status = 500;
  std::string text;
  friend bool operator==(const ApiError&, const ApiError&) = default;
};

template <class T>
class Outcome {
 public:
  Outcome(T value) : v_(std::move(value)) {}         // NOLINT(google-explicit-constructor)
  Outcome(ApiError error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  const T& value() const { return std::get<0>(v_); }
  const ApiError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, ApiError> v_;
};

// For operations that return nothing on success.
struct Done {};

}  // namespace devreg
