/*
 * Checks how bytes become RpcMessage objects: whole frames first, then frames cut into pieces, and
 * last frames pulled from a ByteReader by readFrame. Many cases go through parseAll, which feeds a
 * FrameParser and finishes with endOfStream, so even a clean run carries an error, with the text
 * "EOF". Frames are laid out by the helpers in frame_bytes.h rather than by the encoder, so a
 * mistake shared by reading and writing could not cancel itself out. Tests of parser state, such
 * as buffer capacity, limits and recycling, call feed directly.
 */
#include "rpc/protocol/frame_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame_bytes.h"
#include "gzip_bytes.h"
#include "rpc/protocol/byte_stream.h"
#include "rpc/protocol/gzip.h"
#include "rpc/protocol/metadata.h"

namespace rpc::protocol {
namespace {

using testing::be32;
using testing::field;
using testing::frame;
using testing::frameWithBody;

// Feeds `bytes` in pieces of `step` bytes; returns the messages and the error.
struct Parsed {
  // Messages completed before the stream ended or failed, in order of arrival.
  std::vector<RpcMessage> messages;
  // "EOF" if the stream ended between frames, otherwise the parser's failure or "unexpected EOF".
  Error error;
};

// The outer loop cuts the input into pieces of at most `step` bytes; the inner loop feeds one
// piece until it is used up, since a piece can hold the end of one frame and the start of the
// next. `step` must be above zero, or the pieces would be empty and the outer loop would not end.
// A `limit` of 0 does not mean zero bytes: ordinary frames pass under it.
Parsed parseAll(std::string_view bytes, size_t step, uint32_t limit = 0) {
  FrameParser parser(limit);
  Parsed out;
  while (!bytes.empty()) {
    std::string_view piece = bytes.substr(0, step);
    bytes.remove_prefix(piece.size());
    while (!piece.empty()) {
      // A new message for each feed, so a frame split over several pieces comes out whole only if
      // the parser itself keeps the partial state between calls.
      RpcMessage m;
      FrameParser::Result r = parser.feed(piece, m);
      piece.remove_prefix(r.consumed);
      if (r.status == FrameParser::Status::Message) out.messages.push_back(std::move(m));
      if (r.status == FrameParser::Status::Failed) {
        // After a failure the parser's own error is the result; endOfStream is not asked, and the
        // rest of the input is dropped.
        out.error = parser.error();
        return out;
      }
      if (r.status == FrameParser::Status::NeedMore) {
        // Asking for more while bytes are left over would mean that part of the piece was ignored.
        EXPECT_TRUE(piece.empty());
      }
    }
  }
  out.error = parser.endOfStream();
  return out;
}

// One frame that must parse; fails the test otherwise.
RpcMessage parseOne(std::string_view bytes) {
  Parsed p = parseAll(bytes, bytes.size());
  EXPECT_EQ(p.error.text(), "EOF");
  EXPECT_EQ(p.messages.size(), 1u);
  // EXPECT does not stop the function, so an empty list must not be indexed; the caller then
  // compares against a default message.
  return p.messages.empty() ? RpcMessage() : p.messages[0];
}

TEST(ReadFrame, SayHelloRequestFields) {
  RpcMessage m = parseOne(testing::sayHelloRequest());
  EXPECT_EQ(m.messageType(), MessageType::Request);
  EXPECT_EQ(m.serializeType(), SerializeType::MsgPack);
  EXPECT_EQ(m.seq(), 1u);
  EXPECT_EQ(m.servicePath(), "notification");
  EXPECT_EQ(m.method(), "SayHello");
  EXPECT_FALSE(m.metadata().has_value());  // D = 0: absent, not an empty map
  EXPECT_EQ(m.payload(), "\x80");
}

// A sequence number with all 64 bits set shows up any truncation on the way from the header to
// seq().
TEST(ReadFrame, KeepsSequenceNumberMetadataAndVersion) {
  std::string meta = encodeMetadata({{"__ServerTimeout", "1500"}, {"x", "y"}});
  std::string bytes = frame(0x80, 0x30, 0xFFFFFFFFFFFFFFFFull, "s", "m", meta, "p");
  bytes[1] = 9;  // version is never checked
  RpcMessage m = parseOne(bytes);
  EXPECT_EQ(m.seq(), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(m.version(), 9);
  EXPECT_EQ(m.messageType(), MessageType::Reply);
  EXPECT_EQ(m.metadataValue(kServerTimeoutKey), "1500");
  EXPECT_EQ(m.metadata()->size(), 2u);
}

TEST(ReadFrame, PayloadLengthFieldIsIgnored) {
  // The payload is 3 bytes long, so none of these values is right, yet "abc" must come back: the
  // payload is whatever remains of the body after its length field.
  for (uint32_t announced : {0u, 2u, 999u}) {
    std::string body = field("s") + field("m") + field("") + be32(announced) + "abc";
    EXPECT_EQ(parseOne(frameWithBody(0, 0x30, 1, body)).payload(), "abc") << announced;
  }
}

TEST(ReadFrame, GzipPayloadsIncludingConcatenatedMembers) {
  RpcMessage one = parseOne(frame(0x04, 0x30, 1, "s", "m", "", testing::gzipped("hello")));
  EXPECT_EQ(one.payload(), "hello");
  RpcMessage two = parseOne(
      frame(0x04, 0x30, 1, "s", "m", "", testing::gzipped("hello ") + testing::gzipped("world")));
  EXPECT_EQ(two.payload(), "hello world");
  // Compressing nothing still yields a gzip member, which inflates to an empty payload. A
  // zero-length payload under the gzip flag is a failure instead, as the next test shows.
  RpcMessage empty = parseOne(frame(0x04, 0x30, 1, "s", "m", "", testing::gzipped("")));
  EXPECT_EQ(empty.payload(), "");
}

// Each malformed body breaks one rule by a small margin. The four length fields alone take 16
// bytes, so a total of 15 is too short. A path length of 14 is followed by 13 bytes, a method
// length of 9 by 8, and a metadata length of 5 by 4. In the last case the body has 17 bytes,
// enough for the minimum, but 2 remain where the payload length needs 4. Compressors 2 and 7 are
// the flag bytes 0x08 and 0x1C shifted right by two.
TEST(ReadFrame, Failures) {
  std::string good = testing::gzipped("hello");
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // expected text, or a prefix ending in '*'
  } cases[] = {
      {"HTTP request", "GET / HTTP/1.1\r\n\r\n", "wrong magic number: 71"},
      {"zero byte", std::string(20, '\0'), "wrong magic number: 0"},
      {"metadata ends after a key", frame(0, 0x30, 1, "s", "m", field("key"), "p"),
       std::string(kMetadataMissingText)},
      {"unknown compressor 2", frame(0x08, 0x30, 1, "s", "m", "", "p"), "unsupported compressor"},
      {"unknown compressor 7", frame(0x1C, 0x30, 1, "s", "m", "", "p"), "unsupported compressor"},
      {"gzip garbage", frame(0x04, 0x30, 1, "s", "m", "", "not gzip"), "gzip: *"},
      {"gzip cut short", frame(0x04, 0x30, 1, "s", "m", "", good.substr(0, good.size() - 3)),
       "gzip: unexpected EOF"},
      {"gzip empty", frame(0x04, 0x30, 1, "s", "m", "", ""), "gzip: unexpected EOF"},
      {"gzip then garbage", frame(0x04, 0x30, 1, "s", "m", "", good + "xx"), "gzip: *"},
      // Inner lengths that point past the body are refused, not half-parsed.
      {"total below 16", frameWithBody(0, 0x30, 1, std::string(15, '\0')),
       "malformed frame: total length 15 is below the minimum of 16"},
      {"path past body", frameWithBody(0, 0x30, 1, be32(14) + field("m") + field("") + be32(0)),
       "malformed frame: service path length 14 runs past*"},
      {"method past body", frameWithBody(0, 0x30, 1, field("s") + be32(9) + field("") + be32(0)),
       "malformed frame: method length 9 runs past*"},
      {"metadata past body", frameWithBody(0, 0x30, 1, field("s") + field("m") + be32(5) + be32(0)),
       "malformed frame: metadata length 5 runs past*"},
      {"huge path length", frameWithBody(0, 0x30, 1, be32(0xFFFFFFFF) + std::string(12, '\0')),
       "malformed frame: service path length 4294967295 runs past*"},
      {"payload length missing",
       frameWithBody(0, 0x30, 1, field("ab") + field("m") + field("") + std::string(2, 0)),
       "malformed frame: payload length missing"},
  };
  for (const Case& c : cases) {
    Parsed p = parseAll(c.bytes, c.bytes.size());
    EXPECT_TRUE(p.messages.empty()) << c.name;
    EXPECT_EQ(p.error.kind(), Error::Kind::Failed) << c.name;
    // The expected texts are all non-empty, which back() requires.
    if (c.error.back() == '*') {
      std::string prefix = c.error.substr(0, c.error.size() - 1);
      EXPECT_EQ(p.error.text().substr(0, prefix.size()), prefix)
          << c.name << ": " << p.error.text();
    } else {
      EXPECT_EQ(p.error.text(), c.error) << c.name;
    }
  }
}

// The first byte alone decides: 0x47 is 71, so one byte is consumed and "XYZ" is left. Failure is
// final, so a good frame fed afterwards consumes nothing and the first error stays.
TEST(FrameParser, WrongMagicConsumesOneByteAndStaysFailed) {
  FrameParser parser;
  RpcMessage m;
  FrameParser::Result r = parser.feed("\x47XYZ", m);
  EXPECT_EQ(r.status, FrameParser::Status::Failed);
  EXPECT_EQ(r.consumed, 1u);
  r = parser.feed(testing::sayHelloRequest(), m);
  EXPECT_EQ(r.status, FrameParser::Status::Failed);
  EXPECT_EQ(r.consumed, 0u);
  EXPECT_EQ(parser.error().text(), "wrong magic number: 71");
}

TEST(FrameParser, FramesSplitAtAnyBoundary) {
  std::string meta = encodeMetadata({{"k", "v"}});
  std::string stream = testing::sayHelloRequest() +
                       frame(0x81, 0x30, 2, "svc", "Call", meta, std::string(700, 'q')) +
                       frame(0x44, 0x30, 3, "", "", "", testing::gzipped("beat"));
  // The first frame is 53 bytes long, 16 of them header and total length. Steps 15 to 17 and 52 to
  // 54 therefore cut just before, at and just after those two boundaries, while 4096 hands over
  // the whole stream at once.
  for (size_t step : {1, 2, 3, 5, 15, 16, 17, 31, 52, 53, 54, 100, 1000, 4096}) {
    Parsed p = parseAll(stream, step);
    ASSERT_EQ(p.messages.size(), 3u) << step;
    EXPECT_EQ(p.error.text(), "EOF") << step;
    EXPECT_EQ(p.messages[0].method(), "SayHello");
    EXPECT_EQ(p.messages[0].payload(), "\x80");
    EXPECT_EQ(p.messages[1].seq(), 2u);
    EXPECT_EQ(p.messages[1].status(), MessageStatus::Error);
    EXPECT_EQ(p.messages[1].metadataValue("k"), "v");
    EXPECT_EQ(p.messages[1].payload(), std::string(700, 'q'));
    EXPECT_TRUE(p.messages[2].isHeartbeat());
    EXPECT_EQ(p.messages[2].payload(), "beat");
  }
}

TEST(FrameParser, EndOfStreamInsideAFrameIsUnexpected) {
  std::string bytes = testing::sayHelloRequest();
  // The cuts fall after the magic byte, before the total length, before the body, after the path
  // length, and one byte short of the full 53.
  for (size_t cut : {1, 12, 16, 20, 52}) {
    Parsed p = parseAll(bytes.substr(0, cut), 7);
    EXPECT_TRUE(p.messages.empty());
    EXPECT_EQ(p.error, Error::disconnected("unexpected EOF")) << cut;
  }
  // No bytes at all is a clean end, told apart from a cut frame by the text "EOF".
  EXPECT_EQ(parseAll("", 1).error, Error::disconnected("EOF"));
}

// The body buffer never holds more than twice the bytes of the frame that
// have arrived, whatever the frame announces.
TEST(FrameParser, AnnouncedLengthDoesNotReserveMemory) {
  for (uint32_t announced : {uint32_t{100}, uint32_t{64 * 1024}, uint32_t{0xFFFFFFFF}}) {
    // At most 99 bytes follow and at least 100 are announced, so the frame is never complete and
    // `announced - first` cannot wrap.
    for (size_t first : {size_t{0}, size_t{1}, size_t{20}, size_t{99}}) {
      FrameParser parser;
      RpcMessage m;
      std::string start = testing::header(0, 0x30, 1) + be32(announced) + std::string(first, 'x');
      FrameParser::Result r = parser.feed(start, m);
      EXPECT_EQ(r.status, FrameParser::Status::NeedMore);
      EXPECT_LE(parser.bodyCapacity(), 2 * start.size()) << announced << " " << first;
      EXPECT_EQ(parser.wanted(), announced - first);
    }
  }

  // A large frame arriving in pieces grows its buffer with what has arrived.
  FrameParser parser;
  RpcMessage m;
  std::string start = testing::header(0, 0x30, 1) + be32(0xFFFFFFFF);
  ASSERT_EQ(parser.feed(start, m).status, FrameParser::Status::NeedMore);
  size_t arrived = start.size();
  // Three rounds of these sizes add up to about 3.5 MB, far below the announced 4 GiB, so NeedMore
  // is right throughout. Small pieces after large ones check the bound at uneven growth.
  for (size_t size : {size_t{1}, size_t{7}, size_t{300}, size_t{5000}, size_t{64 * 1024}, size_t{3},
                      size_t{1 << 20}, size_t{64 * 1024}}) {
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(parser.feed(std::string(size, 'y'), m).status, FrameParser::Status::NeedMore);
      arrived += size;
      ASSERT_LE(parser.bodyCapacity(), 2 * arrived) << size;
    }
  }
}

// A recycled body serves the next frame only when nothing else holds it: a
// reply made from the request shares the body (its path and method point
// into it) and must keep reading the first frame's bytes.
TEST(FrameParser, RecycledBodyIsReusedOnlyWhenNothingElseHoldsIt) {
  // The first body is 52 bytes and the second 19, so a reused buffer still has old bytes behind
  // the new frame.
  const std::string first = frame(0, 0x30, 1, "a-long-service-path", "LongMethodName", "", "xyz");
  const std::string second = frame(0, 0x30, 2, "s", "M", "", "p");
  FrameParser parser;
  RpcMessage request;
  ASSERT_EQ(parser.feed(first, request).status, FrameParser::Status::Message);
  // The reply has to be made before recycling, which empties the request's path and payload.
  const RpcMessage reply = makeReply(request);
  FrameParser::recycle(request);
  EXPECT_EQ(request.servicePath(), "");
  EXPECT_EQ(request.payload(), "");

  ASSERT_EQ(parser.feed(second, request).status, FrameParser::Status::Message);
  EXPECT_EQ(reply.servicePath(), "a-long-service-path");
  EXPECT_EQ(reply.method(), "LongMethodName");

  // Unshared: the next frame reuses it, and reads only its own bytes.
  FrameParser::recycle(request);
  ASSERT_EQ(parser.feed(first, request).status, FrameParser::Status::Message);
  FrameParser::recycle(request);
  ASSERT_EQ(parser.feed(second, request).status, FrameParser::Status::Message);
  EXPECT_EQ(request.servicePath(), "s");
  EXPECT_EQ(request.method(), "M");
  EXPECT_EQ(request.payload(), "p");
  EXPECT_EQ(request.seq(), 2u);
}

TEST(FrameParser, SizeLimitRefusesBeforeTheBody) {
  Parsed p = parseAll(testing::sayHelloRequest().substr(0, 16), 16, 36);
  EXPECT_EQ(p.error.text(), "message is too long");
  // The limit is compared with the total length field, 37 here, not with the 53 bytes of the
  // frame, and a length equal to the limit passes.
  EXPECT_EQ(parseAll(testing::sayHelloRequest(), 53, 37).messages.size(), 1u);
}

TEST(FrameParser, SizeLimitSaysWhatTheHeaderDeclared) {
  FrameParser parser(36);
  RpcMessage m;
  FrameParser::Result r = parser.feed(testing::sayHelloRequest().substr(0, 16), m);
  EXPECT_EQ(r.status, FrameParser::Status::Failed);
  EXPECT_TRUE(parser.tooLong());
  EXPECT_EQ(parser.declared(), 37u);
}

// Inflating left to the call: the frame is read with its payload as it
// came, and inflatePayload then inflates it, within its own cap.
TEST(FrameParser, InflatingLaterKeepsThePayloadUntilAsked) {
  const std::string bytes = frame(0x04, 0x30, 1, "s", "m", "", testing::gzipped("hello world"));
  struct Case {
    size_t cap;
    // "hello world" has 11 bytes, so a cap of 11 just fits and 10 is one short.
    const char* payload;  // nullptr: inflating fails, of kind Overloaded
  } cases[] = {{11, "hello world"}, {10, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap);
    FrameParser parser(0, InflateWhen::Later, 1);  // the parser's cap does not apply
    RpcMessage m;
    ASSERT_EQ(parser.feed(bytes, m).status, FrameParser::Status::Message);
    EXPECT_TRUE(m.payloadDeflated());
    EXPECT_EQ(m.payload(), testing::gzipped("hello world"));
    Error e = inflatePayload(m, c.cap);
    if (c.payload) {
      ASSERT_FALSE(e) << e.text();
      EXPECT_FALSE(m.payloadDeflated());
      EXPECT_EQ(m.payload(), c.payload);
      EXPECT_FALSE(inflatePayload(m, c.cap));  // nothing left to do
      EXPECT_EQ(m.payload(), c.payload);
    } else {
      EXPECT_EQ(e.kind(), Error::Kind::Overloaded);
    }
  }
}

// A stream whose reads fail after `good` bytes.
class FailingReader : public ByteReader {
 public:
  explicit FailingReader(std::string good) : inner_(std::move(good)) {}
  size_t read(std::span<char> into, Error& error) override {
    size_t n = inner_.read(into, error);
    // Replaces whatever end-of-stream error the inner reader set, so a broken connection can be
    // told from a normal end.
    if (n == 0) error = Error::disconnected("read: connection reset by peer");
    return n;
  }

