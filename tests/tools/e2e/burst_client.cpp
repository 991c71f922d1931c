// Test client for the stop check: sends bursts of requests, each burst on a
// connection of its own and all of them before it says so, then collects
// the replies.
//
//   burst_client HOST:PORT COUNT:METHOD:JSON...
//
// Lines: "sent N" once every request is written, then "reply METHOD JSON"
// per reply (an error reply: "error METHOD TEXT"), then "answered A of N".
// Exit status 0 when every request got a reply that is no error, 1
// otherwise, 2 on a usage error. Replies are waited for at most 60 s.
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "rpc/codec/msgpack_json.h"
#include "rpc/protocol/frame_buffer.h"
#include "rpc/protocol/frame_parser.h"
#include "rpc/protocol/frame_writer.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// One burst and its connection: how many requests to send, with which method and argument, and
// which are still unanswered. An entry leaves pending when its reply arrives, so an empty map
// means this connection is done.
struct Burst {
  int count = 0;
  std::string method;
  std::string argJson;
  std::unique_ptr<tcp::socket> socket;
  std::map<uint64_t, std::string> pending;  // seq -> method
};

// Flushes after every line because stdout is block-buffered when it goes to a pipe, and a script
// waiting for "sent N" would otherwise not see it in time.
void line(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

// Splits at the first two colons only, so the JSON keeps its own: 3:Send:{"a":1} gives count 3,
// method Send and argument {"a":1}. The JSON is not checked here; frameOf() finds out when it
// converts it.
bool parseBurst(const std::string& text, Burst& out) {
  size_t a = text.find(':');
  size_t b = a == std::string::npos ? a : text.find(':', a + 1);
  if (b == std::string::npos) return false;
  try {
    // stoi throws on text that is no number or does not fit an int; both make the burst invalid.
    // Zero and negative counts parse, and the last line turns them down.
    out.count = std::stoi(text.substr(0, a));
  } catch (...) {
    return false;
  }
  out.method = text.substr(a + 1, b - a - 1);
  out.argJson = text.substr(b + 1);
  return out.count > 0 && !out.method.empty();
}

// Builds the wire bytes of one request. An empty string means failure, either JSON that does not
// convert to MessagePack or a frame that cannot be encoded, and main() stops on it.
std::string frameOf(uint64_t seq, const Burst& burst) {
  rpc::protocol::RpcMessage m;
  m.setSerializeType(rpc::protocol::SerializeType::MsgPack);
  m.setSeq(seq);
  m.setServicePath("notification");
  m.setMethod(burst.method);
  base::Result<std::string> payload = rpc::msgpack::fromJson(burst.argJson);
  if (!payload) return {};
  m.setPayload(std::move(*payload));
  rpc::protocol::FrameBuffer frame;
  // encodeFrame() returns an error value, so a true result means it failed.
  if (rpc::protocol::encodeFrame(m, frame)) return {};
  return std::string(frame.view());
}

// Gives the text to print and sets ok. An error reply yields the message from its metadata; a
// payload that does not convert to JSON also clears ok, with empty text.
std::string replyText(const rpc::protocol::RpcMessage& reply, bool& ok) {
  ok = reply.status() != rpc::protocol::MessageStatus::Error;
  if (!ok) return std::string(reply.metadataValue(rpc::protocol::kErrorKey));
  base::Result<std::string> json = rpc::msgpack::toJson(reply.payload());
  if (!json) ok = false;
  return json.valueOr("");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: burst_client HOST:PORT COUNT:METHOD:JSON...\n");
    return 2;
  }
  std::string address = argv[1];
  // The last colon parts host from port, so a host that has colons itself stays whole.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return 2;
  asio::io_context io;  // outlives the bursts' sockets
  std::vector<Burst> bursts(static_cast<size_t>(argc - 2));
  for (int i = 2; i < argc; ++i) {
    // Every burst is parsed before the first connection is made, so a bad argument ends the run
    // with nothing sent.
    if (!parseBurst(argv[i], bursts[static_cast<size_t>(i - 2)])) {
      std::fprintf(stderr, "burst_client: bad burst %s\n", argv[i]);
      return 2;
    }
  }

  tcp::resolver resolver(io);
  boost::system::error_code ec;
  auto endpoints = resolver.resolve(address.substr(0, colon), address.substr(colon + 1), ec);
  if (ec) {
    std::fprintf(stderr, "burst_client: resolve: %s\n", ec.message().c_str());
    return 1;
  }
  int total = 0;
  // Sequence numbers run on across the bursts: counts of 3 and 2 use 1 to 3 on the first
  // connection and 4 to 5 on the second.
  uint64_t seq = 1;
  for (Burst& burst : bursts) {
    burst.socket = std::make_unique<tcp::socket>(io);
    asio::connect(*burst.socket, endpoints, ec);
    if (ec) {
      std::fprintf(stderr, "burst_client: connect: %s\n", ec.message().c_str());
      return 1;
    }
    timeval limit{60, 0};
    ::setsockopt(burst.socket->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The frames of a burst are gathered first and go out in one write, so the requests arrive
    // close together.
    std::string bytes;
    for (int i = 0; i < burst.count; ++i, ++seq) {
      std::string frame = frameOf(seq, burst);
      if (frame.empty()) {
        std::fprintf(stderr, "burst_client: cannot encode %s\n", burst.argJson.c_str());
        return 2;
      }
      bytes += frame;
      burst.pending[seq] = burst.method;
    }
    asio::write(*burst.socket, asio::buffer(bytes), ec);
    if (ec) {
      std::fprintf(stderr, "burst_client: write: %s\n", ec.message().c_str());
      return 1;
    }
    total += burst.count;
  }
  line("sent " + std::to_string(total));

  int answered = 0;
  bool allOk = true;
  for (Burst& burst : bursts) {
    // One parser per connection, kept across reads, because a read may end in the middle of a
    // frame.
    rpc::protocol::FrameParser parser;
    std::array<char, 16384> buffer;
    while (!burst.pending.empty()) {
      size_t n = burst.socket->read_some(asio::buffer(buffer), ec);
      if (ec) break;
      std::string_view input(buffer.data(), n);
      while (!input.empty()) {
        rpc::protocol::RpcMessage reply;
        auto r = parser.feed(input, reply);
        input.remove_prefix(r.consumed);
        if (r.status == rpc::protocol::FrameParser::Status::Failed) {
          input = {};
          // Setting ec carries the failure out of the inner loop, so the outer one stops reading
          // this connection too.
          ec = asio::error::invalid_argument;
          break;
        }
        // No whole message yet: go back and read more bytes.
        if (r.status != rpc::protocol::FrameParser::Status::Message) break;
        auto it = burst.pending.find(reply.seq());
        // A sequence number not pending here, such as a second reply to the same request, is
        // neither printed nor counted.
        if (it == burst.pending.end()) continue;
        bool ok = false;
        std::string text = replyText(reply, ok);
        line((ok ? "reply " : "error ") + it->second + " " + text);
        allOk = allOk && ok;
        ++answered;
        burst.pending.erase(it);
      }
      if (ec) break;
    }
    // Requests left over mean the connection ended early. The next burst is still read, so one
    // broken connection does not hide the others' replies.
    if (!burst.pending.empty()) {
      line("connection for " + burst.method + " ended: " + (ec ? ec.message() : "closed"));
    }
  }
  line("answered " + std::to_string(answered) + " of " + std::to_string(total));
  return allOk && answered == total ? 0 : 1;
}
