// The bound on payloads inflated at once: however many compressed payloads
// arrive together, no more than the gate's slots inflate at the same time;
// the others are refused without being inflated, or wait in turn.
#include "rpc/server/inflate_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "metrics/registry.h"
#include "rpc/protocol/frame_parser.h"
#include "rpc/protocol/gzip.h"

namespace {

using metrics::Limit;
using metrics::Site;
using rpc::InflateGate;
using rpc::protocol::RpcMessage;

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
  // The payload is already gzip, so the frame is encoded without asking for compression and the
  // gzip flag is set by hand; asking for it would compress twice.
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
  // Gzip members may simply be joined. Eight of them inflate to 8 MiB, while the last trailer
  // still declares 1 MiB, exactly the cap used below, so a check of the declared size passes.
  const std::string member = gzipped(std::string(1 << 20, '\0'));
  std::string out;
  for (int i = 0; i < members; ++i) out += member;
  return out;
}

TEST(InflateGateTest, ManyBombsAtOnceNeverInflateMoreThanTheSlotsAndHonestPayloadsGetThrough) {
  constexpr size_t kSlots = 2;
  constexpr size_t kCap = 1 << 20;
  constexpr int kBombs = 12;
  InflateGate gate(kSlots);
  const std::string honest = std::string(3000, 'h') + "honest";
  const std::string bombBytes = bomb(8);

  std::vector<RpcMessage> requests;
  for (int i = 0; i < kBombs; ++i) requests.push_back(deflatedRequest(bombBytes));
  requests.push_back(deflatedRequest(gzipped(honest)));
  // Every payload is offered at the same moment and again after each
  // refusal, until it has been through a slot.
  std::vector<InflateGate::Outcome> outcomes(requests.size());
  // Threads spin on this flag so that they reach the gate together rather than in the order they
  // were started.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < requests.size(); ++i) {
    // The index is captured by value; each thread touches only its own request and outcome, and
    // neither vector changes size while they run, so no lock is needed.
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      do {
        // A refusal leaves the request compressed, so the same message can be offered again. An
        // error means it got a slot and failed there, which ends the loop.
        outcomes[i] = gate.inflate(requests[i], kCap, Site::Binary);
        if (outcomes[i].refusal) std::this_thread::yield();
      } while (outcomes[i].refusal);
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();

  const InflateGate::Figures f = gate.figures();
  // An upper bound only, since scheduling may never make two inflations overlap.
  EXPECT_LE(f.peakInflating, kSlots);
  EXPECT_EQ(f.inflating, 0u);
  // 13 grants for 12 bombs and one honest payload: each passes a slot once, and refused tries
  // don't count.
  EXPECT_EQ(f.granted, requests.size());
  for (int i = 0; i < kBombs; ++i) {
    // Too large a payload is reported in error, not in refusal, so the bombs are not retried.
    EXPECT_EQ(outcomes[i].error.kind(), base::Error::Kind::Overloaded) << outcomes[i].error.text();
  }
  EXPECT_FALSE(outcomes[kBombs].error) << outcomes[kBombs].error.text();
  EXPECT_EQ(requests[kBombs].payload(), honest);
}

TEST(InflateGateTest, PayloadFindingEverySlotTakenIsRefusedAtOnceUninflated) {
  metrics::Registry registry;
  const rpc::ServerFigures figures(registry);
  InflateGate gate(1, figures);
  const std::string plain = "plain payload";
  // The slot is taken for as long as this object holds it, which leaves none for the calls below.
  InflateGate::Slot held = gate.acquire();
  ASSERT_TRUE(held);
  EXPECT_FALSE(gate.acquire());

  RpcMessage request = deflatedRequest(gzipped(plain));
  request.setSeq(41);
  InflateGate::Outcome refused = gate.inflate(request, 1 << 20, Site::Binary);
  ASSERT_TRUE(refused.refusal);
  EXPECT_FALSE(refused.error);
  EXPECT_EQ(refused.refusal->seq(), 41u);
  EXPECT_EQ(refused.refusal->status(), rpc::protocol::MessageStatus::Error);
  EXPECT_EQ(refused.refusal->metadataValue(rpc::protocol::kErrorKey),
            "rpc: server overloaded: 1 compressed payloads are being inflated, the limit; try "
            "again later");
  EXPECT_TRUE(request.payloadDeflated());
  // Two refusals: the bare acquire() above and this inflate(). Only the latter names a site, and
  // the limit figure for Binary shows one.
  EXPECT_EQ(gate.figures().refused, 2u);
  EXPECT_EQ(figures.limitHits(Site::Binary, Limit::Inflating), 1u);

  // A payload that is not compressed never needs a slot.
  RpcMessage uncompressed;
  uncompressed.setPayload(plain);
  EXPECT_FALSE(gate.inflate(uncompressed, 1 << 20, Site::Binary).refusal);

  // Assigning an empty slot gives the held one back; the request refused earlier then inflates, as
  // the refusal left it intact.
  held = {};
  InflateGate::Outcome after = gate.inflate(request, 1 << 20, Site::Binary);
  EXPECT_FALSE(after.refusal);
  EXPECT_FALSE(after.error) << after.error.text();
  EXPECT_EQ(request.payload(), plain);
}

TEST(InflateGateTest, FreedSlotGoesToTheFirstWaiterInTurnAndACancelledWaiterIsSkipped) {
  InflateGate gate(1);
  InflateGate::Slot held = gate.acquire();
  ASSERT_TRUE(held);
  std::vector<int> order;
  // The optional tells a waiter never called from one handed a slot. Index 0 is unused, so indexes
  // match the waiters' numbers.
  std::optional<InflateGate::Slot> got[4];
  uint64_t tickets[4] = {};
  for (int i = 1; i <= 3; ++i) {
    auto waiter = [&, i](InflateGate::Slot slot) {
      order.push_back(i);
      got[i] = std::move(slot);
    };
    // An empty result means the waiter was queued; its ticket is what cancel() takes.
    EXPECT_FALSE(gate.acquireOrWait(waiter, tickets[i], Site::Binary));
  }
  EXPECT_EQ(gate.figures().waiting, 3u);
  EXPECT_TRUE(gate.cancel(tickets[2]));
  // A ticket cancels once; the second try finds nothing waiting.
  EXPECT_FALSE(gate.cancel(tickets[2]));
  // Nobody overtakes the queue.
  EXPECT_FALSE(gate.acquire());

  // Releasing the slot calls the first waiter before the assignment returns, on this thread, so
  // order can be checked right away.
  held = {};
  EXPECT_EQ(order, std::vector<int>{1});
  EXPECT_TRUE(*got[1]);
  // Still 1: the slot passed straight from the holder to waiter 1.
  EXPECT_EQ(gate.figures().inflating, 1u);
  // Dropping waiter 1's slot hands it to 3, since 2 was cancelled.
  got[1].reset();
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  // Waiter 3 has been served, so its ticket no longer cancels anything.
  EXPECT_FALSE(gate.cancel(tickets[3]));
  got[3].reset();
  const InflateGate::Figures f = gate.figures();
  EXPECT_EQ(f.inflating, 0u);
  EXPECT_EQ(f.waiting, 0u);
  EXPECT_EQ(f.peakInflating, 1u);
  EXPECT_TRUE(gate.acquire());
}

}  // namespace
