// The monitor over HTTPS, with OpenSSL clients: one port for TLS and plain
// HTTP (or TLS only), mutual TLS, and a reloaded certificate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>

#include "rpc/tls/test_certs.h"
#include "servers/monitor/monitor.h"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using test_certs::Pem;
using ::testing::HasSubstr;

// A client sends this in its Authorization header and start() hands it to the server, so both
// sides must use the same constant.
const std::string kToken = "tls-monitor-token";

struct Answer {
  int status = 0;  // 0: no answer (the error says why)
  std::string body;
  boost::system::error_code error;
};

// GET `target` with the token on a kept-alive connection.
template <class Stream>
Answer get(Stream& stream, beast::flat_buffer& buffer, const std::string& target) {
  http::request<http::empty_body> req(http::verb::get, target, 11);
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::authorization, "Bearer " + kToken);
  Answer a;
  // A failed write or read returns early with status still 0. The status is set only after a whole
  // response has arrived, so a non-zero status implies that error is clear.
  http::write(stream, req, a.error);
  if (a.error) return a;
  http::response<http::string_body> res;
  // The read may take in bytes beyond this response and leaves them in the buffer, so each
  // connection needs one buffer that lasts as long as it does.
  http::read(stream, buffer, res, a.error);
  if (a.error) return a;
  a.status = res.result_int();
  a.body = res.body();
  return a;
}

// An HTTPS client; a connection is kept for following requests.
class HttpsClient : public test_certs::LoopbackTlsClient {
 public:
  using LoopbackTlsClient::LoopbackTlsClient;
  // The leading :: is needed: a plain get would find this member first and hide the free template.
  Answer get(const std::string& target) { return ::get(stream(), buffer_, target); }

 private:
  beast::flat_buffer buffer_;
};

// Opens a new connection for one request and closes it on return. A failed TCP connect throws, so
// Answer.error reports only failures of the HTTP exchange.
Answer plainGet(int port, const std::string& target) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), uint16_t(port)});
  beast::flat_buffer buffer;
  return get(socket, buffer, target);
}

class MonitorTls : public ::testing::Test {
 protected:
  std::string writeFile(const std::string& name, const std::string& text) {
    return dir_.write(name, text);
  }
  // Writes the PEM files under fixed names, so a later call overwrites the earlier ones, and a
  // test can swap a certificate by writing the same names again. Returns null after a failed load,
  // with the failure already recorded.
  std::shared_ptr<rpc::tls::ServerTls> load(const Pem& server, const Pem* clientCa = nullptr) {
    rpc::tls::ServerFiles files{.certFile = writeFile("cert.pem", server.cert),
                                .keyFile = writeFile("key.pem", server.key)};
    if (clientCa) files.clientCaFile = writeFile("clients.pem", clientCa->cert);
    auto loaded = rpc::tls::ServerTls::load(files);
    EXPECT_TRUE(loaded.ok()) << loaded.error().text();
    return loaded.valueOr(nullptr);
  }
  // Returns the port the server reports, or 0 if it did not start. No port is passed in, so
  // callers must use the returned one.
  int start(std::shared_ptr<rpc::tls::ServerTls> tls, bool required) {
    base::Result<std::unique_ptr<monitor::Server>> r = monitor::Start({.host = "127.0.0.1",
                                                                       .logPath = {},
                                                                       .access = {.token = kToken},
                                                                       .tls = std::move(tls),
                                                                       .tlsRequired = required});
    EXPECT_TRUE(r.ok()) << r.error().text();
    if (!r) return 0;
    // The previous server, if any, is destroyed here, after the new one has started.
    server_ = std::move(*r);
    return server_->port();
  }

  test_certs::TempDir dir_;
  const Pem ca_ = test_certs::authority("monitor ca");
  std::unique_ptr<monitor::Server> server_;
};

TEST_F(MonitorTls, ServesHttpsAndPlainHttpUnlessTlsIsRequired) {
  for (bool required : {false, true}) {
    SCOPED_TRACE(required ? "TLS required" : "TLS optional");
    int port = start(load(test_certs::signedBy(ca_, "monitor")), required);
    HttpsClient client(ca_);
    // connect() returns an error code, so false means that the connection was made.
    ASSERT_FALSE(client.connect(port));
    Answer status = client.get("/status");
    EXPECT_EQ(status.status, 200) << status.error.message();
    Answer metrics = client.get("/metrics");
    EXPECT_EQ(metrics.status, 200) << metrics.error.message();
    EXPECT_THAT(metrics.body, HasSubstr("# TYPE"));

    Answer plain = plainGet(port, "/metrics");
    if (required) {
      // A TLS-only port may fail the plain request on the write or on the read; both leave status
      // 0 and set error.
      EXPECT_EQ(plain.status, 0);
      EXPECT_TRUE(plain.error);
    } else {
      EXPECT_EQ(plain.status, 200) << plain.error.message();
    }
  }
}

TEST_F(MonitorTls, MutualTlsRefusesAClientWithoutACertificate) {
  // Clients are signed by a different authority from the server's, so the server must check them
  // against clientCaFile, while clients still trust ca_.
  const Pem clientCa = test_certs::authority("operators");
  int port = start(load(test_certs::signedBy(ca_, "monitor"), &clientCa), true);

  const Pem operatorCert = test_certs::signedBy(clientCa, "operator");
  HttpsClient member(ca_, &operatorCert);
  ASSERT_FALSE(member.connect(port));
  EXPECT_EQ(member.get("/metrics").status, 200);

  // Under TLS 1.3 the refusal may come only with the first answer.
  HttpsClient anonymous(ca_);
  boost::system::error_code ec = anonymous.connect(port);
  Answer a;
  // If the handshake already failed, no request is sent and the Answer keeps its defaults, so the
  // status check below holds in both cases.
  if (!ec) a = anonymous.get("/metrics");
  EXPECT_TRUE(ec || a.error);
  EXPECT_EQ(a.status, 0);
}

TEST_F(MonitorTls, AReloadedCertificateServesNewHandshakesWhileOldConnectionsGoOn) {
  // The test keeps its own pointer to the object the server uses, so reload() below acts on the
  // running server.
  std::shared_ptr<rpc::tls::ServerTls> tls = load(test_certs::signedBy(ca_, "monitor"));
  int port = start(tls, false);
  HttpsClient established(ca_);
  ASSERT_FALSE(established.connect(port));
  ASSERT_EQ(established.get("/healthz").status, 200);

  // A new authority shows which certificate is served: a client trusting only renewedCa must
  // connect, and one trusting only ca_ must fail.
  const Pem renewedCa = test_certs::authority("renewed ca");
  const Pem renewed = test_certs::signedBy(renewedCa, "monitor");
  // Certificate and key must both be replaced before reload(), since a certificate does not match
  // another pair's key.
  writeFile("cert.pem", renewed.cert);
  writeFile("key.pem", renewed.key);
  ASSERT_FALSE(tls->reload());

  HttpsClient fresh(renewedCa);
  ASSERT_FALSE(fresh.connect(port));
  EXPECT_EQ(fresh.get("/metrics").status, 200);
  HttpsClient stale(ca_);
  EXPECT_TRUE(stale.connect(port));
  EXPECT_EQ(established.get("/metrics").status, 200);
}

}  // namespace
