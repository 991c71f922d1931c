// Error values passed across module edges.
//
// An Error is either ok (no error) or carries a fixed text and a kind. The
// kind tells the caller what to do about it: Failed (the operation failed; a
// retry won't help), Disconnected (the connection or peer went away; a retry
// on a new connection may help), Overloaded (a limit was hit; back off),
// Service (the remote server's own error text; never retried), Deadline (the
// caller's deadline passed; nothing more will be tried under it), NotFound
// (what was asked for does not exist; the caller may take that as an answer),
// Closed (the object was closed on purpose; an ending, not a fault).
#pragma once

#include <string>
#include <utility>

namespace base {

class Error {
 public:
  enum class Kind { None, Failed, Disconnected, Overloaded, Service, Deadline, NotFound, Closed };

  Error() = default;

  static Error failed(std::string text) { return Error(Kind::Failed, std::move(text)); }
  static Error disconnected(std::string text) { return Error(Kind::Disconnected, std::move(text)); }
  static Error overloaded(std::string text) { return Error(Kind::Overloaded, std::move(text)); }
  static Error service(std::string text) { return Error(Kind::Service, std::move(text)); }
  static Error deadline(std::string text) { return Error(Kind::Deadline, std::move(text)); }
  static Error notFound(std::string text) { return Error(Kind::NotFound, std::move(text)); }
  static Error closed(std::string text) { return Error(Kind::Closed, std::move(text)); }

  // True when this is an error.
  explicit operator bool() const { return kind_ != Kind::None; }
  bool ok() const { return kind_ == Kind::None; }
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_ = Kind::None;
  std::string text_;
};

}  // namespace base

// The transport's code names this as rpc:: from before it moved to base.
namespace rpc {
using namespace ::base;  // NOLINT(google-build-using-namespace)
}  // namespace rpc
