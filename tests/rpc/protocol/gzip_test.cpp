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
      EXPECT_EQ(e.text(), "gzip: payload inflates to more than " + std::to_string(c.cap) + " bytes")
          << c.name;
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

}  // namespace
}  // namespace rpc::protocol
