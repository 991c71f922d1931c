// Encoding and parsing of the SayHello request frame and its reply frame.
#include <benchmark/benchmark.h>

#include <string>

#include "rpc/protocol/frame_parser.h"
#include "rpc/protocol/frame_writer.h"

using namespace rpc::protocol;

namespace {

RpcMessage request() {
  RpcMessage m;
  m.setServicePath("notification");
  m.setMethod("SayHello");
  m.setSeq(1);
  m.setSerializeType(SerializeType::MsgPack);
  m.setPayload("\x80");
  return m;
}

RpcMessage reply() {
  // The reply is derived from the request, then given its own payload.
  RpcMessage r = makeReply(request());
  r.setPayload("\x81\xa7RetCode\x01");  // {"RetCode": 1} in MessagePack
  return r;
}

// Returns an owning copy, because the frame buffer the bytes are viewed in ends with this
// function.
std::string encoded(const RpcMessage& m) {
  FrameBuffer f;
  (void)encodeFrame(m, f);
  return std::string(f.view());
}

// Times the framing alone: the caller has built the message already, and each pass starts from an
// empty buffer.
void encode(benchmark::State& state, const RpcMessage& m) {
  for (auto _ : state) {
    FrameBuffer f;
    benchmark::DoNotOptimize(encodeFrame(m, f));
    benchmark::DoNotOptimize(f.data());
  }
}

void parse(benchmark::State& state, const std::string& bytes) {
  // One parser serves every pass, so each feed has to leave it ready for the start of another
  // frame; the input is one whole frame.
  FrameParser parser;
  for (auto _ : state) {
    RpcMessage m;
    auto r = parser.feed(bytes, m);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(m.payload().data());
  }
  // Total bytes are passes times frame length, so 1000 passes over a 60-byte frame count as 60000.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_EncodeRequest(benchmark::State& state) {
  encode(state, request());
}
void BM_ParseRequest(benchmark::State& state) {
  parse(state, encoded(request()));
}
void BM_EncodeReply(benchmark::State& state) {
  encode(state, reply());
}
void BM_ParseReply(benchmark::State& state) {
  parse(state, encoded(reply()));
}
void BM_MakeReply(benchmark::State& state) {
  // Built before the loop, so that only deriving the reply from it is timed.
  RpcMessage req = request();
  for (auto _ : state) {
    RpcMessage r = makeReply(req);
    benchmark::DoNotOptimize(r.header().data());
  }
}

}  // namespace

BENCHMARK(BM_EncodeRequest);
BENCHMARK(BM_ParseRequest);
BENCHMARK(BM_MakeReply);
BENCHMARK(BM_EncodeReply);
BENCHMARK(BM_ParseReply);
BENCHMARK_MAIN();
