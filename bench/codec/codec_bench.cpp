// Encode and decode costs of the records the service exchanges most, through
// the codec table as the server and clients use it.
#include <benchmark/benchmark.h>

#include <string>

#include "rpc/codec/payload_codec.h"
#include "servers/micros/notification/proto/records.h"
#include "servers/micros/userservices/proto/records.h"

namespace {

using notification::proto::Request;
using notification::proto::Response;
using UserRequest = userservices::proto::Request;

// Only the specializations below have bodies, so a benchmark for another record type needs its own
// specialization before the program will build.
template <class R>
R sample();
template <>
Request sample() {
  return {"gate", 1001};
}
template <>
Response sample() {
  return {"Hello from notification:gate", 1};
}
template <>
UserRequest sample() {
  UserRequest u;
  u.UserId = 7;
  return u;
}

template <class R>
void BM_Encode(benchmark::State& state) {
  // The pointer is dereferenced at once, so each Arg registered below must be a code the table
  // holds.
  const rpc::PayloadCodec& codec = *rpc::CodecTable::find(static_cast<int>(state.range(0)));
  const R r = sample<R>();
  for (auto _ : state) {
    // A new string for each pass keeps the growth of the output buffer inside the measured cost.
    std::string out;
    if (codec.encode(rpc::Payload::of(r), out)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out);
  }
}

template <class R>
void BM_Decode(benchmark::State& state) {
  const rpc::PayloadCodec& codec = *rpc::CodecTable::find(static_cast<int>(state.range(0)));
  std::string bytes;
  R in = sample<R>();
  // Encoded once before the loop, with the same codec that reads it back, so that only decoding is
  // timed.
  codec.encode(rpc::Payload::of(in), bytes);
  for (auto _ : state) {
    // Declared inside the loop so that no pass decodes over the values left by the one before.
    R r;
    if (codec.decode(bytes, rpc::Payload::of(r))) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
}

// Argument: serialization code (3 MessagePack, 1 JSON).
BENCHMARK_TEMPLATE(BM_Encode, Request)->Arg(3)->Arg(1);
BENCHMARK_TEMPLATE(BM_Decode, Request)->Arg(3)->Arg(1);
BENCHMARK_TEMPLATE(BM_Encode, Response)->Arg(3)->Arg(1);
BENCHMARK_TEMPLATE(BM_Decode, Response)->Arg(3)->Arg(1);
BENCHMARK_TEMPLATE(BM_Encode, UserRequest)->Arg(3)->Arg(1);
BENCHMARK_TEMPLATE(BM_Decode, UserRequest)->Arg(3)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
