// The handshake of an accepted connection against OpenSSL clients, the
// certificate holder's loading and reloading.
#include "rpc/tls/tls_accept.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "rpc/tls/client_tls.h"
#include "rpc/tls/server_tls.h"
#include "rpc/tls/test_certs.h"
#include "rpc/tls/tls_hello.h"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using rpc::tls::ServerFiles;
using rpc::tls::ServerTls;
using test_certs::Pem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Files of a server certificate signed by `ca`, and of `clientCa` when given.
ServerFiles writeServerFiles(const test_certs::TempDir& dir, const Pem& server,
                             const Pem* clientCa = nullptr) {
  // The names are fixed, so a second call with the same folder replaces the files of the first.
  ServerFiles files{.certFile = dir.write("cert.pem", server.cert),
                    .keyFile = dir.write("key.pem", server.key)};
  if (clientCa) files.clientCaFile = dir.write("clients.pem", clientCa->cert);
  return files;
}

// Returns null after a failed load, with the failure already reported. EXPECT is used because
// ASSERT cannot return from a function that has a result.
std::shared_ptr<ServerTls> loadOrFail(const ServerFiles& files) {
  base::Result<std::shared_ptr<ServerTls>> loaded = ServerTls::load(files);
  EXPECT_TRUE(loaded.ok()) << loaded.error().text();
  return loaded.valueOr(nullptr);
}

// Accepts on loopback, reads the first bytes as a port demux does, hands
// them to acceptTls and echoes what arrives over TLS. Each handshake's
// outcome is queued for the test.
class EchoServer {
 public:
  EchoServer(std::shared_ptr<ServerTls> tls, std::chrono::milliseconds timeout = 10s)
      : tls_(std::move(tls)), timeout_(timeout) {
    // Port 0 lets the system pick a free port, which port() reports. The first accept is queued
    // before the thread starts, because io_.run() returns at once when it has no work.
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoServer() {
    // The handlers capture this, so the thread has to be joined before the members go away. stop()
    // makes run() return even with an accept or an echo still pending.
    io_.stop();
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

  // The next handshake's outcome; a test failure when none comes in time.
  base::Error nextOutcome() {
    // Outcomes come out in the order the handshakes ended. A test has to take one for every
    // connection it makes, or a later check reads the outcome of an earlier handshake. The 30s
    // limit is longer than the default 10s handshake timeout, so a stalled handshake still arrives
    // here as an outcome.
    std::unique_lock hold(lock_);
    if (!changed_.wait_for(hold, 30s, [&] { return !outcomes_.empty(); })) {
      ADD_FAILURE() << "no handshake ended";
      return base::Error::failed("none");
    }
    base::Error e = outcomes_.front();
    outcomes_.pop_front();
    return e;
  }

 private:
  using Stream = rpc::tls::TlsStream<tcp::socket>;

  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      auto socket = std::make_shared<tcp::socket>(std::move(s));
      // Both the socket and the buffer must outlive this function, so the read handler holds them
      // by shared pointer.
      auto first = std::make_shared<std::array<char, 16>>();
      socket->async_read_some(
          asio::buffer(*first), [this, socket, first](boost::system::error_code ec, size_t n) {
            if (ec) return;
            // These bytes have left the socket for good. They are handed on as head, since the
            // handshake could not otherwise see the start of the client's hello. A read may bring
            // fewer than 16 bytes, hence the length n.
            std::string head(first->data(), n);
            if (!rpc::tls::looksLikeTlsHello(head)) return record(base::Error::failed("not TLS"));
            rpc::tls::acceptTls<tcp::socket>(*tls_, std::move(*socket), head, timeout_,
                                             [this](base::Error e, std::unique_ptr<Stream> stream) {
                                               // Recorded before the echo starts, and for failures
                                               // too, so a test waiting in nextOutcome() hears of
                                               // both.
                                               record(e);
                                               if (stream)
                                                 echo(std::shared_ptr<Stream>(std::move(stream)));
                                             });
          });
      // Accepts the next connection without waiting for this one's handshake, so a stalled client
      // does not hold up the others.
      accept();
    });
  }

  // Alternates one read and one write until either fails. The handlers hold s, which keeps the
  // connection open between steps and drops it when the loop ends. A text of 300 bytes takes at
  // least two rounds, as the buffer holds 256.
  void echo(std::shared_ptr<Stream> s) {
    auto buf = std::make_shared<std::array<char, 256>>();
    s->stream().async_read_some(
        asio::buffer(*buf), [this, s, buf](boost::system::error_code ec, size_t n) {
          if (ec) return;
          asio::async_write(s->stream(), asio::buffer(buf->data(), n),
                            [this, s, buf](boost::system::error_code ec, size_t) {
                              if (!ec) echo(s);
                            });
        });
  }

  // Runs on the I/O thread while nextOutcome() waits on the test's thread, so the queue is touched
  // under the lock.
  void record(base::Error e) {
    std::lock_guard hold(lock_);
    outcomes_.push_back(std::move(e));
    changed_.notify_all();
  }

  std::shared_ptr<ServerTls> tls_;
  std::chrono::milliseconds timeout_;
  asio::io_context io_{1};
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<base::Error> outcomes_;
};

