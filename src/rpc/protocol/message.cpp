/*
 * Sequence number access in the raw header, metadata lookup, and building a reply from its
 * request.
 */
#include "rpc/protocol/message.h"

#include "rpc/protocol/byte_order.h"

namespace rpc::protocol {

uint64_t RpcMessage::seq() const {
  return detail::loadBe64(&header_[4]);
}

void RpcMessage::setSeq(uint64_t seq) {
  detail::storeBe64(&header_[4], seq);
}

std::string_view RpcMessage::metadataValue(std::string_view key) const {
  if (!metadata_) return {};
  auto it = metadata_->find(key);
  // The view points into the map's string and lasts only while that entry stays unchanged.
  return it == metadata_->end() ? std::string_view() : std::string_view(it->second);
}

RpcMessage makeReply(const RpcMessage& request) {
  RpcMessage reply;
  // The whole header is copied, so the sequence number and serialize type carry over.
  reply.header_ = request.header_;
  reply.setCompressType(CompressType::None);
  reply.setMessageType(MessageType::Reply);
  // Path and method may point into the request's body: share it.
  reply.body_ = request.body_;
  reply.path_ = request.path_;
  reply.method_ = request.method_;
  return reply;
}

}  // namespace rpc::protocol
