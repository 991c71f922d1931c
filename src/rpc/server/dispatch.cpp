// The service side of RpcServer: registration and the call step.
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>

#include "base/bearer_token.h"
#include "base/console.h"
#include "base/escape_text.h"
#include "base/exception_text.h"
#include "metrics/limits.h"
#include "rpc/codec/payload_codec.h"
#include "rpc/protocol/deadline.h"
#include "rpc/server/rpc_server.h"
#include "rpc/server/server_figures.h"
#include "rpc/server/stack_trace.h"

namespace rpc {

namespace {

// Bounds the function names put in the error text the caller gets; kLoggedStackLimit bounds the
// stack written to the error log.
constexpr size_t kMethodStackLimit = 4096;
constexpr size_t kLoggedStackLimit = 16384;

std::string withPrefix(std::string_view prefix, std::string_view text) {
  std::string s(prefix);
  s += text;
  return s;
}

using base::exceptionText;

}  // namespace

// Judges the part after the last dot, so "pkg.Args" passes, while "pkg.args" and "Args." (nothing
// left) do not. The cast is needed because isupper is undefined for negative char values.
bool isExportedName(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) name.remove_prefix(dot + 1);
  return !name.empty() && std::isupper(static_cast<unsigned char>(name[0]));
}

// Gives for example &{A:1 B:[2 3]}; a null list prints as [], like an empty one. Strings are
// copied in raw, so a caller that logs the result has to escape it.
std::string printRecord(const RecordRef& record) {
  std::string out = "&{";
  bool first = true;
  for (const FieldInfo& field : record.info->fields) {
    if (!first) out += ' ';
    first = false;
    out += field.name;
    out += ':';
    switch (field.kind) {
      case FieldKind::Int:
        out += std::to_string(field.asInt(record.ptr));
        break;
      case FieldKind::String:
        out += field.asString(record.ptr);
        break;
      case FieldKind::IntList: {
        out += '[';
        const IntList& list = field.asList(record.ptr);
        if (list) {
          for (size_t i = 0; i < list->size(); ++i) {
            if (i > 0) out += ' ';
            out += std::to_string((*list)[i]);
          }
        }
        out += ']';
        break;
      }
    }
  }
  out += '}';
  return out;
}

// Plugins are asked in the order they were added. registerService and runCall walk plugins_
// without a lock, so add plugins before registrations or calls can run on other threads.
void RpcServer::addPlugin(std::shared_ptr<ServerPlugin> plugin) {
  plugins_.push_back(std::move(plugin));
}

// Publishes the service first and tells the plugins afterwards: an error from a plugin is
// returned, but the service stays registered and callable.
Error RpcServer::registerService(std::string_view name, const Service& receiver,
                                 std::string_view metadata) {
  {
    std::lock_guard lock(registerMutex_);
    if (name.empty()) {
      std::string text = withPrefix(kRegisterPrefix, "no service name for type ");
      text += receiver.typeName();
      console::errorf("%s", text);
      return Error::failed(std::move(text));
    }
    auto entry = std::make_shared<ServiceEntry>();
    entry->name = std::string(name);
    entry->receiver = receiver.receiver();
    for (const MethodEntry& m : receiver.methods()) {
      if (!isExportedName(m.name)) {
        console::debugf("%smethod %s of %s is not exported, skipped", kRegisterPrefix, m.name,
                        receiver.typeName());
        continue;
      }
      if (!isExportedName(m.argType->typeName) || !isExportedName(m.replyType->typeName)) {
        console::infof("%smethod %s of %s has a record type that is not exported, skipped",
                       kRegisterPrefix, m.name, receiver.typeName());
        continue;
      }
      // When two methods share a name, the later one in the receiver's list wins.
      entry->methods.insert_or_assign(m.name, m);
    }
    if (entry->methods.empty()) {
      std::string text = withPrefix(kRegisterPrefix, "type ");
      text += name;
      text += " has no exported methods of suitable type";
      console::errorf("%s", text);
      return Error::failed(std::move(text));
    }
    std::vector<std::string> methodNames;
    for (const auto& [methodName, method] : entry->methods) methodNames.push_back(methodName);
    // Done before the new table is published, so the names are declared before findMethod can
    // return these methods.
    figures().declareMethods(name, methodNames);
    // Readers look services up without a lock: each registration publishes
    // a new table, and every table stays until the server ends, so a method
    // found once stays valid for the server's life.
    auto table = tables_.empty() ? std::make_unique<ServiceTable>()
                                 : std::make_unique<ServiceTable>(*tables_.back());
    // A name registered again gets the new entry in this table only. Older tables keep the entry
    // they had, so MethodEntry pointers taken from them stay valid.
    table->insert_or_assign(std::string(name), std::move(entry));
    tables_.push_back(std::move(table));
    // Pairs with the acquire loads of the readers: whoever sees the new pointer also sees the
    // finished table. Nothing may change the table after this store.
    services_.store(tables_.back().get(), std::memory_order_release);
  }

  // registerMutex_ is released by now, so a plugin may register another service from its callback.
  // Every plugin is told even when an earlier one failed; errors "a" and "b" are returned as "[a
  // b]".
  std::string joined;
  for (const auto& plugin : plugins_) {
    Error e = plugin->serviceRegistered(name, receiver, metadata);
    if (!e) continue;
    if (!joined.empty()) joined += ' ';
    joined += e.text();
  }
  if (joined.empty()) return {};
  return Error::failed("[" + joined + "]");
}

