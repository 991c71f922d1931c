/*
 * Checks the bytes that encodeFrame produces, the bit layout of the message header, the replies
 * that makeReply derives from a request, and the reuse of frame buffers. Most frame checks start
 * from sayHello(), change one property and compare the output of encode() with bytes written out
 * by hand or built by frame_bytes.h. The gzip case instead goes through readFrame and compares
 * what comes back.
 */
#include "rpc/protocol/frame_writer.h"

#include <gtest/gtest.h>

#include <string>

#include "frame_bytes.h"
#include "rpc/protocol/byte_stream.h"
#include "rpc/protocol/message.h"

namespace rpc::protocol {
namespace {

using testing::frame;

std::string encode(const RpcMessage& m) {
  FrameBuffer out;
  Error e = encodeFrame(m, out);
  EXPECT_FALSE(e) << e.text();
  // Copies the bytes out, because the view points into `out`, whose storage is given up when this
  // function returns.
  return std::string(out.view());
}

// The same request that testing::sayHelloRequest() spells out in bytes, so both directions are
// held to one example.
RpcMessage sayHello() {
  RpcMessage m;
  m.setServicePath("notification");
  m.setMethod("SayHello");
  m.setSeq(1);
  m.setSerializeType(SerializeType::MsgPack);
  m.setPayload("\x80");
  return m;
}

TEST(EncodeFrame, SayHelloRequestIsByteExact) {
  // The lengths are passed explicitly because a zero byte would end a plain C string. The total
  // 0x25 is 37: 4 + 12 for the path, 4 + 8 for the method, 4 for empty metadata and 4 + 1 for the
  // payload.
  const std::string want =
      std::string("\x08\x00\x00\x30", 4) + std::string("\x00\x00\x00\x00\x00\x00\x00\x01", 8) +
      std::string("\x00\x00\x00\x25", 4) + std::string("\x00\x00\x00\x0C", 4) + "notification" +
      std::string("\x00\x00\x00\x08", 4) + "SayHello" + std::string("\x00\x00\x00\x00", 4) +
      std::string("\x00\x00\x00\x01", 4) + "\x80";
  ASSERT_EQ(want.size(), 53u);
  EXPECT_EQ(encode(sayHello()), want);
}

TEST(EncodeFrame, ServerTimeoutMetadataBlockIs27Bytes) {
  RpcMessage m = sayHello();
  m.metadata() = Metadata{{std::string(kServerTimeoutKey), "1500"}};
  // The key has 15 bytes and the value 4, each behind a 4-byte length: 4 + 15 + 4 + 4 = 27.
  std::string block = std::string("\x00\x00\x00\x0F", 4) + "__ServerTimeout" +
                      std::string("\x00\x00\x00\x04", 4) + "1500";
  ASSERT_EQ(block.size(), 27u);
  EXPECT_EQ(encode(m), frame(0x00, 0x30, 1, "notification", "SayHello", block, "\x80"));
}

// The difference is lost on the wire: a reader reports length zero as absent metadata.
TEST(EncodeFrame, EmptyAndAbsentMetadataBothWriteLengthZero) {
  RpcMessage absent = sayHello();
  RpcMessage empty = sayHello();
  empty.metadata() = Metadata{};
  EXPECT_EQ(encode(absent), encode(empty));
}

TEST(EncodeFrame, UnknownCompressionSendsPayloadAsItIsWithCodeCleared) {
  // The code sits in bits 2 to 4 of the flag byte. Code 2 would add 0x08 to the 0x21 of one-way
  // and error, giving 0x29; the frame must carry 0x21.
  for (uint8_t code : {2, 5, 7}) {
    RpcMessage m = sayHello();
    m.setOneway(true);
    m.setStatus(MessageStatus::Error);
    m.setCompressType(static_cast<CompressType>(code));
    // One-way and status kept, compression bits clear, payload untouched.
    EXPECT_EQ(encode(m), frame(0x21, 0x30, 1, "notification", "SayHello", "", "\x80")) << int(code);
    // The message's own header says what went out.
    FrameBuffer out;
    // encode() passes its message as const; here the message is passed as mutable, and its header
    // is checked afterwards.
    ASSERT_FALSE(encodeFrame(m, out));
    EXPECT_EQ(m.header()[2], 0x21) << int(code);
  }
  // A gzip code that was applied stays in the header.
  RpcMessage gz = sayHello();
  gz.setCompressType(CompressType::Gzip);
  FrameBuffer out;
  ASSERT_FALSE(encodeFrame(gz, out));
  EXPECT_EQ(gz.compressType(), CompressType::Gzip);
}

TEST(EncodeFrame, GzipPayloadRoundTrips) {
  RpcMessage m = sayHello();
  std::string payload(5000, 'z');
  // Changing every seventh byte keeps the payload from being one repeated letter while leaving it
  // easy to compress.
  for (size_t i = 0; i < payload.size(); i += 7) payload[i] = static_cast<char>('a' + i % 26);
  m.setPayload(payload);
  m.setCompressType(CompressType::Gzip);
  std::string bytes = encode(m);
  EXPECT_EQ(static_cast<uint8_t>(bytes[2]), 0x04);
  EXPECT_LT(bytes.size(), payload.size());

  MemoryReader in(bytes);
  base::Result<RpcMessage> read = readFrame(in);
  ASSERT_TRUE(read.ok()) << read.error().text();
  // The header keeps the gzip code after reading, although the payload has already been inflated.
  EXPECT_EQ(read->compressType(), CompressType::Gzip);
  EXPECT_EQ(read->payload(), payload);
}

TEST(MessageHeader, FlagBytesOfTypicalFrames) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, as the lambdas capture nothing.
    void (*set)(RpcMessage&);
    uint8_t byte2;
  } cases[] = {
      {"request", [](RpcMessage&) {}, 0x00},
      {"compressed", [](RpcMessage& m) { m.setCompressType(CompressType::Gzip); }, 0x04},
      {"one-way", [](RpcMessage& m) { m.setOneway(true); }, 0x20},
      {"heartbeat", [](RpcMessage& m) { m.setHeartbeat(true); }, 0x40},
      {"reply", [](RpcMessage& m) { m.setMessageType(MessageType::Reply); }, 0x80},
      {"error reply",
       [](RpcMessage& m) {
         m.setMessageType(MessageType::Reply);
         m.setStatus(MessageStatus::Error);
       },
       0x81},
      {"heartbeat reply",
       [](RpcMessage& m) {
         m.setHeartbeat(true);
         m.setMessageType(MessageType::Reply);
       },
       0xC0},
  };
  for (const Case& c : cases) {
    RpcMessage m;
    m.setSerializeType(SerializeType::MsgPack);
    c.set(m);
    EXPECT_EQ(m.header()[2], c.byte2) << c.name;
    EXPECT_EQ(m.header()[3], 0x30) << c.name;
  }
}

