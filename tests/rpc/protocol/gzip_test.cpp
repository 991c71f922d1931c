#include "rpc/protocol/gzip.h"

#include <gtest/gtest.h>

#include <string>

#include "gzip_bytes.h"

namespace rpc::protocol {
namespace {

TEST(GzipDecompress, InflatedSizeCapCountsEveryMember) {
  const std::string kib(1024, 'a');
  struct Case {
    const char* name;
    std::string compressed;
    size_t cap;
    bool fits;
  } cases[] = {
      {"exactly the cap", testing::gzipped(kib), 1024, true},
      {"one byte over", testing::gzipped(kib + "b"), 1024, false},
      {"members together over", testing::gzipped(kib) + testing::gzipped("b"), 1024, false},
      {"members together at the cap",
       testing::gzipped(kib.substr(0, 1000)) + testing::gzipped(kib.substr(0, 24)), 1024, true},
      {"empty payload, zero cap", testing::gzipped(""), 0, true},
      {"one byte, zero cap", testing::gzipped("x"), 0, false},
  };
  for (const Case& c : cases) {
    std::string out;
    Error e = gzipDecompress(c.compressed, out, c.cap);
    if (c.fits) {
      EXPECT_FALSE(e) << c.name << ": " << e.text();
      EXPECT_EQ(out.size(), c.cap) << c.name;
    } else {
      EXPECT_EQ(e.kind(), Error::Kind::Overloaded) << c.name;
      EXPECT_EQ(e.text().rfind(
                    "gzip: payload inflates to more than " + std::to_string(c.cap) + " bytes", 0),
                0u)
          << c.name << ": " << e.text();
    }
  }
}

TEST(GzipDecompress, BombStopsAtTheDefaultCapWithoutInflatingTheRest) {
  // 1 GiB of zeros in about 1 MiB: 1024 members of 1 MiB each.
  const std::string member = testing::gzipped(std::string(1 << 20, '\0'));
  std::string bomb;
  for (int i = 0; i < 1024; ++i) bomb += member;

  std::string out;
  Error e = gzipDecompress(bomb, out);
  EXPECT_EQ(e.text(),
            "gzip: payload inflates to more than " + std::to_string(kMaxInflatedSize) + " bytes");
  EXPECT_LE(out.capacity(), 2 * kMaxInflatedSize);
}

TEST(GzipDecompress, TrailerDeclaringMoreThanTheCapIsRefusedBeforeInflating) {
  // The trailer's size field is all that is read: the deflate data before it
  // is never looked at, so a refusal costs nothing however large the bomb.
  std::string declares2MiB = std::string(2000, '\x55') + std::string("\0\0\0\0\0\0\x20\0", 8);
  std::string out;
  Error e = gzipDecompress(declares2MiB, out, 1 << 20);
  EXPECT_EQ(e.text(),
            "gzip: payload inflates to more than 1048576 bytes (its trailer says 2097152)");
  EXPECT_EQ(out.capacity(), std::string().capacity());

  // A trailer that lies low is caught while inflating, at the cap, and
  // what it inflated to is never held.
  std::string lying = testing::gzipped(std::string(2 << 20, '\0'));
  lying[lying.size() - 2] = 0;  // 2 MiB declared as 0
  e = gzipDecompress(lying, out, 1 << 20);
  EXPECT_EQ(e.text(), "gzip: payload inflates to more than 1048576 bytes");
  EXPECT_LT(out.capacity(), 4096u);
}

TEST(GzipDecompress, StreamsLargerThanTheirLastTrailerSaysAreReadWhole) {
  // Several members, the last one the smallest: only inflating tells the
  // size, and the whole stream is returned.
  const std::string big(300 * 1024, 'b');
  std::string out;
  Error e = gzipDecompress(testing::gzipped(big) + testing::gzipped("end"), out, 1 << 20);
  EXPECT_FALSE(e) << e.text();
  EXPECT_EQ(out, big + "end");
}

}  // namespace
}  // namespace rpc::protocol
