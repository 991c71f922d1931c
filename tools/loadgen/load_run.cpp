#include "load_run.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/host_port.h"
#include "rpc/codec/msgpack_json.h"
#include "rpc/codec/msgpack_writer.h"
#include "rpc/protocol/byte_order.h"
#include "rpc/protocol/frame_writer.h"

namespace loadgen {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

std::string validate(const Options& o) {
  if (o.address.empty()) return "--addr is required";
  if (o.idle > 0) {
    if (o.idle > kMaxConnections) return "--idle is at most 20000";
    if (o.hold < 0 || o.hold > kMaxSeconds) return "--hold is 0 to 600 seconds";
    return {};
  }
  if ((o.requests > 0) == (o.duration > 0)) return "give exactly one of --requests and --duration";
  if (o.requests > kMaxRequests) return "--requests is at most 50000000";
  if (o.duration > kMaxSeconds) return "--duration is at most 600 seconds";
  if (o.connections < 1 || o.connections > kMaxConnections) return "--connections is 1 to 20000";
  if (o.inflight < 1 || o.inflight > kMaxInflight) return "--inflight is 1 to 1024";
  if (o.threads < 1 || o.threads > 2) return "--threads is 1 or 2";
  if (o.timeout <= 0 || o.timeout > kMaxSeconds) return "--timeout is up to 600 seconds";
  return {};
}

namespace {

tcp::endpoint resolveEndpoint(const std::string& address) {
  std::string host, portText;
  uint16_t port = 0;
  if (!base::splitHostPort(address, host, portText) || !base::parsePort(portText, port)) {
    throw std::runtime_error("address needs HOST:PORT");
  }
  return tcp::endpoint(asio::ip::make_address(host), port);
}

std::string encodeRequest(const Options& o) {
  rpc::protocol::RpcMessage m;
  m.setSerializeType(rpc::protocol::SerializeType::MsgPack);
  m.setServicePath(o.service);
  m.setMethod(o.method);
  base::Result<std::string> payload = rpc::msgpack::fromJson(o.argJson);
  if (!payload) throw std::runtime_error("--arg: " + payload.error().text());
  m.setPayload(std::move(*payload));
  rpc::protocol::FrameBuffer frame;
  if (base::Error e = rpc::protocol::encodeFrame(m, frame)) throw std::runtime_error(e.text());
  return std::string(frame.view());
}

std::string encodeHeartbeat() {
  rpc::protocol::RpcMessage m;
  m.setHeartbeat(true);
  m.setSerializeType(rpc::protocol::SerializeType::MsgPack);
  m.setPayload(
      rpc::msgpack::fromJson(std::to_string(Clock::now().time_since_epoch().count())).valueOr(""));
  rpc::protocol::FrameBuffer frame;
  rpc::protocol::encodeFrame(m, frame);
  return std::string(frame.view());
}

// Reply frames are only split, not decoded: sequence number and status.
struct ReplyHead {
  uint64_t seq;
  bool error;
};

// Takes whole frames off the front of `buf`; false on a malformed stream.
template <class F>
bool takeFrames(std::string& buf, size_t& start, F&& onFrame) {
  while (buf.size() - start >= rpc::protocol::kFramePrefixSize) {
    const auto* p = reinterpret_cast<const uint8_t*>(buf.data() + start);
    if (p[0] != rpc::protocol::kMagicNumber) return false;
    size_t total = rpc::protocol::kFramePrefixSize + rpc::protocol::detail::loadBe32(p + 12);
    if (buf.size() - start < total) break;
    onFrame(ReplyHead{rpc::protocol::detail::loadBe64(p + 4), (p[2] & 0x03) == 1});
    start += total;
  }
  if (start == buf.size()) {
    buf.clear();
    start = 0;
  } else if (start > 64 * 1024) {
    buf.erase(0, start);
    start = 0;
  }
  return true;
}

struct Shared {
  const Options& options;
  std::string frame;
  Clock::time_point stopAt;
  std::atomic<uint64_t> issued{0};

  bool takeOne() {
    if (options.duration > 0) return Clock::now() < stopAt;
    return issued.fetch_add(1, std::memory_order_relaxed) < options.requests;
  }
};

// One per I/O thread, touched only on that thread.
struct Stats {
  std::vector<uint32_t> latencyNs;
  uint64_t errors = 0;
  uint64_t failedConnections = 0;
  int active = 0;  // connections not finished yet
  asio::steady_timer* limit = nullptr;

