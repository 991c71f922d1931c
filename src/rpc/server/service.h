// A service object as the server sees it: a receiver and its methods.
//
// The methods a service offers are declared once, next to registration:
//
//   rpc::Service svc(handler, "handler.Notification");
//   svc.method("SayHello", &Notification::SayHello, rpc::Blocking::Never)
//      .method("AddUser", &Notification::AddUser);
//   server.RegisterService("notification", svc, "");
//
// A method has the form Error M(CallContext&, const Arg&, Reply&); the
// argument and reply record types come from that signature. Registration
// keeps only the methods whose names start with an upper-case letter.
//
// A method says whether it may block. One that never does (it takes at most
// a short lock, and never waits for another process or a slow resource) is
// run in place on the I/O thread that read its frame: no hand-over, no
// wake-up. Every other method runs on the server's bounded worker pool, so
// that it never holds up the connections an I/O thread serves.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "rpc/server/call_context.h"

namespace rpc {

enum class Blocking : bool {
  Never,  // returns within microseconds: run on the reading thread
  May,    // may wait: run on a worker
};

struct MethodEntry {
  using RecordsBody = void (*)(void* state, RecordRef argument, RecordRef reply);

  std::string name;
  const RecordInfo* argType = nullptr;
  const RecordInfo* replyType = nullptr;
  Blocking blocking = Blocking::May;
  // Runs body with a zero-valued argument and reply record of the method's
  // types, which live until body returns.
  void (*withRecords)(RecordsBody body, void* state) = nullptr;
  // Calls the method on its receiver. May throw whatever the method throws.
  std::function<Error(CallContext&, const void* argument, void* reply)> invoke;
};

class Service {
 public:
  // typeName is the receiver's type as error texts name it.
  template <class T>
  Service(T& receiver, std::string typeName)
      : receiver_(&receiver), typeName_(std::move(typeName)) {}

  template <class T, Record A, Record R>
  Service& method(std::string name, Error (T::*fn)(CallContext&, const A&, R&),
                  Blocking blocking = Blocking::May) {
    T* self = static_cast<T*>(receiver_);
    MethodEntry m;
    m.name = std::move(name);
    m.argType = &recordInfo<A>();
    m.replyType = &recordInfo<R>();
    m.blocking = blocking;
    m.withRecords = &withFresh<A, R>;
    m.invoke = [self, fn](CallContext& ctx, const void* arg, void* reply) {
      return (self->*fn)(ctx, *static_cast<const A*>(arg), *static_cast<R*>(reply));
    };
    methods_.push_back(std::move(m));
    return *this;
  }

  void* receiver() const { return receiver_; }
  const std::string& typeName() const { return typeName_; }
  const std::vector<MethodEntry>& methods() const { return methods_; }

 private:
  template <class A, class R>
  static void withFresh(MethodEntry::RecordsBody body, void* state) {
    A argument{};
    R reply{};
    body(state, RecordRef::of(argument), RecordRef::of(reply));
  }

  void* receiver_;
  std::string typeName_;
  std::vector<MethodEntry> methods_;
};

// A registered service: what dispatch looks methods up in.
struct ServiceEntry {
  std::string name;
  void* receiver = nullptr;
  std::map<std::string, MethodEntry, std::less<>> methods;
};

// Go-style "%+v" of a record reached through a pointer: &{Name:gate UserId:0}.
std::string printRecord(const RecordRef& record);

// True when a method or record type name counts as public: its first letter
// (after any package prefix ending in '.') is upper case.
bool isExportedName(std::string_view name);

}  // namespace rpc
