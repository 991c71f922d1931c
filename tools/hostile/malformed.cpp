#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <vector>

#include "frames.h"
#include "modes.h"

namespace hostile {
namespace {

// Answered: any reply, normal or error (the argument may or may not decode).
enum class Expect { Closed, ErrorReply, Answered, Echo };

struct Case {
  std::string name;
  std::string bytes;
  Expect expect;
  std::string errorText;  // ErrorReply: a part of the error text
  bool endAfter = false;  // close our side after the bytes instead of sending a good call
  int maxRounds = 1 << 30;
};

std::string gzipOf(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

FrameLayout hello() {
  return FrameLayout{};
}

std::vector<Case> cases() {
  std::vector<Case> list;
  auto add = [&list](std::string name, const FrameLayout& s, Expect e, std::string text = {}) {
    list.push_back({std::move(name), buildFrame(s), e, std::move(text)});
  };
  FrameLayout s = hello();
  s.magic = 0x09;
  add("bad magic", s, Expect::Closed);
  s = hello();
  s.total = 8;
  list.push_back({"total length below 16", buildFrame(s).substr(0, 24), Expect::Closed, {}});
  list.push_back({"total length 0", framePrefix(0), Expect::Closed, {}});
  s = hello();
  s.pathLength = 1000;
  add("path length past the end", s, Expect::Closed);
  s = hello();
  s.pathLength = 0xFFFFFFFFu;
  add("path length 4 GiB", s, Expect::Closed);
  s = hello();
  s.methodLength = 500;
  add("method length past the end", s, Expect::Closed);
  s = hello();
  s.metadata = metadataEntry("k", "v");
  s.metadataLength = 4000;
  add("metadata length past the end", s, Expect::Closed);
  s = hello();
  s.metadata = metadataEntry("key", "").substr(0, 7);  // the key, then no value length
  add("metadata key without value", s, Expect::Closed);
  s = hello();
  s.metadata.clear();
  putU32(s.metadata, 0xFFFFFFF0u);
  s.metadata += "abcd";
  add("metadata key length 4 GiB", s, Expect::Closed);
  s = hello();
  s.flags = 3 << 2;
  add("compression code 3", s, Expect::Closed);
  s = hello();
  s.flags = 7 << 2;
  add("compression code 7", s, Expect::Closed);
  s = hello();
  s.flags = 1 << 2;
  s.payload = "this is not gzip at all";
  add("garbage gzip", s, Expect::Closed);
  s = hello();
  s.flags = 1 << 2;
  s.payload = gzipOf(R"({"Name":"truncated gzip member"})");
  s.payload.resize(s.payload.size() / 2);
  add("truncated gzip", s, Expect::Closed);
  s = hello();
  s.flags = 1 << 2;
  s.payload = gzipBomb(256);
  list.push_back({"gzip inflating to 256 MiB", buildFrame(s), Expect::Closed, {}, false, 5});
  s = hello();
  std::string whole = buildFrame(s);
  list.push_back({"frame cut short, then end of stream",
                  whole.substr(0, whole.size() - 5),
                  Expect::Closed,
                  {},
                  true});
  s = hello();
  s.serialize = 0x90;
  add("serialization code 9", s, Expect::ErrorReply, "can not find codec for 9");
  s = hello();
  s.path = "nosuch";
  add("unknown service", s, Expect::ErrorReply, "can't find service nosuch");
  s = hello();
  s.method = "NoSuchMethod";
  add("unknown method", s, Expect::ErrorReply, "can't find method NoSuchMethod");
  s = hello();
  s.payload = R"({"Name":)";
  add("truncated JSON argument", s, Expect::ErrorReply);
  s = hello();
  s.payload = R"({"Name":12})";
  add("JSON argument of the wrong type", s, Expect::ErrorReply);
  s = hello();
  s.path = "notification";
  s.method = "AddNotification";
  s.payload = R"({"UserId":99999999999999999999999,"NotificationId":1,"Data":"x"})";
  add("JSON number past int64", s, Expect::ErrorReply, "overflows");
  s = hello();
  // Inside a member the argument does not have, so the reader has to skip it.
  s.payload = R"({"Other":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  add("JSON nested 100000 deep", s, Expect::ErrorReply);
  s = hello();
  s.serialize = kSerializeMsgpack;
  s.payload = "\xc1\xc1\xc1";
  add("MessagePack garbage", s, Expect::ErrorReply);
  s = hello();
  s.serialize = kSerializeMsgpack;
  s.payload = "\x81\xa5Other" + std::string(100000, '\x91') + "\x80";
  add("MessagePack nested 100000 deep", s, Expect::Answered);
  s = hello();
  s.flags = 0x40;
  s.path = "nothing-here";
  add("heartbeat to no service", s, Expect::Echo);
  return list;
}

// What one connection did with the case: empty when as expected, else what
// happened instead.
std::string tryCase(const MalformedOptions& o, const Case& c, std::string& sample) {
  int fd = dial(o.address, 2000);
  if (fd < 0) return "dial failed";
  bool sent = sendAll(fd, c.bytes);
  if (c.endAfter) {
    ::shutdown(fd, SHUT_WR);
  } else if (sent && c.expect == Expect::Closed) {
    // A good call behind the bad bytes must not be answered either.
    sendAll(fd, sayHelloFrame(2, "after"));
  }
  ReadResult r = readOneFrame(fd, o.timeoutMs);
  ::close(fd);
  if (!sent && c.expect == Expect::Closed) return {};  // closed while we were still sending
  const auto& m = r.message;
  switch (c.expect) {
    case Expect::Closed:
      if (r.outcome == Outcome::Closed) return {};
      if (r.outcome == Outcome::Reply)
        return fmt::format("reply seq={} error={}", m.seq(),
                           m.metadataValue(rpc::protocol::kErrorKey));
      return outcomeName(r.outcome);
    case Expect::ErrorReply: {
      if (r.outcome != Outcome::Reply) return outcomeName(r.outcome);
      std::string text(m.metadataValue(rpc::protocol::kErrorKey));
      sample = text;
      if (m.status() != rpc::protocol::MessageStatus::Error) return "normal reply";
      if (text.find(c.errorText) == std::string::npos) return "error text " + text;
      return {};
    }
    case Expect::Answered:
      if (r.outcome != Outcome::Reply) return outcomeName(r.outcome);
      sample = m.status() == rpc::protocol::MessageStatus::Error
                   ? "error: " + std::string(m.metadataValue(rpc::protocol::kErrorKey))
                   : "normal reply";
      return {};
    case Expect::Echo:
      if (r.outcome != Outcome::Reply) return outcomeName(r.outcome);
      sample = fmt::format("flags 0x{:02X}", static_cast<unsigned>(m.header()[2]));
      if (!m.isHeartbeat() || m.messageType() != rpc::protocol::MessageType::Reply)
        return "not a heartbeat reply";
      return {};
  }
  return "?";
}

}  // namespace

int runMalformed(const MalformedOptions& o) {
  bool allGood = true;
  for (const Case& c : cases()) {
    if (c.name.find(o.only) == std::string::npos) continue;
    int rounds = std::min(o.rounds, c.maxRounds), good = 0;
    std::string sample, lastWrong;
    for (int i = 0; i < rounds; ++i) {
      std::string wrong = tryCase(o, c, sample);
      if (wrong.empty()) {
        ++good;
      } else {
        lastWrong = wrong;
      }
    }
    bool pass = good == rounds;
    allGood = allGood && pass;
    const char* expected = c.expect == Expect::Closed       ? "closed"
                           : c.expect == Expect::ErrorReply ? "error reply"
                           : c.expect == Expect::Answered   ? "a reply"
                                                            : "heartbeat echo";
    std::string line = fmt::format("malformed {}: {} expected {}, as expected {}/{}",
                                   pass ? "PASS" : "FAIL", c.name, expected, good, rounds);
    if (!sample.empty()) line += " [" + sample.substr(0, 120) + "]";
    if (!pass) line += " last other outcome: " + lastWrong;
    printLine(line);
  }
  return allGood ? 0 : 1;
}

}  // namespace hostile
