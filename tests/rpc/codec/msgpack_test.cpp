/*
 * Checks the MessagePack writer and reader for integers, length headers and whole records against
 * exact bytes, error texts and round trips. The global operator new is replaced for the whole
 * program so that one test can measure the largest block requested while a record is read. Cases
 * are hex strings turned into bytes, mostly decoded into a fresh record, while tests that reuse a
 * record do so to show which old values survive or are reset.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <new>

#include "hex.h"
#include "rpc/codec/msgpack_reader.h"
#include "rpc/codec/msgpack_writer.h"
#include "test_records.h"

// Tracks the largest single allocation so tests can show that a forged
// length does not make the reader reserve memory for it.
static std::atomic<size_t> gLargestAlloc{0};

// Raises the recorded maximum without a lock. When compare_exchange_weak fails it reloads seen, so
// the loop ends once another thread has stored a value at least as large. malloc(0) may return
// null, which would look like a failure here, so a size of zero asks for one byte.
void* operator new(size_t n) {
  size_t seen = gLargestAlloc.load(std::memory_order_relaxed);
  while (n > seen && !gLargestAlloc.compare_exchange_weak(seen, n)) {
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Kept out of line: inlined next to a new-expression, g++ takes the free()
// for a mismatch with operator new and warns.
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
// The sized form has to be replaced along with the plain one, because blocks from the operator new
// above come from malloc and must go back through free.
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

namespace {

using namespace codec_test;
namespace mp = rpc::msgpack;

std::string intBytes(int64_t v) {
  std::string out;
  mp::appendInt(out, v);
  return hexOf(out);
}

// The cases sit on both sides of each change of width. For example -32 still fits the single byte
// E0, while -33 needs D0 followed by DF, which is 256 - 33 = 223. Non-negative values use the
// unsigned codes, so 128 is CC 80 and not a signed 16-bit form.
TEST(MsgPackWriter, IntegersTakeTheShortestFormUnsignedWhenNotNegative) {
  const struct {
    int64_t v;
    const char* hex;
  } cases[] = {
      {0, "00"},
      {127, "7F"},
      {128, "CC 80"},
      {255, "CC FF"},
      {256, "CD 01 00"},
      {65535, "CD FF FF"},
      {65536, "CE 00 01 00 00"},
      {4294967295, "CE FF FF FF FF"},
      {4294967296, "CF 00 00 00 01 00 00 00 00"},
      {INT64_MAX, "CF 7F FF FF FF FF FF FF FF"},
      {-1, "FF"},
      {-32, "E0"},
      {-33, "D0 DF"},
      {-128, "D0 80"},
      {-129, "D1 FF 7F"},
      {-32768, "D1 80 00"},
      {-32769, "D2 FF FF 7F FF"},
      {INT32_MIN, "D2 80 00 00 00"},
      {int64_t{INT32_MIN} - 1, "D3 FF FF FF FF 7F FF FF FF"},
      {INT64_MIN, "D3 80 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(intBytes(c.v), c.hex) << c.v;
    // Starts at a value that no case uses, so a decoder that reports success without storing
    // anything is caught.
    int64_t back = 12345;
    EXPECT_TRUE(mp::decodeInt64(bytes(c.hex), back).ok()) << c.v;
    EXPECT_EQ(back, c.v);
  }
}

// Strings have a one-byte length form, D9, between the short form and the 16-bit one. Arrays and
// maps have none, so at 16 entries they go straight from one byte to three, as in DC 00 10.
TEST(MsgPackWriter, LengthHeaders) {
  const struct {
    size_t n;
    const char* str;
    const char* array;
    const char* map;
  } cases[] = {
      {0, "A0", "90", "80"},
      {15, "AF", "9F", "8F"},
      {16, "B0", "DC 00 10", "DE 00 10"},
      {31, "BF", "DC 00 1F", "DE 00 1F"},
      {32, "D9 20", "DC 00 20", "DE 00 20"},
      {255, "D9 FF", "DC 00 FF", "DE 00 FF"},
      {256, "DA 01 00", "DC 01 00", "DE 01 00"},
      {65535, "DA FF FF", "DC FF FF", "DE FF FF"},
      {65536, "DB 00 01 00 00", "DD 00 01 00 00", "DF 00 01 00 00"},
  };
  for (const auto& c : cases) {
    std::string s, a, m;
    mp::appendString(s, std::string(c.n, 'x'));
    mp::appendArrayHeader(a, static_cast<uint32_t>(c.n));
    mp::appendMapHeader(m, static_cast<uint32_t>(c.n));
    // appendString writes the header and the body together, so whatever exceeds the n body bytes
    // is the header.
    const size_t strHeader = s.size() - c.n;
    EXPECT_EQ(hexOf(s.substr(0, strHeader)), c.str) << c.n;
    EXPECT_EQ(hexOf(a), c.array) << c.n;
    EXPECT_EQ(hexOf(m), c.map) << c.n;
  }
}

// Each record starts with 0x80 plus its field count, then alternates name and value. In the last
// case 1001 is 0x03E9, too large for one byte, so it is written as CD 03 E9.
TEST(MsgPackWriter, RecordsAreMapsInDeclarationOrder) {
  EXPECT_EQ(hexOf(mp::writeRecord(SubRequest{5, "hi"})),
            "82 A6 55 73 65 72 49 64 05 A4 44 61 74 61 A2 68 69");
  EXPECT_EQ(hexOf(mp::writeRecord(Response{"", 1})),
            "82 A4 44 61 74 61 A0 A7 52 65 74 43 6F 64 65 01");
  EXPECT_EQ(hexOf(mp::writeRecord(Request{"gate", 1001})),
            "82 A4 4E 61 6D 65 A4 67 61 74 65 A6 55 73 65 72 49 64 CD 03 E9");
}

// The size adds up as 1 map byte, 15 name headers, 97 name bytes and 15 one-byte values, 128 in
// all. Adding or renaming a field of UserRequest changes this total and the offsets used below.
TEST(MsgPackWriter, UserRecordWithAbsentListIs128Bytes) {
  UserRequest r;
  r.UserId = 7;
  std::string want = "\x8F";
  for (const base::FieldInfo& f : base::recordInfo<UserRequest>().fields) {
    // Putting the length into the low bits of 0xA0 works only for names of up to 31 bytes; the
    // longest here, DecorationType, has 14.
    want.push_back(static_cast<char>(0xA0 | f.name.size()));
    want.append(f.name);
    if (f.name == "UserId") {
      want.push_back('\x07');
    } else if (f.kind == base::FieldKind::String) {
      want.push_back('\xA0');
    } else if (f.kind == base::FieldKind::IntList) {
      want.push_back('\xC0');
    } else {
      want.push_back('\x00');
    }
  }
  std::string got = mp::writeRecord(r);
  EXPECT_EQ(got.size(), 128u);
  EXPECT_EQ(hexOf(got), hexOf(want));
  // The last entry takes 9 bytes: the A7 header, seven letters and the nil. It therefore starts at
  // offset 128 - 9 = 119, where the checks below cut.
  EXPECT_EQ(hexOf(got.substr(got.size() - 9)), "A7 55 73 65 72 49 64 73 C0");

  // A list that is present but empty is written as 90, distinct from the C0 of an absent one.
  r.UserIds.emplace();
  EXPECT_EQ(hexOf(mp::writeRecord(r).substr(119)), "A7 55 73 65 72 49 64 73 90");
  r.UserIds = std::vector<int64_t>{1, -1, 300};
  EXPECT_EQ(hexOf(mp::writeRecord(r).substr(119)), "A7 55 73 65 72 49 64 73 93 01 FF CD 01 2C");
}

TEST(MsgPackReader, ReadsWhatTheWriterWrites) {
  // The values force wide forms: -70000 needs 32 bits, 300 characters need a 16-bit string length,
  // and the list holds both int64 extremes.
  Mixed in{-70000, std::string(300, 'z'), std::vector<int64_t>{0, INT64_MIN, INT64_MAX}};
  Mixed out;
  ASSERT_TRUE(mp::readRecord(mp::writeRecord(in), out).ok());
  EXPECT_EQ(out, in);

  UserRequest u;
  u.UserId = 7;
  u.TaskID = 3;
  u.Currency = "eur";
  UserRequest back;
  back.UserIds.emplace();  // nil must make it absent again
  ASSERT_TRUE(mp::readRecord(mp::writeRecord(u), back).ok());
  EXPECT_EQ(back.UserId, 7);
  EXPECT_EQ(back.TaskID, 3);
  EXPECT_EQ(back.Currency, "eur");
  EXPECT_FALSE(back.UserIds.has_value());
}

TEST(MsgPackReader, MapKeysMatchWithLetterCaseAndUnknownEntriesAreSkipped) {
  SubRequest r;
  // {"userid": 5}
  ASSERT_TRUE(mp::readRecord(bytes("81 A6 75 73 65 72 69 64 05"), r).ok());
  // The lower-case key counts as unknown, so reading succeeds and the field keeps its initial
  // zero.
  EXPECT_EQ(r.UserId, 0);

  // {"x": {"a": [1, 2.5, bin "q", fixext, ext8, float32, "s", {}], "b": nil},
  //  "UserId": 9, "Data": "ok", "y": true}
  const std::string nested = bytes(
      "84 A1 78 82 A1 61 98 01 CB 40 04 00 00 00 00 00 00 C4 01 71 D4 01 02"
      " C7 02 05 AA BB CA 3F 80 00 00 A1 73 80 A1 62 C0"
      " A6 55 73 65 72 49 64 09 A4 44 61 74 61 A2 6F 6B A1 79 C3");
  // Skipping has to consume each nested value exactly, or the UserId entry after it would be read
  // from the wrong place. The extension forms carry a type byte besides their data: D4 01 02 is
  // type 1 with one byte, and C7 02 05 AA BB is length 2, type 5, then two bytes.
  ASSERT_TRUE(mp::readRecord(nested, r).ok());
  EXPECT_EQ(r.UserId, 9);
  EXPECT_EQ(r.Data, "ok");

  // A repeated key overwrites; a field no entry names keeps its value.
  r = SubRequest{1, "kept"};
  ASSERT_TRUE(mp::readRecord(bytes("82 A6 55 73 65 72 49 64 05 A6 55 73 65 72 49 64 06"), r).ok());
  EXPECT_EQ(r.UserId, 6);
  EXPECT_EQ(r.Data, "kept");
}

TEST(MsgPackReader, KeysMayBeBinOrNil) {
  Response r;
  // bin8 "Data" -> "x", nil key -> skipped value 1
  ASSERT_TRUE(mp::readRecord(bytes("82 C4 04 44 61 74 61 A1 78 C0 01"), r).ok());
  EXPECT_EQ(r.Data, "x");
  EXPECT_EQ(r.RetCode, 0);
}

// The array form carries no names, so its length must equal the field count. SubRequest has two
// fields, and both one and three elements are refused.
TEST(MsgPackReader, ArrayFormIsReadByPosition) {
  SubRequest r;
  ASSERT_TRUE(mp::readRecord(bytes("92 05 A2 68 69"), r).ok());
  EXPECT_EQ(r.UserId, 5);
  EXPECT_EQ(r.Data, "hi");

  EXPECT_EQ(mp::readRecord(bytes("91 05"), r).text(),
            "msgpack: number of fields in array-encoded struct has changed");
  EXPECT_EQ(mp::readRecord(bytes("DC 00 03 05 A0 01"), r).text(),
            "msgpack: number of fields in array-encoded struct has changed");

  // An empty array is the exception to the length rule: it resets the fields to their zero values
  // instead of failing.
  r = SubRequest{5, "hi"};
  ASSERT_TRUE(mp::readRecord(bytes("90"), r).ok());
  EXPECT_EQ(r.UserId, 0);
  EXPECT_EQ(r.Data, "");
}

TEST(MsgPackReader, NilResetsTheRecordAndTrailingBytesAreIgnored) {
  Mixed r{3, "x", std::vector<int64_t>{1}};
  ASSERT_TRUE(mp::readRecord(bytes("C0"), r).ok());
  EXPECT_EQ(r, Mixed{});

  SubRequest s;
  // The map ends after its one entry. The C1 that follows would be an error if it were read, so
  // success shows that reading stops at the end of the record.
  ASSERT_TRUE(mp::readRecord(bytes("81 A6 55 73 65 72 49 64 05 FF C1 00"), s).ok());
  EXPECT_EQ(s.UserId, 5);
}

// An integer field accepts any integer width, whether or not a shorter one would do, and nil
// counts as zero. Eight FF bytes as uint64 exceed INT64_MAX and keep their bit pattern, which
// reads as -1.
TEST(MsgPackReader, FieldValueForms) {
  const struct {
    const char* name;
    const char* payload;  // one-entry map of Mixed
    Mixed want;
  } cases[] = {
      {"int nil reads 0", "81 A2 49 64 C0", {}},
      {"uint64 above INT64_MAX wraps", "81 A2 49 64 CF FF FF FF FF FF FF FF FF", {-1, "", {}}},
      {"uint8", "81 A2 49 64 CC FF", {255, "", {}}},
      {"int8", "81 A2 49 64 D0 80", {-128, "", {}}},
      {"int16 holding a small value", "81 A2 49 64 D1 00 05", {5, "", {}}},
      {"int64", "81 A2 49 64 D3 80 00 00 00 00 00 00 00", {INT64_MIN, "", {}}},
      {"str8", "81 A4 44 61 74 61 D9 02 68 69", {0, "hi", {}}},
      {"bin16", "81 A4 44 61 74 61 C5 00 02 68 69", {0, "hi", {}}},
      {"str nil reads empty", "81 A4 44 61 74 61 C0", {}},
      {"list nil is absent", "81 A7 55 73 65 72 49 64 73 C0", {}},
      {"empty list is present", "81 A7 55 73 65 72 49 64 73 90", {0, "", std::vector<int64_t>{}}},
      {"list16 elements of mixed forms",
       "81 A7 55 73 65 72 49 64 73 DC 00 03 01 D0 80 C0",
       {0, "", std::vector<int64_t>{1, -128, 0}}},
  };
  for (const auto& c : cases) {
    Mixed r;
    base::Error e = mp::readRecord(bytes(c.payload), r);
    EXPECT_TRUE(e.ok()) << c.name << ": " << e.text();
    EXPECT_EQ(r, c.want) << c.name;
  }
}

// Codes are printed in hex without a leading zero, so 05 appears as code=5. The wording depends on
// where decoding stops: a wrong type for a known field names what was expected, while C1 inside a
// skipped value is an unknown code.
TEST(MsgPackReader, FailureTexts) {
  const struct {
    const char* payload;  // decoded into a Mixed
    const char* text;
  } cases[] = {
      {"", "EOF"},
      {"A1 61", "msgpack: unexpected code=a1 decoding map length"},
      {"05", "msgpack: unexpected code=5 decoding map length"},
      {"81 A2 49 64 CB 40 00 00 00 00 00 00 00", "msgpack: invalid code=cb decoding int64"},
      {"81 A2 49 64 A1 31", "msgpack: invalid code=a1 decoding int64"},
      {"81 A2 49 64 C3", "msgpack: invalid code=c3 decoding int64"},
      {"81 A4 44 61 74 61 05", "msgpack: invalid code=5 decoding string/bytes length"},
      {"81 05 05", "msgpack: invalid code=5 decoding string/bytes length"},
      {"81 A7 55 73 65 72 49 64 73 A1 31", "msgpack: invalid code=a1 decoding array length"},
      {"81 A7 55 73 65 72 49 64 73 80", "msgpack: invalid code=80 decoding array length"},
      {"81 A7 55 73 65 72 49 64 73 91 A0", "msgpack: invalid code=a0 decoding int64"},
      {"81 A1 78 C1", "msgpack: unknown code c1"},
      {"81 A1 78 92 01 C1", "msgpack: unknown code c1"},
      {"81 A2 49 64 C1", "msgpack: invalid code=c1 decoding int64"},
      // Input ending where a code, length or value begins.
      {"81", "EOF"},
      {"81 A2 49 64", "EOF"},
      {"DE", "EOF"},
      {"81 A2 49 64 CD", "EOF"},
      {"81 A4 44 61 74 61 A2", "EOF"},
      {"81 A1 78 82 01", "EOF"},
      // Input ending inside a length or value.
      {"DE 00", "unexpected EOF"},
      {"81 A2 49", "unexpected EOF"},
      {"81 A2 49 64 CD 01", "unexpected EOF"},
      {"81 A4 44 61 74 61 DA 00", "unexpected EOF"},
      {"81 A4 44 61 74 61 A2 68", "unexpected EOF"},
      {"81 A1 78 C7 05 01 02", "unexpected EOF"},
      {"81 A1 78 CB 00", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    Mixed r;
    EXPECT_EQ(mp::readRecord(bytes(c.payload), r).text(), c.text) << c.payload;
  }
}

TEST(MsgPackReader, ForgedLengthsReserveNothingNearTheirSize) {
  const char* forged[] = {
      "81 A4 44 61 74 61 DB FF FF FF FF 61 62 63",        // 4 GiB string
      "81 A7 55 73 65 72 49 64 73 DD FF FF FF FF 01 02",  // 4G-element list
      "81 A1 78 DB FF FF FF F0 61",                       // skipped 4 GiB string
      "DF FF FF FF FF A1 78 01",                          // 4G-entry map
  };
  for (const char* hex : forged) {
    std::string in = bytes(hex);
    Mixed r;
    // Reset right before the call, so that building the input string is not counted.
    gLargestAlloc = 0;
    base::Error e = mp::readRecord(in, r);
    // Taken before the expectations, whose message strings may allocate too.
    size_t largest = gLargestAlloc;
    EXPECT_TRUE(e.text() == "unexpected EOF" || e.text() == "EOF") << hex << ": " << e.text();
    // The bound is one growth step of list elements, however large the claimed length is. A reader
    // that reserved by the header would ask for gigabytes here.
    EXPECT_LE(largest, mp::kListStep * sizeof(int64_t)) << hex;
  }
}

TEST(MsgPackReader, LongListsGrowPastTheStep) {
  Mixed in;
  in.UserIds.emplace();
  // The multiples of 1000 mix widths within one list: 0 takes one byte, 1000 takes three and 66000
  // takes five.
  for (int64_t k = 0; k < 25000; ++k) in.UserIds->push_back(k * 1000);
  Mixed out;
  ASSERT_TRUE(mp::readRecord(mp::writeRecord(in), out).ok());
  EXPECT_EQ(out, in);
}

}  // namespace
