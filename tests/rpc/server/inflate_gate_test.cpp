// The bound on payloads inflated at once: however many compressed payloads
// arrive together, no more than the gate's slots inflate at the same time;
// the others wait their turn or, past the waiting bounds, are refused
// without being inflated.
#include "rpc/server/inflate_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "rpc/protocol/frame_parser.h"
#include "rpc/protocol/gzip.h"

namespace {

using metrics::Limit;
using metrics::Site;
using rpc::InflateGate;
using rpc::protocol::RpcMessage;
using namespace std::chrono_literals;

template <class Condition>
bool eventually(Condition done, std::chrono::seconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::string gzipped(const std::string& plain) {
  std::string out;
  EXPECT_TRUE(rpc::protocol::gzipCompress(plain, out));
  return out;
}

// A request as the binary door reads it: payload still compressed.
RpcMessage deflatedRequest(const std::string& compressed) {
  RpcMessage m;
  m.setServicePath("s");
  m.setMethod("m");
  m.setPayload(compressed);
  rpc::protocol::FrameBuffer frame;
  EXPECT_FALSE(rpc::protocol::encodeFrame(m, frame));
  std::string bytes(frame.view());
  bytes[2] = static_cast<char>(bytes[2] | 0x04);
  rpc::protocol::FrameParser parser(0, rpc::protocol::InflateWhen::Later);
  RpcMessage read;
  EXPECT_EQ(parser.feed(bytes, read).status, rpc::protocol::FrameParser::Status::Message);
  EXPECT_TRUE(read.payloadDeflated());
  return read;
}

// Members of 1 MiB of zeros each: every trailer declares 1 MiB, so only
// inflating finds the whole too large.
std::string bomb(int members) {
  const std::string member = gzipped(std::string(1 << 20, '\0'));
  std::string out;
  for (int i = 0; i < members; ++i) out += member;
  return out;
}

TEST(InflateGateTest, ManyBombsAtOnceNeverInflateMoreThanTheSlotsAndHonestPayloadsGetThrough) {
  constexpr size_t kSlots = 2;
  constexpr size_t kCap = 1 << 20;
  constexpr int kBombs = 12;
  InflateGate gate({.slots = kSlots, .maxWaiting = 64, .maxWait = 60s});
  const std::string honest = std::string(3000, 'h') + "honest";
  const std::string bombBytes = bomb(8);

  // Every slot taken first, so that all the payloads below queue up at once.
  std::vector<InflateGate::Slot> held;
  for (size_t i = 0; i < kSlots; ++i) held.push_back(gate.acquire());

  std::vector<InflateGate::Outcome> outcomes(kBombs + 1);
  std::vector<RpcMessage> requests;
  for (int i = 0; i < kBombs; ++i) requests.push_back(deflatedRequest(bombBytes));
  requests.push_back(deflatedRequest(gzipped(honest)));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < requests.size(); ++i) {
    threads.emplace_back([&, i] { outcomes[i] = gate.inflate(requests[i], kCap, Site::Binary); });
  }
  ASSERT_TRUE(eventually([&] { return gate.figures().peakWaiting == requests.size(); }));
  held.clear();
  for (std::thread& t : threads) t.join();

  const InflateGate::Figures f = gate.figures();
  EXPECT_LE(f.peakInflating, kSlots);
  EXPECT_EQ(f.inflating, 0u);
  EXPECT_EQ(f.refused, 0u);
  EXPECT_EQ(f.granted, kSlots + requests.size());
  for (int i = 0; i < kBombs; ++i) {
    EXPECT_FALSE(outcomes[i].refusal);
    EXPECT_EQ(outcomes[i].error.kind(), rpc::Error::Kind::Overloaded) << outcomes[i].error.text();
  }
  EXPECT_FALSE(outcomes[kBombs].error) << outcomes[kBombs].error.text();
  EXPECT_FALSE(outcomes[kBombs].refusal);
  EXPECT_EQ(requests[kBombs].payload(), honest);
}

TEST(InflateGateTest, PastTheWaitingBoundOrTheWaitThePayloadIsRefusedUninflated) {
  InflateGate gate({.slots = 1, .maxWaiting = 1, .maxWait = 50ms});
  const std::string plain = "plain payload";
  const uint64_t before = metrics::limitHits(Site::Binary, Limit::Inflating);
  InflateGate::Slot held = gate.acquire();
  ASSERT_TRUE(held);

  // The one waiting place taken: the next payload is refused at once.
  RpcMessage waits = deflatedRequest(gzipped(plain));
  InflateGate::Outcome waited;
  std::thread waiter([&] { waited = gate.inflate(waits, 1 << 20, Site::Binary); });
  ASSERT_TRUE(eventually([&] { return gate.figures().peakWaiting == 1; }));
  RpcMessage refusedAtOnce = deflatedRequest(gzipped(plain));
  InflateGate::Outcome atOnce = gate.inflate(refusedAtOnce, 1 << 20, Site::Binary);
  waiter.join();  // its wait runs out while the slot is still held

  for (auto* o : {&atOnce, &waited}) {
    ASSERT_TRUE(o->refusal);
    EXPECT_FALSE(o->error);
    EXPECT_EQ(o->refusal->status(), rpc::protocol::MessageStatus::Error);
    EXPECT_EQ(o->refusal->metadataValue(rpc::protocol::kErrorKey),
              "rpc: server overloaded: too many compressed payloads (1 inflated at once, 1 "
              "waiting); try again later");
  }
  EXPECT_TRUE(refusedAtOnce.payloadDeflated());
  EXPECT_TRUE(waits.payloadDeflated());
  EXPECT_EQ(gate.figures().refused, 2u);
  EXPECT_EQ(metrics::limitHits(Site::Binary, Limit::Inflating), before + 2);

  // A payload that is not compressed never needs a slot.
  RpcMessage uncompressed;
  uncompressed.setPayload(plain);
  EXPECT_FALSE(gate.inflate(uncompressed, 1 << 20, Site::Binary).refusal);

  held = {};
  InflateGate::Outcome after = gate.inflate(waits, 1 << 20, Site::Binary);
  EXPECT_FALSE(after.refusal);
  EXPECT_FALSE(after.error) << after.error.text();
  EXPECT_EQ(waits.payload(), plain);
}

}  // namespace