  void finished() {
    if (--active == 0 && limit) limit->cancel();
  }
};

class LoadConnection : public std::enable_shared_from_this<LoadConnection> {
 public:
  LoadConnection(asio::io_context& io, Shared& shared, Stats& stats)
      : socket_(io), shared_(shared), stats_(stats) {}

  void start(const tcp::endpoint& server) {
    socket_.async_connect(server, [self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) {
        ++self->stats_.failedConnections;
        self->stats_.finished();
        return;
      }
      self->socket_.set_option(tcp::no_delay(true));
      self->issue(self->shared_.options.inflight);
      self->read();
    });
  }

  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  void issue(int n) {
    auto now = Clock::now();
    for (int i = 0; i < n && shared_.takeOne(); ++i) {
      uint64_t seq = nextSeq_++;
      size_t at = out_.size();
      out_ += shared_.frame;
      rpc::protocol::detail::storeBe64(reinterpret_cast<uint8_t*>(out_.data() + at + 4), seq);
      sentAt_.emplace(seq, now);
    }
    flush();
    if (sentAt_.empty() && writing_.empty()) close();  // nothing more to do
  }

  void flush() {
    if (!writing_.empty() || out_.empty()) return;
    writing_.swap(out_);
    asio::async_write(socket_, asio::buffer(writing_),
                      [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                        self->writing_.clear();
                        if (ec) return self->close();
                        self->flush();
                      });
  }

  void read() {
    in_.resize(inUsed_ + 64 * 1024);
    socket_.async_read_some(asio::buffer(in_.data() + inUsed_, 64 * 1024),
                            [self = shared_from_this()](const boost::system::error_code& ec,
                                                        size_t n) { self->onRead(ec, n); });
  }

  void onRead(const boost::system::error_code& ec, size_t n) {
    if (ec) {
      stats_.errors += sentAt_.size();  // outstanding requests never answered
      sentAt_.clear();
      stats_.finished();
      return;
    }
    inUsed_ += n;
    in_.resize(inUsed_);
    auto now = Clock::now();
    int done = 0;
    bool ok = takeFrames(in_, inStart_, [&](const ReplyHead& r) {
      auto it = sentAt_.find(r.seq);
      if (it == sentAt_.end()) return;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - it->second).count();
      stats_.latencyNs.push_back(static_cast<uint32_t>(std::min<int64_t>(ns, UINT32_MAX)));
      if (r.error) ++stats_.errors;
      sentAt_.erase(it);
      ++done;
    });
    inUsed_ = in_.size();
    if (!ok) {
      std::fprintf(stderr, "loadgen: malformed reply stream\n");
      return close();
    }
    if (done > 0) issue(done);
    read();
  }

  tcp::socket socket_;
  Shared& shared_;
  Stats& stats_;
  uint64_t nextSeq_ = 1;
  std::unordered_map<uint64_t, Clock::time_point> sentAt_;
  std::string out_, writing_, in_;
  size_t inUsed_ = 0, inStart_ = 0;
};

double percentileMicros(std::vector<uint32_t>& sorted, double q) {
  if (sorted.empty()) return 0;
  size_t i =
      std::min(sorted.size() - 1, static_cast<size_t>(q * static_cast<double>(sorted.size())));
  return sorted[i] / 1000.0;
}

}  // namespace

