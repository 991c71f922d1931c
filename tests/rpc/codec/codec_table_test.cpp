/*
 * Checks the codecs that CodecTable::find returns by number: which codes have one, the exact
 * output of several, and the error texts when a value does not suit the codec. Values pass through
 * a Payload, which stands for a record, a byte string or nothing at all. encode appends to a
 * string the caller owns, so some tests fill it beforehand to see what a codec leaves alone, while
 * decode writes into the object behind the Payload. Lookups of the same code share one instance,
 * which is why the last test uses the codecs from several threads.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "hex.h"
#include "rpc/codec/payload_codec.h"
#include "test_records.h"

namespace {

using namespace codec_test;
using rpc::CodecTable;
using rpc::Payload;

// The code must have a codec, because the result is dereferenced. The check is an EXPECT since
// gtest's ASSERT macros work only in functions that return void.
const rpc::PayloadCodec& codec(int code) {
  const rpc::PayloadCodec* c = CodecTable::find(code);
  EXPECT_NE(c, nullptr) << code;
  return *c;
}

std::string encoded(int code, const Payload& value) {
  std::string out;
  base::Error e = codec(code).encode(value, out);
  EXPECT_TRUE(e.ok()) << code << ": " << e.text();
  return out;
}

TEST(CodecTable, CodesZeroToFiveHaveCodecs) {
  for (int code = 0; code <= 5; ++code) {
    EXPECT_NE(CodecTable::find(code), nullptr) << code;
    EXPECT_EQ(CodecTable::find(code), CodecTable::find(code)) << "one instance per code";
  }
  // Covers both edges of the valid range, -1 and 6, as well as larger values.
  for (int code : {-1, 6, 7, 15, 16, 255}) EXPECT_EQ(CodecTable::find(code), nullptr) << code;
}

TEST(CodecTable, MsgPackCodecEncodesAndDecodesRecords) {
  // The six characters put in first show that encode appends; substr(6) below cuts them off again.
  std::string out = "prefix";
  Request req{"gate", 1001};
  ASSERT_TRUE(codec(CodecTable::kMsgPack).encode(Payload::of(req), out).ok());
  // 82 opens a map of two entries, A4 and A6 open strings of 4 and 6 bytes, and CD announces a
  // 16-bit number: 0x03E9 is 1001.
  EXPECT_EQ(hexOf(out.substr(6)), "82 A4 4E 61 6D 65 A4 67 61 74 65 A6 55 73 65 72 49 64 CD 03 E9");

  Request back;
  ASSERT_TRUE(codec(CodecTable::kMsgPack).decode(out.substr(6), Payload::of(back)).ok());
  EXPECT_EQ(back.Name, "gate");
  EXPECT_EQ(back.UserId, 1001);

  // A Payload without a value encodes as C0, the MsgPack nil, whereas empty input is an error on
  // decoding and not a nil.
  EXPECT_EQ(hexOf(encoded(CodecTable::kMsgPack, Payload())), "C0");
  EXPECT_EQ(codec(CodecTable::kMsgPack).decode("", Payload::of(back)).text(), "EOF");
}

TEST(CodecTable, JsonCodecsDifferInHtmlEscapingAndTrailingNewline) {
  SubRequest r{5, "a<b"};
  EXPECT_EQ(encoded(CodecTable::kJson, Payload::of(r)), R"({"UserId":5,"Data":"a\u003cb"})");
  EXPECT_EQ(encoded(CodecTable::kJsonPlain, Payload::of(r)), "{\"UserId\":5,\"Data\":\"a<b\"}\n");
  EXPECT_EQ(encoded(CodecTable::kJson, Payload()), "null");
  EXPECT_EQ(encoded(CodecTable::kJsonPlain, Payload()), "null\n");

  UserRequest u;
  u.UserId = 7;
  std::string json = encoded(CodecTable::kJson, Payload::of(u));
  // The last 15 characters are exactly the final member and the closing brace. A list that was
  // never set is written as null, not as [].
  EXPECT_EQ(json.substr(json.size() - 15), R"("UserIds":null})");

  for (int code : {CodecTable::kJson, CodecTable::kJsonPlain}) {
    SubRequest back;
    ASSERT_TRUE(codec(code).decode(encoded(code, Payload::of(r)), Payload::of(back)).ok());
    EXPECT_EQ(back.UserId, 5);
    EXPECT_EQ(back.Data, "a<b");
  }
}

TEST(CodecTable, RawBytesPassThroughAndRefuseRecords) {
  const rpc::PayloadCodec& raw = codec(CodecTable::kRawBytes);
  // The length is given because the data starts with a zero byte, at which a plain literal would
  // end. The six bytes are 00, C1, a blank and "raw".
  const std::string in("\x00\xC1 raw", 6);
  EXPECT_EQ(encoded(CodecTable::kRawBytes, Payload::bytes(in)), in);
  // The old content must be gone afterwards: unlike encode, decode replaces its target.
  std::string target = "old";
  ASSERT_TRUE(raw.decode(in, Payload::bytes(target)).ok());
  EXPECT_EQ(target, in);

  Request r;
  std::string out = "kept";
  EXPECT_EQ(raw.encode(Payload::of(r), out).text(), "proto.Request is not a byte string");
  // A refused encode leaves the output as it was, without a partial write.
  EXPECT_EQ(out, "kept");
  EXPECT_EQ(raw.decode(in, Payload::of(r)).text(), "proto.Request is not a byte string");
  EXPECT_EQ(raw.encode(Payload(), out).text(), "nil is not a byte string");
}

TEST(CodecTable, OtherCodecsRefuseRecordsAndByteStrings) {
  Response r;
  std::string s;
  const struct {
    int code;
    Payload value;
    const char* encodeText;
    const char* decodeText;
  } cases[] = {
      {CodecTable::kProtoBuffer, Payload::of(r),
       "proto.Response is neither proto.Marshaler nor proto.Message",
       "proto.Response is neither proto.Unmarshaler nor proto.Message"},
      {CodecTable::kThrift, Payload::of(r), "type assertion failed", "type assertion failed"},
      {CodecTable::kMsgPack, Payload::bytes(s), "msgpack: []byte is not a record",
       "msgpack: []byte is not a record"},
      {CodecTable::kJson, Payload::bytes(s), "json: []byte is not a record",
       "json: []byte is not a record"},
  };
  for (const auto& c : cases) {
    std::string out = "kept";
    EXPECT_EQ(codec(c.code).encode(c.value, out).text(), c.encodeText) << c.code;
    EXPECT_EQ(out, "kept");
    // The expected text is about the type of the target and not about the input, although 0x80 is
    // no valid JSON. The target is thus refused before the bytes matter.
    EXPECT_EQ(codec(c.code).decode("\x80", c.value).text(), c.decodeText) << c.code;
  }
}

TEST(CodecTable, SharedCodecsServeManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  // Each thread writes only to its own element, so the counters need no lock.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      for (int k = 0; k < 500; ++k) {
        for (int code : {CodecTable::kJson, CodecTable::kMsgPack}) {
          // k stays below 500, so the ids of different threads never overlap and data leaking
          // between calls would show as a mismatch. Lengths run from 0 to 39, past the 31 bytes
          // that MsgPack's shortest string header can describe.
          SubRequest in{t * 1000 + k, std::string(static_cast<size_t>(k % 40), 'x')};
          std::string out;
          SubRequest back;
          // An Error tests true on failure, so the chain stops at the first step that went wrong
          // and counts one failure for the round.
          if (CodecTable::find(code)->encode(Payload::of(in), out) ||
              CodecTable::find(code)->decode(out, Payload::of(back)) || back.UserId != in.UserId ||
              back.Data != in.Data) {
            ++failures[static_cast<size_t>(t)];
          }
        }
      }
    });
  }
  // The counters may be read only after every thread has been joined.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