 private:
  MemoryReader inner_;
};

TEST(ReadFrameFromStream, ReadsExactlyOneFrameAtATime) {
  std::string first = testing::sayHelloRequest();
  std::string second = frame(0x80, 0x30, 9, "s", "m", "", std::string(20000, 'r'));
  for (size_t chunk : {1, 7, 100000}) {
    MemoryReader in(first + second, chunk);
    ASSERT_TRUE(readFrame(in).ok());
    // Stopping exactly at the frame's end leaves the second frame whole for the next readFrame
    // call.
    EXPECT_EQ(in.position(), first.size()) << "read past the first frame, chunk " << chunk;
    base::Result<RpcMessage> m = readFrame(in);
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_EQ(m->seq(), 9u);
    EXPECT_EQ(m->payload().size(), 20000u);
    EXPECT_EQ(readFrame(in).error(), Error::disconnected("EOF"));
  }
  MemoryReader cut(first.substr(0, 30));
  EXPECT_EQ(readFrame(cut).error(), Error::disconnected("unexpected EOF"));
  // The same 30 bytes as above, but here the reader's own error must come through instead of
  // "unexpected EOF".
  FailingReader failing(first.substr(0, 30));
  EXPECT_EQ(readFrame(failing).error().text(), "read: connection reset by peer");
}

}  // namespace
}  // namespace rpc::protocol
