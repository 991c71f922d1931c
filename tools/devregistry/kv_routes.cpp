// /v1/kv/<key>: reads (single, recurse, keys, raw; blocking), writes and
// deletes.
#include <string_view>

#include "router.h"

namespace devreg {

using nlohmann::ordered_json;
using namespace route_util;

namespace {

// Uses the standard alphabet with '=' padding. The loop takes whole groups of three bytes and the
// tail handles one or two left over: "Ma" (0x4D 0x61) gives indexes 19, 22 and 4, hence "TWE=".
std::string base64(std::string_view in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // Each byte passes through uint8_t because char may be signed; a byte above 0x7F would
    // otherwise sign-extend and spoil its neighbours' bits.
    const uint32_t n = (static_cast<uint8_t>(in[i]) << 16) |
                       (static_cast<uint8_t>(in[i + 1]) << 8) | static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i < in.size()) {
    uint32_t n = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint8_t>(in[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

ordered_json entryJson(const KvEntry& e) {
  ordered_json j;
  j["LockIndex"] = e.lockIndex;
  j["Key"] = e.key;
  j["Flags"] = e.flags;
  // An empty value is written as null, not as "".
  j["Value"] = e.value.empty() ? ordered_json(nullptr) : ordered_json(base64(e.value));
  if (!e.session.empty()) j["Session"] = e.session;
  j["CreateIndex"] = e.createIndex;
  j["ModifyIndex"] = e.modifyIndex;
  return j;
}

// A read's answer: 200 with the body, or 404 with no body at all.
ReadResult readResult(std::optional<Reply> found, uint64_t index) {
  ReadResult r;
  r.found = found.has_value();
  r.reply = found ? std::move(*found) : Reply::empty(404);
  r.index = index;
  // A 404 carries the index too, so a client can go on to block on a key that does not exist yet.
  setReadMeta(r.reply, index);
  return r;
}

}  // namespace

// Checks the request, picks one of three evaluators (key names, subtree, single key) and hands it
// to runRead. The evaluator may run after this call has returned, so it captures copies of the key
// and flags, not ctx, which refers to the request.
Cancel Router::kvGet(const RouteContext& ctx, Respond respond) {
  auto opts = readOptions(ctx);
  if (!opts.ok()) {
    respond(errorReply(opts.error()));
    return {};
  }
  const std::string key = ctx.rest;
  const bool keys = ctx.query.has("keys");
  // When both flags are given, keys wins.
  const bool recurse = !keys && ctx.query.has("recurse");
  if (!keys && !recurse && key.empty()) {
    respond(errorReply({400, "Missing key name"}));
    return {};
  }
  if (auto e = enterpriseOnly(ctx)) {
    respond(errorReply(*e));
    return {};
  }
  const bool pretty = ctx.pretty;
  std::function<ReadResult()> evaluate;
  if (keys) {
    std::string sep = ctx.query.get("separator");
    if (sep.empty()) sep = ctx.query.get("seperator");
    evaluate = [this, key, sep, pretty] {
      KvRead read = store_.list(key);
      ordered_json out = ordered_json::array();
      std::string last;
      for (const auto& e : read.entries) {
        std::string k = e.key;
        if (!sep.empty()) {
          // The search starts after the prefix, so separators inside it do not count: with prefix
          // "a/" and separator "/", "a/b/c" is cut to "a/b/".
          if (size_t pos = k.find(sep, key.size()); pos != std::string::npos) {
            k.resize(pos + sep.size());
          }
        }
        // Comparing with the previous name is enough to drop duplicates, because the store lists
        // keys in sorted order and names cut to the same text are neighbours.
        if (out.empty() || k != last) out.push_back(k);
        last = std::move(k);
      }
      // Listing an empty store from the root gives 200 with [], while a non-empty prefix without
      // keys gives 404.
      if (out.empty() && !key.empty()) return readResult(std::nullopt, read.index);
      return readResult(jsonReply(out, pretty), read.index);
    };
  } else if (recurse) {
    evaluate = [this, key, pretty] {
      KvRead read = store_.list(key);
      if (read.entries.empty()) return readResult(std::nullopt, read.index);
      ordered_json out = ordered_json::array();
      for (const auto& e : read.entries) out.push_back(entryJson(e));
      return readResult(jsonReply(out, pretty), read.index);
    };
  } else {
    const bool raw = ctx.query.has("raw");
    evaluate = [this, key, pretty, raw] {
      KvRead read = store_.get(key);
      if (read.entries.empty()) return readResult(std::nullopt, read.index);
      const KvEntry& e = read.entries.front();
      if (!raw)
        return readResult(jsonReply(ordered_json::array({entryJson(e)}), pretty), read.index);
      Reply r = Reply::empty(200);
      r.body = e.value;
      r.set("Content-Type", "text/plain");
      // The value goes out byte for byte, so these headers tell a browser not to guess another
      // type and to sandbox the content.
      r.set("X-Content-Type-Options", "nosniff");
      r.set("Content-Security-Policy", "sandbox");
      return readResult(std::move(r), read.index);
    };
  }
  return runRead(WatchScope{WatchTopic::Kv, key}, opts.value(), !keys && !recurse,
                 std::move(evaluate), std::move(respond));
}

// A write refused by cas or by a lock is not an error: the store's false goes out as 200 with the
// body "false". Error statuses are for bad parameters, an oversized value or an error from the
// store.
Reply Router::kvPut(const RouteContext& ctx) {
  if (auto e = foreignDatacenter(ctx)) return errorReply(*e);
  if (auto e = enterpriseOnly(ctx)) return errorReply(*e);
  if (ctx.rest.empty()) return errorReply({400, "Missing key name"});
  const Query& q = ctx.query;
  if (int(q.has("cas")) + int(q.has("acquire")) + int(q.has("release")) > 1) {
    return errorReply({400, "Conflicting flags: " + q.encode() + "\n"});
  }
  KvWrite w;
  w.key = ctx.rest;
  if (q.has("flags")) {
    auto flags = parseUint(q.get("flags"));
    if (!flags.ok()) return errorReply(flags.error());
    w.flags = flags.value();
  }
  if (q.has("cas")) {
    auto cas = parseUint(q.get("cas"));
    if (!cas.ok()) return errorReply(cas.error());
    w.op = KvOp::Cas;
    w.cas = cas.value();
  } else if (q.has("acquire") || q.has("release")) {
    w.op = q.has("acquire") ? KvOp::Acquire : KvOp::Release;
    w.session = q.get(q.has("acquire") ? "acquire" : "release");
    if (w.session.empty()) return errorReply({500, "missing session"});
  }
  // The declared length takes precedence over the bytes at hand. A size of exactly 524288 passes;
  // 524289 gives 413.
  const uint64_t size = ctx.req.contentLength.value_or(ctx.req.body.size());
  if (size > kMaxValueSize) {
    return errorReply({413, "Request body(" + std::to_string(size) +
                                " bytes) too large, max size: " + std::to_string(kMaxValueSize) +
                                " bytes. See "
                                "https://developer.hashicorp.com/docs/agent/"
                                "config/config-files#kv_max_value_size."});
  }
  w.value = ctx.req.body;
  auto result = store_.put(w);
  if (!result.ok()) return errorReply(result.error());
  return Reply::json(result.value() ? "true" : "false");
}

Reply Router::kvDelete(const RouteContext& ctx) {
  if (auto e = foreignDatacenter(ctx)) return errorReply(*e);
  if (auto e = enterpriseOnly(ctx)) return errorReply(*e);
  const Query& q = ctx.query;
  if (q.has("recurse") && q.has("cas")) {
    return errorReply({400, "Conflicting flags: " + q.encode() + "\n"});
  }
  // This branch comes before the empty-key check, so a recursive delete with no key is accepted
  // and clears every key.
  if (q.has("recurse")) {
    store_.removeTree(ctx.rest);
    return Reply::json("true");
  }
  if (ctx.rest.empty()) return errorReply({400, "Missing key name"});
  std::optional<uint64_t> cas;
  if (q.has("cas")) {
    auto v = parseUint(q.get("cas"));
    if (!v.ok()) return errorReply(v.error());
    cas = v.value();
  }
  // A missing key also answers true, with or without cas; false means that the cas condition
  // failed.
  return Reply::json(store_.remove(ctx.rest, cas) ? "true" : "false");
}

}  // namespace devreg