TEST(MessageHeader, SettersReplaceOnlyTheirOwnBits) {
  RpcMessage m;
  EXPECT_EQ(m.header()[0], kMagicNumber);
  // Starting with every bit set shows what each setter clears: 0xFF without the compression bits
  // 0x1C is 0xE3, and without the two status bits it is 0xE0.
  m.header()[2] = 0xFF;
  m.header()[3] = 0xFF;
  m.setCompressType(CompressType::None);
  EXPECT_EQ(m.header()[2], 0xE3);
  m.setStatus(MessageStatus::Normal);
  EXPECT_EQ(m.header()[2], 0xE0);
  m.setMessageType(MessageType::Request);  // clears the bit, not just sets it
  m.setHeartbeat(false);
  m.setOneway(false);
  EXPECT_EQ(m.header()[2], 0x00);
  m.setSerializeType(SerializeType::JSON);
  EXPECT_EQ(m.header()[3], 0x1F);  // the unused low half stays
  EXPECT_EQ(m.serializeType(), SerializeType::JSON);
  // A code without a known compressor is still stored and read back unchanged.
  m.setCompressType(static_cast<CompressType>(6));
  EXPECT_EQ(static_cast<int>(m.compressType()), 6);
  m.setVersion(3);
  EXPECT_EQ(m.version(), 3);
}

TEST(MakeReply, CopiesHeaderClearsCompressionAndSetsReplyBit) {
  RpcMessage req = sayHello();
  req.header()[2] = 0x24;  // one-way, gzip
  req.header()[3] = 0x3A;  // low half unused but repeated
  req.setVersion(7);
  req.setSeq(0xFFFFFFFFFFFFFFFFull);
  req.metadata() = Metadata{{"k", "v"}};
  RpcMessage reply = makeReply(req);
  // 0x24 loses the gzip bit 0x04 and gains the reply bit 0x80, which leaves 0xA0 with one-way
  // kept.
  EXPECT_EQ(reply.header()[2], 0xA0);
  EXPECT_EQ(reply.header()[3], 0x3A);
  EXPECT_EQ(reply.version(), 7);
  EXPECT_EQ(reply.seq(), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&reply.header()[4]), 8),
            std::string(8, '\xFF'));
  EXPECT_EQ(reply.servicePath(), "notification");
  EXPECT_EQ(reply.method(), "SayHello");
  EXPECT_FALSE(reply.metadata().has_value());
  EXPECT_TRUE(reply.payload().empty());
}

TEST(MakeReply, OutlivesARequestThatWasRead) {
  MemoryReader in(testing::sayHelloRequest());
  RpcMessage reply;
  {
    base::Result<RpcMessage> req = readFrame(in);
    ASSERT_TRUE(req.ok()) << req.error().text();
    // The request is destroyed at the end of this block, so the reply must itself keep the bytes
    // behind its path and method alive.
    reply = makeReply(*req);
  }
  EXPECT_EQ(reply.servicePath(), "notification");
  EXPECT_EQ(reply.method(), "SayHello");
}

// Sizes round up to a class of 512, 1024, 2048 or 4096 bytes. Anything larger gets its exact size
// and is not kept after use.
TEST(FrameBuffers, SmallFramesReuseSizeClassesLargeOnesGetTheirOwn) {
  struct Case {
    size_t size, capacity;
  } cases[] = {{1, 512}, {512, 512}, {513, 1024}, {2048, 2048}, {4096, 4096}, {4097, 4097}};
  for (const Case& c : cases) {
    const char* first;
    size_t keptWhileOut;
    {
      FrameBuffer b(c.size);
      EXPECT_EQ(b.capacity(), c.capacity);
      first = b.data();
      // Counted while `b` is out, so that its return must raise the number by exactly one.
      keptWhileOut = keptFrameBuffers(c.capacity);
    }
    if (c.capacity <= 4096) {
      EXPECT_EQ(keptFrameBuffers(c.capacity), keptWhileOut + 1) << c.size;
      FrameBuffer again(c.size);
      // Only the address is compared; the old buffer is not read through `first`.
      EXPECT_EQ(again.data(), first) << "the kept buffer is handed out again";
    } else {
      EXPECT_EQ(keptFrameBuffers(c.capacity), 0u);
    }
  }
}

}  // namespace
}  // namespace rpc::protocol
