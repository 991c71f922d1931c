// Decodes arbitrary bytes as a MessagePack record; whatever decodes must
// survive a re-encode and decode unchanged. Also runs the JSON converter.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_record.h"
#include "rpc/codec/msgpack_json.h"
#include "rpc/codec/payload_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const rpc::PayloadCodec& codec = *rpc::CodecTable::find(rpc::CodecTable::kMsgPack);

  (void)rpc::msgpack::toJson(in);

  fuzz::Target first;
  if (codec.decode(in, rpc::Payload::of(first))) return 0;
  std::string encoded;
  if (codec.encode(rpc::Payload::of(first), encoded)) std::abort();
  fuzz::Target second;
  if (codec.decode(encoded, rpc::Payload::of(second))) std::abort();
  if (!(second == first)) std::abort();
  std::string again;
  if (codec.encode(rpc::Payload::of(second), again) || again != encoded) std::abort();
  return 0;
}
