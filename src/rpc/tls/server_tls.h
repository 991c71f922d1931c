// The certificate a TLS port presents, and the authority its clients'
// certificates must come from under mutual TLS: loaded at start, reloaded on
// request (SIGHUP) without touching the connections already set up.
//
//   auto loaded = rpc::tls::ServerTls::load({.certFile = "cert.pem", .keyFile = "key.pem"});
//   if (loaded.error) ...;                  // names the file, never the key
//   acceptTls(*loaded.tls, std::move(socket), firstBytes, timeout, done);  // tls_accept.h
//   loaded.tls->reload();                   // new handshakes get the new files
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace boost::asio::ssl {
class context;
}

namespace rpc::tls {

// PEM files; a relative path is taken from the working directory.
struct ServerFiles {
  std::string certFile{};      // the certificate, then its chain
  std::string keyFile{};       // the certificate's private key, unencrypted
  std::string clientCaFile{};  // "": no client certificate asked for
};

class ServerTls {
 public:
  // Reads and checks the files: the certificate, its key (which must match
  // it) and the client authorities. The error names the key and the file and
  // says what is wrong; it never quotes what a file holds.
  static base::Result<std::shared_ptr<ServerTls>> load(ServerFiles files);

  // The context of the next handshake. A connection keeps the context it
  // began with as long as it lives, so a reload never touches it.
  std::shared_ptr<boost::asio::ssl::context> current() const;

  // Reads the same files again; on success the next handshakes use them.
  // On an error the context in use stays and the error says why.
  base::Error reload();

  const ServerFiles& files() const { return files_; }
  bool mutual() const { return !files_.clientCaFile.empty(); }

  explicit ServerTls(ServerFiles files, std::shared_ptr<boost::asio::ssl::context> context);

 private:
  const ServerFiles files_;
  mutable std::mutex lock_;
  std::shared_ptr<boost::asio::ssl::context> context_;
};

}  // namespace rpc::tls
