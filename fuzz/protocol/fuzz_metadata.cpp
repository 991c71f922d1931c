// Parses arbitrary bytes as a metadata block; an accepted block must encode
// to one that parses to the same map and is no longer than the input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rpc/protocol/metadata.h"

using namespace rpc::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view block(reinterpret_cast<const char*>(data), size);
  base::Result<Metadata> parsed = parseMetadata(block);
  if (!parsed) {
    if (parsed.error().text() != kMetadataMissingText) std::abort();
    return 0;
  }
  std::string encoded = encodeMetadata(*parsed);
  if (encoded.size() > block.size() || encoded.size() != metadataSize(*parsed)) std::abort();
  base::Result<Metadata> again = parseMetadata(encoded);
  if (!again || *again != *parsed) std::abort();
  return 0;
}
