#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "rpc/protocol/byte_stream.h"
#include "rpc/protocol/frame_writer.h"

namespace rpc::protocol {
namespace {

// Threads encode and read back frames at once, so that the recycled frame
// buffers, gzip streams and scratch buffers are handed between threads; every
// frame must come back with its own content.
TEST(FrameThreads, RecycledBuffersAndStreamsAreNeverShared) {
  constexpr int kThreads = 4, kFrames = 300;
  std::vector<std::thread> threads;
  std::vector<int> bad(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < kFrames; ++i) {
        RpcMessage m;
        m.setServicePath("svc" + std::to_string(t));
        m.setMethod("M");
        m.setSeq(static_cast<uint64_t>(t) << 32 | static_cast<uint64_t>(i));
        // Sizes across all buffer classes; every other frame gzip-compressed.
        std::string payload(static_cast<size_t>(i * 37 % 6000), static_cast<char>('a' + t));
        payload += std::to_string(i);
        m.setPayload(payload);
        if (i % 2 == 0) m.setCompressType(CompressType::Gzip);

        FrameBuffer frame;
        if (encodeFrame(m, frame)) {
          ++bad[t];
          continue;
        }
        MemoryReader in{std::string(frame.view())};
        frame = FrameBuffer();  // back to the stock before reading
        base::Result<RpcMessage> back = readFrame(in);
        if (!back || back->payload() != payload || back->seq() != m.seq() ||
            back->servicePath() != m.servicePath()) {
          ++bad[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace rpc::protocol