// An OpenSSL client of the echo server.
class Client : public test_certs::LoopbackTlsClient {
 public:
  using LoopbackTlsClient::LoopbackTlsClient;

  // Sends `text` and reads as many bytes back; the error of either step.
  boost::system::error_code echo(const std::string& text, std::string& back) {
    boost::system::error_code ec;
    asio::write(stream(), asio::buffer(text), ec);
    if (ec) return ec;
    // asio::read fills the whole buffer before it returns, so the size set here decides how many
    // bytes are awaited.
    back.assign(text.size(), '\0');
    asio::read(stream(), asio::buffer(back), ec);
    return ec;
  }
};

TEST(TlsAccept, HandshakeAfterTheDemuxReadTheFirstBytes) {
  test_certs::TempDir dir;
  const Pem ca = test_certs::authority("test ca");
  EchoServer server(loadOrFail(writeServerFiles(dir, test_certs::signedBy(ca, "server"))));

  Client client(ca);
  ASSERT_FALSE(client.connect(server.port()));
  EXPECT_FALSE(server.nextOutcome());
  std::string back;
  ASSERT_FALSE(client.echo("over tls", back));
  EXPECT_EQ(back, "over tls");

  // A client trusting another authority refuses the server's certificate.
  Client stranger(test_certs::authority("other ca"));
  // The refusal is the client's, yet the server sees its own handshake break off, which it reports
  // as Disconnected.
  EXPECT_TRUE(stranger.connect(server.port()));
  EXPECT_EQ(server.nextOutcome().kind(), base::Error::Kind::Disconnected);
}

TEST(TlsAccept, RefusesProtocolsBeforeTls12) {
  test_certs::TempDir dir;
  const Pem ca = test_certs::authority("test ca");
  EchoServer server(loadOrFail(writeServerFiles(dir, test_certs::signedBy(ca, "server"))));
  // Capped at TLS 1.1, this client has no version in common with a server that starts at 1.2.
  Client old(ca, nullptr, TLS1_1_VERSION);
  EXPECT_TRUE(old.connect(server.port()));
  EXPECT_EQ(server.nextOutcome().kind(), base::Error::Kind::Disconnected);
}

TEST(TlsAccept, MutualTlsTakesOnlyClientsOfTheConfiguredAuthority) {
  test_certs::TempDir dir;
  const Pem ca = test_certs::authority("server ca");
  const Pem clientCa = test_certs::authority("client ca");
  EchoServer server(
      loadOrFail(writeServerFiles(dir, test_certs::signedBy(ca, "server"), &clientCa)));

  const Pem member = test_certs::signedBy(clientCa, "member");
  Client good(ca, &member);
  ASSERT_FALSE(good.connect(server.port()));
  EXPECT_FALSE(server.nextOutcome());
  std::string back;
  EXPECT_FALSE(good.echo("hello", back));
  EXPECT_EQ(back, "hello");

  // Under TLS 1.3 the client may finish its side before the server refuses
  // it, so the refusal shows at the latest on the first exchange.
  const Pem outsider = test_certs::signedBy(test_certs::authority("rogue ca"), "outsider");
  // The cast gives both list elements the same type; a bare nullptr beside a pointer would not let
  // the loop deduce one.
  for (const Pem* own : {static_cast<const Pem*>(nullptr), &outsider}) {
    Client refused(ca, own);
    boost::system::error_code ec = refused.connect(server.port());
    if (!ec) ec = refused.echo("hello", back);
    EXPECT_TRUE(ec) << (own ? "foreign certificate" : "no certificate");
    EXPECT_EQ(server.nextOutcome().kind(), base::Error::Kind::Disconnected);
  }
}

