// A connection whose first bytes do not name a door yet. A router reads
// on `strand` and calls settle() once it handed the stream on or closed it;
// until then the deadline closes the socket (counted as a classify timeout)
// when it passes, whether the peer sent part of a request or nothing at all.
// Reads and the deadline share the strand: a loop may be run by two threads
// at once while one of them is stuck in a call.
#pragma once

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "metrics/limits.h"
#include "rpc/server/connection_slot.h"
#include "rpc/server/port_stream.h"
#include "rpc/server/server_figures.h"

namespace rpc {

struct Classifying {
  Classifying(PortStream s, ConnectionSlot connectionSlot)
      : stream(std::move(s)),
        slot(std::move(connectionSlot)),
        strand(boost::asio::make_strand(stream.get_executor())),
        deadline(strand) {}

  // Arms the deadline, counted in `figures` when it fires; `self` (this
  // object) lives until it fires or is settled. 0 is no deadline.
  static void startDeadline(const std::shared_ptr<Classifying>& self,
                            std::chrono::milliseconds bound, const ServerFigures& figures) {
    if (bound.count() <= 0) return;
    self->deadline.expires_after(bound);
    self->deadline.async_wait([self, figures](const boost::system::error_code& ec) {
      if (ec || self->settled) return;
      self->settled = true;
      figures.limitHit(metrics::Site::Port, metrics::Limit::ClassifyTimeout);
      boost::system::error_code ignored;
      self->stream.close(ignored);
    });
  }

  // The socket went to a door or was closed: the deadline no longer
  // applies. On the strand.
  void settle() {
    settled = true;
    deadline.cancel();
  }

  // Closes the connection (the router gave up on it). On the strand.
  void close() {
    boost::system::error_code ignored;
    stream.close(ignored);
  }

  PortStream stream;
  ConnectionSlot slot;
  boost::asio::strand<PortStream::Socket::executor_type> strand;
  boost::asio::steady_timer deadline;
  std::string bytes;     // read so far, on the strand
  bool settled = false;  // on the strand
};

class RpcServer;

// On a port with TLS (RpcServer::setTls), what the first bytes of a plain
// connection say: a TLS ClientHello is handshaken (within the handshake
// time-out, a time-out counted as a classify time-out), and `next` then gets
// the connection anew, encrypted, with no bytes read and a fresh classify
// deadline. True when the connection was taken so (or closed: not TLS on a
// port that requires it, counted as limit "tls_required"); false when it is
// plain and goes on being classified by its bytes. On the strand, after the
// first read (at least one byte, or the end of the stream).
bool takeTls(RpcServer& server, const std::shared_ptr<Classifying>& pending,
             std::function<void(std::shared_ptr<Classifying>)> next);

}  // namespace rpc