std::vector<std::string> RpcServer::serviceNames() const {
  std::vector<std::string> names;
  const ServiceTable* table = services_.load(std::memory_order_acquire);
  if (!table) return names;
  names.reserve(table->size());
  for (const auto& [name, entry] : *table) names.push_back(name);
  return names;
}

// A null result does not say which of the two names was missing; dispatchUncounted looks them up
// again to word its error.
const MethodEntry* RpcServer::findMethod(std::string_view service, std::string_view method) const {
  const ServiceTable* table = services_.load(std::memory_order_acquire);
  if (!table) return nullptr;
  auto s = table->find(service);
  if (s == table->end()) return nullptr;
  auto m = s->second->methods.find(method);
  return m == s->second->methods.end() ? nullptr : &m->second;
}

// Builds an error reply without running a method or touching the call figures. The error is moved
// into the result first, and the reply's text is then taken from there.
CallResult RpcServer::refusedCall(const protocol::RpcMessage& request, Error error) {
  CallResult refused{protocol::makeReply(request), std::move(error)};
  setErrorReply(refused.reply, refused.error);
  return refused;
}

// Other metadata entries of the reply are kept; only the error text is overwritten. The status set
// here is what later tells mergeReplyMetadata to guard that text.
void RpcServer::setErrorReply(protocol::RpcMessage& reply, const Error& error) {
  reply.setStatus(protocol::MessageStatus::Error);
  if (!reply.metadata()) reply.metadata().emplace();
  (*reply.metadata())[std::string(protocol::kErrorKey)] = error.text();
}