TEST(TlsAccept, AStalledHandshakeEndsAtTheTimeout) {
  test_certs::TempDir dir;
  const Pem ca = test_certs::authority("test ca");
  // A short timeout in place of the default 10s, so that the test runs into it quickly.
  EchoServer server(loadOrFail(writeServerFiles(dir, test_certs::signedBy(ca, "server"))), 200ms);
  asio::io_context io;
  tcp::socket raw(io);
  raw.connect({asio::ip::address_v4::loopback(), uint16_t(server.port())});
  // A record header that promises a hello which never comes.
  const unsigned char header[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01};
  // The bytes have to pass looksLikeTlsHello(): a head it turns down is recorded as "not TLS"
  // right away, and no handshake timeout would be involved.
  asio::write(raw, asio::buffer(header));
  EXPECT_EQ(server.nextOutcome().kind(), base::Error::Kind::Deadline);
  // And the server closed the connection.
  char byte;
  boost::system::error_code ec;
  // This read blocks until the server sends something or closes. A byte received would leave ec
  // clear and fail the test.
  raw.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec);
}

TEST(TlsAccept, ReloadServesNewHandshakesAndKeepsEstablishedConnections) {
  test_certs::TempDir dir;
  const Pem oldCa = test_certs::authority("old ca");
  const Pem newCa = test_certs::authority("new ca");
  const ServerFiles files = writeServerFiles(dir, test_certs::signedBy(oldCa, "server"));
  // The test and the server share this object, so reload() below acts on the running server.
  std::shared_ptr<ServerTls> tls = loadOrFail(files);
  EchoServer server(tls);

  Client established(oldCa);
  ASSERT_FALSE(established.connect(server.port()));
  EXPECT_FALSE(server.nextOutcome());

  // A half-written renewal (a new certificate, the old key) is refused and
  // the old certificate stays in use.
  const Pem renewed = test_certs::signedBy(newCa, "server");
  // Only the certificate is replaced at first, so the key on disk no longer belongs to it. The
  // error is expected to name the key's setting and path, although the certificate is the file
  // that changed.
  dir.write("cert.pem", renewed.cert);
  base::Error bad = tls->reload();
  EXPECT_THAT(bad.text(), AllOf(HasSubstr("TlsKeyFile"), HasSubstr(files.keyFile)));
  Client stillOld(oldCa);
  EXPECT_FALSE(stillOld.connect(server.port()));
  EXPECT_FALSE(server.nextOutcome());

  // With the matching key in place the pair is whole again and the same reload() succeeds.
  dir.write("key.pem", renewed.key);
  ASSERT_FALSE(tls->reload()) << "reload";
  Client fresh(newCa);
  EXPECT_FALSE(fresh.connect(server.port()));
  EXPECT_FALSE(server.nextOutcome());
  // Trusting only the old authority, this client must now fail, which shows that new handshakes no
  // longer get the old certificate.
  Client stale(oldCa);
  EXPECT_TRUE(stale.connect(server.port()));
  EXPECT_TRUE(server.nextOutcome());

  std::string back;
  // This connection was made before both reloads and has to keep working with the certificate it
  // started with.
  ASSERT_FALSE(established.echo("still here", back));
  EXPECT_EQ(back, "still here");
}

