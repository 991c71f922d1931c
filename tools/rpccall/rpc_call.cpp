#include "rpc_call.h"

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <optional>
#include <random>

#include "base/host_port.h"
#include "registry/discovery/registry_discovery.h"
#include "rpc/codec/msgpack_json.h"
#include "rpc/protocol/frame_buffer.h"
#include "rpc/protocol/frame_parser.h"
#include "rpc/protocol/frame_writer.h"

namespace rpccall {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

bool isInactive(const std::string& metadata) {
  size_t start = 0;
  while (start <= metadata.size()) {
    size_t end = metadata.find('&', start);
    if (end == std::string::npos) end = metadata.size();
    if (metadata.compare(start, end - start, "state=inactive") == 0) return true;
    start = end + 1;
  }
  return false;
}

base::Error splitHostPort(std::string_view address, std::string& host, std::string& port) {
  if (auto at = address.find('@'); at != std::string_view::npos) address.remove_prefix(at + 1);
  if (!base::splitHostPort(address, host, port) || port.empty()) {
    return base::Error::failed("address needs host:port: " + std::string(address));
  }
  if (host.empty()) host = "127.0.0.1";
  return {};
}

base::Error buildFrame(const Call& call, std::string& bytes) {
  rpc::protocol::RpcMessage m;
  m.setSerializeType(rpc::protocol::SerializeType::MsgPack);
  m.setSeq(1);
  std::string payload;
  if (call.heartbeat) {
    m.setHeartbeat(true);
  } else {
    m.setOneway(call.oneway);
    m.setServicePath(call.service);
    m.setMethod(call.method);
    if (!call.token.empty()) {
      m.metadata().emplace();
      (*m.metadata())[std::string(rpc::protocol::kAuthKey)] = "Bearer " + call.token;
    }
    base::Result<std::string> packed = rpc::msgpack::fromJson(call.argJson);
    if (!packed) return base::Error::failed("argument is not valid JSON: " + packed.error().text());
    payload = std::move(*packed);
  }
  m.setPayload(std::move(payload));
  rpc::protocol::FrameBuffer frame;
  if (base::Error e = rpc::protocol::encodeFrame(m, frame)) return e;
  bytes.assign(frame.view());
  return {};
}

base::Error replyToJson(const rpc::protocol::RpcMessage& reply, std::string& out) {
  if (reply.status() == rpc::protocol::MessageStatus::Error) {
    return base::Error::service(std::string(reply.metadataValue(rpc::protocol::kErrorKey)));
  }
  std::string_view payload = reply.payload();
  if (payload.empty()) return {};
  switch (reply.serializeType()) {
    case rpc::protocol::SerializeType::MsgPack: {
      base::Result<std::string> json = rpc::msgpack::toJson(payload);
      if (!json) return json.error();
      out = std::move(*json);
      return {};
    }
    case rpc::protocol::SerializeType::JSON:
    case rpc::protocol::SerializeType::JSONIter:
    case rpc::protocol::SerializeType::Raw:
      out.assign(payload);
      return {};
    default:
      return base::Error::failed("reply in an encoding this tool cannot show");
  }
}

// One exchange on a connection of its own, all of it under one deadline.
class Exchange {
 public:
  Exchange(const Call& call, std::string frame) : call_(call), frame_(std::move(frame)) {}

  base::Error run(const std::string& host, const std::string& port, std::string& replyJson) {
    tcp::resolver resolver(io_);
    boost::system::error_code ec;
    auto endpoints = resolver.resolve(host, port, ec);
    if (ec) return base::Error::failed("resolve " + host + ": " + ec.message());
    asio::async_connect(socket_, endpoints, [this](auto e, const tcp::endpoint&) {
      if (e) return finish(base::Error::disconnected("dial: " + e.message()));
      asio::async_write(socket_, asio::buffer(frame_), [this](auto e2, size_t) {
        if (e2) return finish(base::Error::disconnected("write: " + e2.message()));
        if (call_.oneway) return finish({});
        readMore();
      });
    });
    io_.run_for(call_.timeout);
    if (!result_) return base::Error::failed("no answer within the time limit");
    if (*result_) return *result_;
    if (reply_) return replyToJson(*reply_, replyJson);
    return {};
  }

 private:
  void readMore() {
    socket_.async_read_some(asio::buffer(buffer_), [this](auto e, size_t n) {
      std::string_view input(buffer_.data(), n);
      while (!input.empty()) {
        rpc::protocol::RpcMessage message;
        auto r = parser_.feed(input, message);
        input.remove_prefix(r.consumed);
        if (r.status == rpc::protocol::FrameParser::Status::Failed) return finish(parser_.error());
        if (r.status == rpc::protocol::FrameParser::Status::Message) {
          reply_ = std::move(message);
          return finish({});
        }
      }
      if (e)
        return finish(e == asio::error::eof ? parser_.endOfStream()
                                            : base::Error::disconnected(e.message()));
      readMore();
    });
  }

  void finish(base::Error e) {
    if (result_) return;
    result_ = std::move(e);
    boost::system::error_code ignored;
    socket_.close(ignored);
    io_.stop();
  }

  const Call& call_;
  const std::string frame_;
  asio::io_context io_;
  tcp::socket socket_{io_};
  std::array<char, 16384> buffer_{};
  rpc::protocol::FrameParser parser_;
  std::optional<rpc::protocol::RpcMessage> reply_;
  std::optional<base::Error> result_;
};

}  // namespace

base::Error listServers(const std::string& registry, const std::string& service,
                        std::vector<std::string>& out) {
  auto made = registry::RegistryDiscovery::create(kRegistryBasePath, service, {registry});
  if (!made) return made.error();
  std::shared_ptr<registry::RegistryDiscovery> discovery = std::move(*made);
  out.clear();
  for (const auto& entry : discovery->listServers()) {
    if (!isInactive(entry.metadata)) out.push_back(entry.address);
  }
  discovery->close();
  std::sort(out.begin(), out.end());
  return {};
}

base::Error pickServer(const std::string& registry, const std::string& service, std::string& out) {
  std::vector<std::string> servers;
  if (base::Error e = listServers(registry, service, servers)) return e;
  if (servers.empty()) return base::Error::failed("can not found any server");
  std::random_device seed;
  out = servers[std::uniform_int_distribution<size_t>(0, servers.size() - 1)(seed)];
  return {};
}

base::Error callAt(const std::string& address, const Call& call, std::string& replyJson) {
  replyJson.clear();
  std::string host, port, frame;
  if (base::Error e = splitHostPort(address, host, port)) return e;
  if (base::Error e = buildFrame(call, frame)) return e;
  Exchange exchange(call, std::move(frame));
  return exchange.run(host, port, replyJson);
}

}  // namespace rpccall
