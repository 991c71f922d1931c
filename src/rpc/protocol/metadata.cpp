/*
 * Converts metadata to and from its length-prefixed block. Encoding measures first, then fills a
 * buffer of exactly that size; parsing walks the block once and fails on the first entry that is
 * cut short.
 */
#include "rpc/protocol/metadata.h"

#include <cstring>

#include "rpc/protocol/byte_order.h"

namespace rpc::protocol {

size_t metadataSize(const Metadata& metadata) {
  size_t size = 0;
  // The 8 is two 4-byte length fields: key "a" with value "xyz" takes 12 bytes.
  for (const auto& [key, value] : metadata) size += 8 + key.size() + value.size();
  return size;
}

char* writeMetadata(const Metadata& metadata, char* out) {
  for (const auto& [key, value] : metadata) {
    detail::storeBe32(out, static_cast<uint32_t>(key.size()));
    std::memcpy(out + 4, key.data(), key.size());
    out += 4 + key.size();
    detail::storeBe32(out, static_cast<uint32_t>(value.size()));
    std::memcpy(out + 4, value.data(), value.size());
    out += 4 + value.size();
  }
  return out;
}

std::string encodeMetadata(const Metadata& metadata) {
  std::string block(metadataSize(metadata), '\0');
  writeMetadata(metadata, block.data());
  return block;
}

base::Result<Metadata> parseMetadata(std::string_view block) {
  Metadata out;
  // Positions and lengths are compared as remaining byte counts, so no sum
  // can overflow whatever the length fields hold.
  size_t n = 0;
  const size_t d = block.size();
  while (n < d) {
    if (d - n < 4) return Error::failed(std::string(kMetadataMissingText));
    size_t k = detail::loadBe32(block.data() + n);
    n += 4;
    // The key must leave 4 bytes for the value's length: with 10 bytes left, k may be at most 6.
    // Testing d - n < 4 first keeps the subtraction from wrapping.
    if (d - n < 4 || k > d - n - 4) return Error::failed(std::string(kMetadataMissingText));
    std::string_view key = block.substr(n, k);
    n += k;
    size_t v = detail::loadBe32(block.data() + n);
    n += 4;
    if (v > d - n) return Error::failed(std::string(kMetadataMissingText));
    // Key and value are copied, so the map outlives the block.
    out.insert_or_assign(std::string(key), std::string(block.substr(n, v)));
    n += v;
  }
  return out;
}

}  // namespace rpc::protocol