TEST(TlsLoad, BadFilesAreNamedAndTheKeyIsNeverQuoted) {
  test_certs::TempDir dir;
  const Pem ca = test_certs::authority("test ca");
  const Pem server = test_certs::signedBy(ca, "server");
  const Pem other = test_certs::signedBy(ca, "other");
  const std::string cert = dir.write("cert.pem", server.cert);
  const std::string key = dir.write("key.pem", server.key);
  const std::string otherKey = dir.write("other-key.pem", other.key);
  const std::string garbage = dir.write("garbage.pem", "not a PEM file\n");
  const std::string missing = (dir.path() / "missing.pem").string();
  // A key pasted where the certificate belongs must not be echoed back.
  const std::string keyAsCert = dir.write("key-as-cert.pem", server.key);
  // Skips the BEGIN line, which is no secret, and takes 40 characters of the encoded key to search
  // for in the error texts.
  std::string keyBody = server.key.substr(server.key.find('\n') + 1, 40);

  struct Case {
    const char* what;
    ServerFiles files;
    std::string key;
    std::string file;
  };
  // Each case spoils or leaves out one file and keeps the rest usable, so the error has one
  // setting to name. The third value is that setting and the fourth the path expected beside it.
  const Case cases[] = {
      {"missing certificate", {.certFile = missing, .keyFile = key}, "TlsCertFile", missing},
      {"missing key", {.certFile = cert, .keyFile = missing}, "TlsKeyFile", missing},
      {"certificate not PEM", {.certFile = garbage, .keyFile = key}, "TlsCertFile", garbage},
      {"key in the certificate's place",
       {.certFile = keyAsCert, .keyFile = key},
       "TlsCertFile",
       keyAsCert},
      {"key not PEM", {.certFile = cert, .keyFile = garbage}, "TlsKeyFile", garbage},
      {"key of another certificate",
       {.certFile = cert, .keyFile = otherKey},
       "TlsKeyFile",
       otherKey},
      {"client authorities not PEM",
       {.certFile = cert, .keyFile = key, .clientCaFile = garbage},
       "TlsClientCaFile",
       garbage},
      {"client authorities missing",
       {.certFile = cert, .keyFile = key, .clientCaFile = missing},
       "TlsClientCaFile",
       missing},
      {"key without certificate", {.keyFile = key}, "TlsCertFile", ""},
  };
  for (const Case& c : cases) {
    base::Result<std::shared_ptr<ServerTls>> loaded = ServerTls::load(c.files);
    EXPECT_FALSE(loaded.ok()) << c.what;
    EXPECT_THAT(loaded.error().text(),
                AllOf(HasSubstr(c.key), HasSubstr(c.file), Not(HasSubstr(keyBody))))
        << c.what;
  }
}

TEST(TlsClient, VerifiesThePeerAgainstTheConfiguredAuthority) {
  test_certs::TempDir dir;
  const Pem ca = test_certs::authority("subscriber ca");
  EchoServer server(loadOrFail(writeServerFiles(dir, test_certs::signedBy(ca, "subscriber"))));

  for (bool trusted : {true, false}) {
    // The conditional yields a Pem by value, and binding it to a const reference keeps it alive to
    // the end of the round.
    const Pem& trust = trusted ? ca : test_certs::authority("another ca");
    base::Result<std::shared_ptr<ssl::context>> made =
        rpc::tls::makeClientContext(dir.write("trust.pem", trust.cert), "PushTlsCaFile");
    ASSERT_TRUE(made.ok()) << made.error().text();
    asio::io_context io;
    ssl::stream<tcp::socket> stream(io, **made);
    // Server, certificate and address are the same in both rounds, so a different result can come
    // only from the trusted authority.
    stream.lowest_layer().connect({asio::ip::address_v4::loopback(), uint16_t(server.port())});
    boost::system::error_code ec;
    stream.handshake(ssl::stream_base::client, ec);
    EXPECT_EQ(!ec, trusted);
    // Both ends have to agree on the result, and taking the outcome here keeps the queue in step
    // for the next round.
    EXPECT_EQ(!server.nextOutcome(), trusted);
  }
  // The second argument is the setting's name, which the error has to mention when the file cannot
  // be read.
  EXPECT_THAT(rpc::tls::makeClientContext((dir.path() / "none.pem").string(), "PushTlsCaFile")
                  .error()
                  .text(),
              HasSubstr("PushTlsCaFile"));
}

}  // namespace
