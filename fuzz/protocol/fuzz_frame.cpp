// Feeds arbitrary bytes to the frame parser in two pieces (split where the
// first input byte says) and checks that every frame it accepts encodes back
// to a frame that parses to the same message, and that the split changes
// nothing.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "rpc/protocol/frame_parser.h"
#include "rpc/protocol/frame_writer.h"

using namespace rpc::protocol;

namespace {

struct Outcome {
  std::vector<RpcMessage> messages;
  base::Error error;
};

Outcome parse(std::string_view a, std::string_view b) {
  FrameParser parser;
  Outcome out;
  for (std::string_view piece : {a, b}) {
    while (!piece.empty()) {
      RpcMessage m;
      auto r = parser.feed(piece, m);
      piece.remove_prefix(r.consumed);
      if (r.status == FrameParser::Status::Message) out.messages.push_back(std::move(m));
      if (r.status == FrameParser::Status::Failed) {
        out.error = parser.error();
        return out;
      }
      if (r.status == FrameParser::Status::NeedMore && !piece.empty()) std::abort();
    }
  }
  out.error = parser.endOfStream();
  return out;
}

bool same(const RpcMessage& x, const RpcMessage& y) {
  return x.header() == y.header() && x.servicePath() == y.servicePath() &&
         x.method() == y.method() && x.metadata() == y.metadata() && x.payload() == y.payload();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t split = input.empty() ? 0 : data[0] % (input.size() + 1);

  Outcome whole = parse(input, {});
  Outcome halves = parse(input.substr(0, split), input.substr(split));
  if (whole.error != halves.error || whole.messages.size() != halves.messages.size()) std::abort();

  for (size_t i = 0; i < whole.messages.size(); ++i) {
    const RpcMessage& m = whole.messages[i];
    if (!same(m, halves.messages[i])) std::abort();
    FrameBuffer frame;
    if (encodeFrame(m, frame)) std::abort();
    Outcome again = parse(frame.view(), {});
    if (again.messages.size() != 1 || again.error.text() != "EOF") std::abort();
    if (!same(m, again.messages[0])) std::abort();
  }
  return 0;
}
