/*
 * Drives the HTTP server over loopback sockets to check what the router tests cannot see:
 * connection reuse, the 100-continue handshake, and what becomes of a blocking read when its
 * connection or its server goes away. The server runs on its own thread while the test thread uses
 * blocking socket calls. The store's watch count is the shared evidence, since a parked read holds
 * one watch until it is answered or dropped.
 */
#include "http_server.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "agent.h"
#include "manual_clock.h"
#include "router.h"
#include "store.h"

namespace devreg {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A real server on 127.0.0.1 (free port), driven over raw sockets.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server.listen("127.0.0.1", 0));
    thread = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    asio::post(io, [this] { server.stop(); });
    io.stop();
    thread.join();
  }

  tcp::socket connect() {
    tcp::socket s(client);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
    return s;
  }

  // Reads one response head (and a Content-Length body) from the socket.
  std::string readResponse(tcp::socket& s, std::string& buffer) {
    // read_until may take in bytes past the blank line. They stay in buffer, so the caller must
    // pass the same buffer for each response on a connection.
    const size_t headEnd = asio::read_until(s, asio::dynamic_buffer(buffer), "\r\n\r\n");
    std::string head = buffer.substr(0, headEnd);
    buffer.erase(0, headEnd);
    size_t length = 0;
    // 16 is the length of "Content-Length: ". A head without that field, such as 100 Continue,
    // counts as having no body.
    if (auto pos = head.find("Content-Length: "); pos != std::string::npos) {
      length = std::stoul(head.substr(pos + 16));
    }
    if (buffer.size() < length) {
      // Asks just for the bytes still missing; waiting for more would hang on a keep-alive
      // connection.
      asio::read(s, asio::dynamic_buffer(buffer), asio::transfer_exactly(length - buffer.size()));
    }
    std::string body = buffer.substr(0, length);
    buffer.erase(0, length);
    return head + body;
  }

  testing::ManualClock clock;
  Store store{clock};
  Agent agent{clock, store.nodeName(), "dc1"};
  Router router{store, agent};
  asio::io_context io{1};
  HttpServer server{io, router, false};
  std::thread thread;
  // Never run: the client sockets use blocking calls, which need no event loop.
  asio::io_context client;
};

TEST_F(HttpServerTest, KeepAliveAndExpectContinue) {
  tcp::socket s = connect();
  std::string buffer;
  asio::write(s, asio::buffer(std::string("PUT /v1/kv/k HTTP/1.1\r\nHost: x\r\n"
                                          "Content-Length: 5\r\nExpect: 100-continue\r\n\r\n")));
  // The five body bytes are held back until the interim response arrives, as a client sending
  // Expect does.
  EXPECT_TRUE(readResponse(s, buffer).starts_with("HTTP/1.1 100 Continue"));
  asio::write(s, asio::buffer(std::string("hello")));
  const std::string put = readResponse(s, buffer);
  EXPECT_TRUE(put.starts_with("HTTP/1.1 200")) << put;
  EXPECT_TRUE(put.ends_with("\r\n\r\ntrue")) << put;

  // Same connection, next request.
  asio::write(s, asio::buffer(std::string("GET /v1/kv/k?raw HTTP/1.1\r\nHost: x\r\n\r\n")));
  const std::string get = readResponse(s, buffer);
  EXPECT_TRUE(get.starts_with("HTTP/1.1 200")) << get;
  EXPECT_TRUE(get.ends_with("hello")) << get;
}

TEST_F(HttpServerTest, ClientHangingUpDropsItsBlockingRead) {
  {
    tcp::socket s = connect();
    // An index 100 ahead of the store cannot be satisfied yet, so the read has to park. The manual
    // clock stands still, so the 5m wait cannot end it either.
    const std::string index = std::to_string(store.index() + 100);
    asio::write(
        s, asio::buffer("GET /v1/kv/k?index=" + index + "&wait=5m HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Parking happens on the server thread, so poll, for 200 * 5 ms = 1 s of sleep at most.
    for (int i = 0; i < 200 && store.watchCount() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(store.watchCount(), 1u);
  }  // closes the socket
  for (int i = 0; i < 200 && store.watchCount() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(store.watchCount(), 0u);
}

// Sends a blocking read that parks in `store` and waits until it has.
bool parkRead(tcp::socket& s, Store& store) {
  const std::string index = std::to_string(store.index() + 100);
  asio::write(s,
              asio::buffer("GET /v1/kv/k?index=" + index + "&wait=5m HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < 2000 && store.watchCount() == 0; ++i) std::this_thread::sleep_for(5ms);
  return store.watchCount() == 1;
}

TEST_F(HttpServerTest, StopClosesConnectionsAndDropsTheirParkedReads) {
  tcp::socket s = connect();
  ASSERT_TRUE(parkRead(s, store));
  std::promise<void> stopped;
  asio::post(io, [&] {
    server.stop();
    stopped.set_value();
  });
  // stop() runs on the I/O thread. Once this returns the watches must already be gone, hence no
  // polling below.
  stopped.get_future().wait();
  ASSERT_EQ(store.watchCount(), 0u);
  std::string rest;
  boost::system::error_code ec;
  // Reads until the server closes. End of file with nothing received shows that the parked read
  // was dropped, not answered.
  asio::read(s, asio::dynamic_buffer(rest), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(rest, "");
}

// The store outlives the I/O context here, as it does wherever it is declared
// first: nothing the server handed it may still hold a socket of that
// context when the context is gone.
TEST(HttpServerTeardown, ParkedReadsDoNotOutliveTheIoContext) {
  testing::ManualClock clock;
  Store store{clock};
  Agent agent{clock, store.nodeName(), "dc1"};
  Router router{store, agent};
  asio::io_context client;
  // Lives outside the inner scope, so the client is still connected when the server goes and its
  // hanging up cannot be what clears the watch.
  tcp::socket s(client);
  {
    asio::io_context io{1};
    HttpServer server{io, router, false};
    ASSERT_FALSE(server.listen("127.0.0.1", 0));
    std::thread thread([&] { io.run(); });
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
    EXPECT_TRUE(parkRead(s, store));
    // server.stop() is deliberately not called: destroying the server and the context has to
    // release the watch.
    io.stop();
    thread.join();
  }
  EXPECT_EQ(store.watchCount(), 0u);
}

}  // namespace
}  // namespace devreg
