/*
 * Checks metadata blocks in both directions: encodeMetadata against hand-built length-prefixed
 * fields, and parseMetadata against good and damaged blocks.
 */
#include "rpc/protocol/metadata.h"

#include <gtest/gtest.h>

#include "frame_bytes.h"

namespace rpc::protocol {
namespace {

using testing::be32;
using testing::field;

TEST(Metadata, EncodesEntriesAsLengthPrefixedPairs) {
  Metadata m{{"a", ""}, {"key", "value"}};
  std::string block = encodeMetadata(m);
  EXPECT_EQ(block, field("a") + field("") + field("key") + field("value"));
  // The computed size must match the bytes written, here 5 + 4 + 7 + 9 = 25.
  EXPECT_EQ(metadataSize(m), block.size());
  base::Result<Metadata> back = parseMetadata(block);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, m);
}

// Lengths near 2^32 must not wrap: in 32 bits, 0xFFFFFFFC plus the 4 bytes that follow is 0, which
// would look as if it fits.
TEST(Metadata, ParseOutcomes) {
  const std::string missing(kMetadataMissingText);
  struct Case {
    const char* name;
    std::string block;
    std::string error;  // empty: parses
    Metadata want;
  } cases[] = {
      {"duplicate key keeps last",
       field("k") + field("1") + field("k") + field("2"),
       "",
       {{"k", "2"}}},
      {"empty key and value", field("") + field(""), "", {{"", ""}}},
      {"ends right after a key", field("key"), missing, {}},
      {"value length cut short", field("key") + std::string("\0\0", 2), missing, {}},
      {"value runs past the block", field("key") + be32(6) + "abc", missing, {}},
      {"key length past the block", be32(100) + "ab", missing, {}},
      {"key length near 2^32", be32(0xFFFFFFFF) + std::string(8, 'x'), missing, {}},
      {"value length near 2^32", field("k") + be32(0xFFFFFFFC) + "abcd", missing, {}},
      {"trailing partial length", field("k") + field("v") + "\x01", missing, {}},
  };
  for (const Case& c : cases) {
    base::Result<Metadata> got = parseMetadata(c.block);
    EXPECT_EQ(got.error().text(), c.error) << c.name;
    // A failed parse holds no value, so valueOr yields the empty map that `want` gives for
    // failures.
    EXPECT_EQ(got.valueOr({}), c.want) << c.name;
  }
}

}  // namespace
}  // namespace rpc::protocol
