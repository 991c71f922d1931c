// Decodes arbitrary bytes as a JSON record under both JSON codes; whatever
// decodes must re-encode to text that decodes to the same integers. The
// writer turns invalid UTF-8 into an escaped U+FFFD, which reads back as the
// character itself and is then written unescaped, so the text settles one
// round later: the second encoding must reproduce itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_record.h"
#include "rpc/codec/payload_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (int code : {rpc::CodecTable::kJson, rpc::CodecTable::kJsonPlain}) {
    const rpc::PayloadCodec& codec = *rpc::CodecTable::find(code);
    fuzz::Target first;
    if (codec.decode(in, rpc::Payload::of(first))) continue;
    std::string encoded;
    if (codec.encode(rpc::Payload::of(first), encoded)) std::abort();
    fuzz::Target second;
    if (codec.decode(encoded, rpc::Payload::of(second))) std::abort();
    if (second.UserId != first.UserId || second.RetCode != first.RetCode ||
        second.UserIds != first.UserIds) {
      std::abort();
    }
    std::string again;
    if (codec.encode(rpc::Payload::of(second), again)) std::abort();
    fuzz::Target third;
    if (codec.decode(again, rpc::Payload::of(third)) || !(third == second)) std::abort();
    std::string settled;
    if (codec.encode(rpc::Payload::of(third), settled) || settled != again) std::abort();
  }
  return 0;
}