namespace {

// What the call step needs inside the scope of the method's records.
struct CallState {
  // The pointers are borrowed from dispatchUncounted and its caller, so a CallState must not
  // outlive the withRecords call it is passed to.
  RpcServer* server;
  const std::vector<std::shared_ptr<ServerPlugin>>* plugins;
  const MethodEntry* method;
  const PayloadCodec* codec;
  CallContext* ctx;
  const protocol::RpcMessage* request;
  protocol::RpcMessage* reply;
  Error error;
};

// The payload is set only after the whole record was encoded, so a failed encoding never leaves a
// partial payload in the message.
Error encodeReply(const PayloadCodec& codec, RecordRef reply, protocol::RpcMessage& message) {
  std::string payload;
  Error e = codec.encode(Payload::record(reply), payload);
  if (!e) message.setPayload(std::move(payload));
  return e;
}

// Run by withRecords, which supplies both records. The steps are decode, plugins, method, encode;
// a failure before the method ends the call with s.error set and no payload encoded.
void runCall(void* raw, RecordRef argument, RecordRef reply) {
  CallState& s = *static_cast<CallState*>(raw);
  if (Error e = s.codec->decode(s.request->payload(), Payload::record(argument))) {
    s.error = std::move(e);
    return;
  }
  for (const auto& plugin : *s.plugins) {
    // The first plugin to return an error stops the call: neither the later plugins nor the method
    // run.
    if (Error e =
            plugin->callStarting(*s.ctx, s.request->servicePath(), s.request->method(), argument)) {
      s.error = std::move(e);
      return;
    }
  }

  Error methodError;
  // An exception becomes an ordinary method error here, so it does not unwind through withRecords
  // into the thread serving the call.
  try {
    methodError = s.method->invoke(*s.ctx, argument.ptr, reply.ptr);
  } catch (...) {
    // The caller learns the function names only; the error log gets the
    // frames with their addresses, and what the caller sent escaped.
    const std::string what = exceptionText(std::current_exception());
    const std::string argv = printRecord(argument);
    console::errorf("[service internal error]: %v, method: %s, argv: %+v, stack: %s",
                    base::escapeControl(what), s.method->name, base::escapeControl(argv),
                    currentStack(kLoggedStackLimit));
    methodError = Error::failed(
        console::formatGo("[service internal error]: %v, method: %s, argv: %+v, stack: %s", what,
                          s.method->name, argv, currentFunctionNames(kMethodStackLimit)));
  }

  if (methodError) {
    // A failed method's reply record is still encoded, even for a oneway call, so the error
    // travels with whatever the method filled in. If encoding fails too, its error replaces the
    // method's.
    Error encodeError = encodeReply(*s.codec, reply, *s.reply);
    s.error = encodeError ? std::move(encodeError) : std::move(methodError);
    return;
  }
  // A oneway call that succeeded skips the encoding, so an encoding error cannot fail it.
  if (!s.request->isOneway()) s.error = encodeReply(*s.codec, reply, *s.reply);
}

// A base-10 signed 64-bit integer with an optional sign and nothing else.
std::optional<int64_t> parseMillis(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  // The sign is taken off by hand because from_chars accepts no plus sign, and no minus sign for
  // an unsigned type.
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // The end check refuses trailing text such as "12ms"; ec covers text without digits and values
  // beyond 64 bits.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  // The negative range reaches one further: -9223372036854775808 is accepted, the same digits
  // without the minus are not.
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  // Negating while still unsigned avoids signed overflow: for a magnitude of 2^63, 0 - magnitude
  // is 2^63 again, and the cast makes it INT64_MIN.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// The method's entries fill only what the server left without a value (or
// with an empty one), so the server's own entries reach the caller as it set
// them; an error reply's text is the server's even when it is empty.
void mergeReplyMetadata(protocol::Metadata& fromMethod, protocol::RpcMessage& reply) {
  if (fromMethod.empty()) return;
  if (!reply.metadata()) {
    // A reply that went through setErrorReply has metadata and does not get here, so the error
    // text needs no guard on this path.
    reply.metadata() = std::move(fromMethod);
    return;
  }
  const bool failed = reply.status() == protocol::MessageStatus::Error;
  for (auto& [key, value] : fromMethod) {
    if (failed && key == protocol::kErrorKey) continue;
    // Indexing creates an empty entry for a missing key, so missing and empty are handled alike: a
    // server value "2" stays, while "" or none takes the method's "1".
    std::string& slot = (*reply.metadata())[key];
    if (slot.empty()) slot = std::move(value);
  }
}

}  // namespace

std::optional<CallContext::Clock::time_point> RpcServer::deadlineOf(
    const protocol::RpcMessage& request) {
  // Text that parseMillis refuses means no deadline, not a failed call. The time counts from now,
  // not from when the request was read.
  auto millis = parseMillis(request.metadataValue(protocol::kServerTimeoutKey));
  if (!millis) return std::nullopt;
  return protocol::deadlineAfter(CallContext::Clock::now(), std::chrono::milliseconds(*millis));
}

// Wraps dispatchCall with the context it needs. The method's metadata is merged last, once the
// reply's status and the server's own entries are settled.
CallResult RpcServer::serveCall(std::shared_ptr<const ConnectionInfo> connection, int64_t readTime,
                                protocol::RpcMessage& request, const MethodEntry* method) {
  CallContext ctx;
  ctx.connection = std::move(connection);
  ctx.readTime = readTime;
  ctx.deadline = deadlineOf(request);
  // Must come after deadlineOf, which still reads the request's metadata. From here on the
  // entries, the call token among them, are found in ctx only.
  if (request.metadata()) ctx.requestMetadata = std::move(*request.metadata());
  CallResult result = dispatchCall(ctx, request, method);
  mergeReplyMetadata(ctx.replyMetadata, result.reply);
  return result;
}

namespace {

// One refused call: counted, and logged without what it carried. A flood
// of them writes one line a second, with the number left unwritten.
void reportRefused(const ServerFigures& figures, RefusalLog& log, const CallContext& ctx,
                   const protocol::RpcMessage& request, metrics::Door door) {
  // Counted before the log limit is applied, so the figures include refusals that get no line of
  // their own.
  figures.callRefused(door);
  std::atomic<int64_t>& lastLine = log.lastLine;
  std::atomic<uint64_t>& unwritten = log.unwritten;
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = lastLine.load(std::memory_order_relaxed);
  // A zero lastLine means no line was written yet, so the first refusal is logged at once.
  if (last != 0 && now - last < 1'000'000'000) {
    unwritten.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Of several threads that read the same old time, one wins the exchange and writes the line; the
  // others add themselves to the unwritten count.
  if (!lastLine.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    unwritten.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Only the presence of a token entry is noted; its value stays out of the log.
  const bool carried = ctx.requestMetadata.contains(std::string(protocol::kAuthKey));
  // The exchange takes the count and resets it in one step, so no refusal is lost or reported
  // twice: after 50 silent ones the next line says 50 more.
  console::errorf(
      "%scall refused: %s token, %s door, from %s, service %q, method %q (%d more "
      "refused since the last line)",
      kTransportPrefix, carried ? "wrong" : "no", metrics::kDoorNames[size_t(door)],
      ctx.connection ? ctx.connection->remoteAddress : std::string(), request.servicePath(),
      request.method(), unwritten.exchange(0, std::memory_order_relaxed));
}

// Looks in ctx rather than in the request, whose metadata serveCall has already moved out.
bool carriesCallToken(const CallContext& ctx, std::string_view token) {
  auto it = ctx.requestMetadata.find(std::string(protocol::kAuthKey));
  return it != ctx.requestMetadata.end() && base::carriesToken(it->second, token);
}

}  // namespace

// Expects ctx.requestMetadata to be filled. The token is checked before anything else, so a
// refused caller cannot learn which services or methods exist.
CallResult RpcServer::dispatchCall(CallContext& ctx, const protocol::RpcMessage& request,
                                   const MethodEntry* method) {
  const metrics::Door door = ctx.connection ? ctx.connection->door : metrics::Door::Binary;
  // One result, filled in place and returned by name on every path: a reply
  // moved from one CallResult to another costs a move of each of its
  // strings, per call.
  CallResult result{protocol::makeReply(request), {}};
  // An empty callToken_ turns the check off. A refused call returns before callStarted, so it
  // shows up as refused and not as a started or finished call.
  if (!callToken_.empty() && !carriesCallToken(ctx, callToken_)) {
    reportRefused(figures(), refusalLog_, ctx, request, door);
    result.error = Error::failed(std::string(kUnauthorizedText));
    setErrorReply(result.reply, result.error);
    return result;
  }
  const ServerFigures::Clock::time_point started = figures().callStarted();
  dispatchUncounted(ctx, request, method, result);
  // Success means an empty result.error, so unknown names, a missing codec and encoding failures
  // count as failed calls, just like a method's own error.
  figures().callDone(door, request.servicePath(), request.method(), !result.error, started);
  return result;
}

void RpcServer::dispatchUncounted(CallContext& ctx, const protocol::RpcMessage& request,
                                  const MethodEntry* method, CallResult& result) {
  auto fail = [&result](Error e) {
    // The reply copies the text before the error is moved into the result; the other way round it
    // would read a moved-from error.
    setErrorReply(result.reply, e);
    result.error = std::move(e);
  };

  if (!method) {
    // One load serves both lookups, so service and method are judged against the same table even
    // while a registration publishes another.
    const ServiceTable* table = services_.load(std::memory_order_acquire);
    // The default iterator is a placeholder for a null table; the test below checks the table
    // first and so never compares it.
    auto service = table ? table->find(request.servicePath()) : ServiceTable::const_iterator{};
    if (!table || service == table->end()) {
      return fail(Error::failed(withPrefix(
          kTransportPrefix, "can't find service " + std::string(request.servicePath()))));
    }
    auto found = service->second->methods.find(request.method());
    if (found == service->second->methods.end()) {
      return fail(Error::failed(
          withPrefix(kTransportPrefix, "can't find method " + std::string(request.method()))));
    }
    method = &found->second;
  }
  int code = static_cast<int>(request.serializeType());
  // The codec follows the request's serialize type and serves both the argument and the reply. An
  // unknown type fails before any record is made.
  const PayloadCodec* codec = CodecTable::find(code);
  if (!codec) return fail(Error::failed(console::formatGo("can not find codec for %d", code)));

  CallState state{this, &plugins_, method, codec, &ctx, &request, &result.reply, {}};
  method->withRecords(&runCall, &state);
  // Only the status, the error text and result.error are set here, so a payload that runCall
  // encoded for a failed method stays in the reply.
  if (state.error) fail(std::move(state.error));
}

}  // namespace rpc