int runLoad(const Options& o) {
  Shared shared{o, encodeRequest(o), {}, {}};
  tcp::endpoint server = resolveEndpoint(o.address);
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<Stats> stats(o.threads);
  std::vector<std::vector<std::shared_ptr<LoadConnection>>> conns(o.threads);
  for (int t = 0; t < o.threads; ++t) ios.push_back(std::make_unique<asio::io_context>());

  auto begin = Clock::now();
  shared.stopAt = begin + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(o.duration));
  for (int c = 0; c < o.connections; ++c) {
    int t = c % o.threads;
    auto conn = std::make_shared<LoadConnection>(*ios[t], shared, stats[t]);
    conns[t].push_back(conn);
    ++stats[t].active;
    conn->start(server);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; ++t) {
    threads.emplace_back([&, t] {
      // The hard limit: whatever is still open then is closed.
      asio::steady_timer limit(*ios[t], std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(o.timeout)));
      stats[t].limit = &limit;
      limit.async_wait([&, t](const boost::system::error_code& ec) {
        if (ec) return;
        std::fprintf(stderr, "loadgen: time limit reached, closing\n");
        for (auto& c : conns[t]) c->close();
      });
      ios[t]->run();
      stats[t].limit = nullptr;
    });
  }
  for (auto& th : threads) th.join();
  double seconds = std::chrono::duration<double>(Clock::now() - begin).count();

  std::vector<uint32_t> all;
  uint64_t errors = 0, failed = 0;
  for (auto& s : stats) {
    all.insert(all.end(), s.latencyNs.begin(), s.latencyNs.end());
    errors += s.errors;
    failed += s.failedConnections;
  }
  std::sort(all.begin(), all.end());
  std::printf(
      "loadgen: %s %s, %d connections x %d in flight: %zu replies in %.2f s, %.0f req/s, "
      "errors %llu, failed connections %llu, latency p50 %.1f us, p99 %.1f us, p999 %.1f us\n",
      o.service.c_str(), o.method.c_str(), o.connections, o.inflight, all.size(), seconds,
      static_cast<double>(all.size()) / seconds, static_cast<unsigned long long>(errors),
      static_cast<unsigned long long>(failed), percentileMicros(all, 0.50),
      percentileMicros(all, 0.99), percentileMicros(all, 0.999));
  std::fflush(stdout);
  return errors == 0 && failed == 0 ? 0 : 1;
}

namespace {

// Opens, says one heartbeat, then waits until told to close.
class IdleConnection : public std::enable_shared_from_this<IdleConnection> {
 public:
  using Done = std::function<void(bool ok)>;
  IdleConnection(asio::io_context& io, const std::string& heartbeat, Done done)
      : socket_(io), heartbeat_(heartbeat), done_(std::move(done)) {}

  void start(const tcp::endpoint& server) {
    socket_.async_connect(server, [self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return self->done_(false);
      asio::async_write(self->socket_, asio::buffer(self->heartbeat_),
                        [self](const boost::system::error_code& wec, size_t) {
                          if (wec) return self->done_(false);
                          self->readEcho();
                        });
    });
  }

  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  void readEcho() {
    in_.resize(in_.size() + 256);
    socket_.async_read_some(
        asio::buffer(in_.data() + used_, 256),
        [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
          if (ec) return self->done_(false);
          self->used_ += n;
          self->in_.resize(self->used_);
          if (self->used_ >= self->heartbeat_.size()) {
            self->in_ = std::string();
            return self->done_(true);
          }
          self->readEcho();
        });
  }

  tcp::socket socket_;
  const std::string& heartbeat_;
  Done done_;
  std::string in_;
  size_t used_ = 0;
};

}  // namespace

int runIdle(const Options& o) {
  constexpr int kConnectingAtOnce = 256;
  asio::io_context io;
  tcp::endpoint server = resolveEndpoint(o.address);
  const std::string heartbeat = encodeHeartbeat();
  std::vector<std::shared_ptr<IdleConnection>> conns;
  conns.reserve(o.idle);
  int started = 0, open = 0, failed = 0;
  auto begin = Clock::now();
  asio::steady_timer timer(io);
  asio::steady_timer limit(io);

  std::function<void()> startNext;
  auto closeAll = [&] {
    for (auto& c : conns) c->close();
  };
  auto onDone = [&](bool ok) {
    ok ? ++open : ++failed;
    if (open + failed < o.idle) return startNext();
    std::printf("loadgen: idle: %d connections open, %d failed, in %.2f s\n", open, failed,
                std::chrono::duration<double>(Clock::now() - begin).count());
    std::fflush(stdout);
    timer.expires_after(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.hold)));
    timer.async_wait([&](const boost::system::error_code&) {
      closeAll();
      limit.cancel();
    });
  };
  startNext = [&] {
    if (started >= o.idle) return;
    ++started;
    auto c = std::make_shared<IdleConnection>(io, heartbeat, onDone);
    conns.push_back(c);
    c->start(server);
  };
  for (int i = 0; i < std::min(o.idle, kConnectingAtOnce); ++i) startNext();

  // Hard limit on the whole run.
  limit.expires_after(std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(o.timeout + o.hold)));
  limit.async_wait([&](const boost::system::error_code& ec) {
    if (!ec) closeAll(), timer.cancel();
  });
  io.run_for(std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(o.timeout + o.hold + 5)));
  return failed == 0 ? 0 : 1;
}

}  // namespace loadgen
