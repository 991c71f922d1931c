// A connection whose first bytes do not name a door yet. A router reads
// on `strand` and calls settle() once it handed the socket on or closed it;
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
#include <memory>

#include "metrics/figures.h"
#include "metrics/limits.h"
#include "rpc/server/connection_slot.h"

namespace rpc {

struct Classifying {
  Classifying(boost::asio::ip::tcp::socket s, ConnectionSlot connectionSlot)
      : socket(std::move(s)),
        slot(std::move(connectionSlot)),
        strand(boost::asio::make_strand(socket.get_executor())),
        deadline(strand) {}

  // Arms the deadline; `self` (this object) lives until it fires or is
  // settled. 0 is no deadline.
  static void startDeadline(const std::shared_ptr<Classifying>& self,
                            std::chrono::milliseconds bound) {
    if (bound.count() <= 0) return;
    self->deadline.expires_after(bound);
    self->deadline.async_wait([self](const boost::system::error_code& ec) {
      if (ec || self->settled) return;
      self->settled = true;
      metrics::limitHit(metrics::Site::Port, metrics::Limit::ClassifyTimeout);
      boost::system::error_code ignored;
      self->socket.close(ignored);
    });
  }

  // The socket went to a door or was closed: the deadline no longer
  // applies. On the strand.
  void settle() {
    settled = true;
    deadline.cancel();
  }

  boost::asio::ip::tcp::socket socket;
  ConnectionSlot slot;
  boost::asio::strand<boost::asio::ip::tcp::socket::executor_type> strand;
  boost::asio::steady_timer deadline;
  bool settled = false;  // on the strand
};

}  // namespace rpc
