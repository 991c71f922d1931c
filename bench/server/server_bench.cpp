// The server's per-request work without the network: read a SayHello
// request frame, decode its argument, encode the reply record and frame.
#include <benchmark/benchmark.h>

#include "rpc/codec/payload_codec.h"
#include "rpc/protocol/frame_parser.h"
#include "rpc/protocol/frame_writer.h"
#include "rpc/server/rpc_server.h"
#include "servers/micros/notification/handler/rpc_methods.h"

namespace {

using notification::proto::Request;
using notification::proto::Response;

// Works from the inside out: the argument record is encoded first, its bytes become the message
// payload, and the message is then framed. The serialize type set on the message has to match the
// codec used for the payload.
std::string sayHelloFrame() {
  rpc::protocol::RpcMessage m;
  m.setSerializeType(rpc::protocol::SerializeType::MsgPack);
  m.setSeq(1);
  m.setServicePath("notification");
  m.setMethod("SayHello");
  Request arg{"gate", 0};
  std::string payload;
  rpc::CodecTable::find(rpc::CodecTable::kMsgPack)->encode(rpc::Payload::of(arg), payload);
  m.setPayload(std::move(payload));
  rpc::protocol::FrameBuffer frame;
  rpc::protocol::encodeFrame(m, frame);
  return std::string(frame.view());
}

void BM_FrameToReplyFrame(benchmark::State& state) {
  // The input frame and the codec look-up are prepared once, outside the timing. Parser, messages,
  // records and buffers are made anew in each pass, so their construction counts.
  const std::string input = sayHelloFrame();
  const rpc::PayloadCodec* codec = rpc::CodecTable::find(rpc::CodecTable::kMsgPack);
  for (auto _ : state) {
    rpc::protocol::FrameParser parser;
    rpc::protocol::RpcMessage request;
    parser.feed(input, request);
    Request arg;
    codec->decode(request.payload(), rpc::Payload::of(arg));
    Response reply;
    // With the name "gate" from the input frame this gives "Hello from notification:gate"; the
    // record's other field keeps its default.
    reply.Data = "Hello from notification:" + arg.Name;
    rpc::protocol::RpcMessage out = rpc::protocol::makeReply(request);
    std::string payload;
    codec->encode(rpc::Payload::of(reply), payload);
    out.setPayload(std::move(payload));
    rpc::protocol::FrameBuffer frame;
    rpc::protocol::encodeFrame(out, frame);
    benchmark::DoNotOptimize(frame.data());
  }
}
BENCHMARK(BM_FrameToReplyFrame);

// The same through the server's dispatch: service and method lookup, the
// registered method and its record types.
void BM_FrameThroughDispatch(benchmark::State& state) {
  const std::string input = sayHelloFrame();
  rpc::ServerOptions options;
  options.ioThreads = 1;
  // The loop hands requests straight to dispatchCall on the benchmark's own thread, so no
  // connection is involved.
  rpc::RpcServer server(options);
  notification::handler::Notification service(notification::handler::newManager());
  // Has to come before the loop, since dispatch finds the service and method by the names
  // registered here.
  notification::handler::registerNotificationService(server, service);
  for (auto _ : state) {
    rpc::protocol::FrameParser parser;
    rpc::protocol::RpcMessage request;
    parser.feed(input, request);
    rpc::CallContext ctx;
    // Stands in for the decode, greeting and encode steps written out in the benchmark above; the
    // reply it returns is still a message and has to be framed.
    rpc::CallResult result = server.dispatchCall(ctx, request);
    rpc::protocol::FrameBuffer frame;
    rpc::protocol::encodeFrame(result.reply, frame);
    benchmark::DoNotOptimize(frame.data());
  }
}
BENCHMARK(BM_FrameThroughDispatch);

}  // namespace

BENCHMARK_MAIN();
