#include "rpc/tls/tls_context.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>

#include "base/file_read.h"

namespace rpc::tls {

namespace ssl = boost::asio::ssl;

namespace {

// OpenSSL's reason for the last failure, and an empty queue for the next
// step. The reasons name what was wrong ("no start line", "bad decrypt"),
// never the bytes.
std::string takeReason() {
  unsigned long code = ERR_peek_last_error();
  std::string reason;
  if (code != 0) {
    const char* text = ERR_reason_error_string(code);
    reason = text ? text : fmt::format("error {:#x}", code);
  }
  ERR_clear_error();
  return reason.empty() ? "unknown reason" : reason;
}

// The file's bytes, or the error naming the key and the file.
base::Error readPem(const std::string& file, std::string_view key, std::string& text) {
  if (base::FileReadFailure failure = base::readFile(file, text)) {
    return base::Error::failed(
        fmt::format("{} {}: {}: {}", key, file, failure.step, std::strerror(failure.err)));
  }
  return {};
}

// Key bytes are wiped once OpenSSL has its own copy.
struct WipedText {
  std::string text;
  ~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }
};

}  // namespace

base::Result<std::shared_ptr<ssl::context>> makeContext(ssl::context::method method) {
  ERR_clear_error();
  auto context = std::make_shared<ssl::context>(method);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_compression |
                       ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                       ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
    return base::Error::failed("tls: cannot require TLS 1.2: " + takeReason());
  }
  // An encrypted key fails to load instead of asking a terminal.
  context->set_password_callback(
      [](size_t, ssl::context::password_purpose) { return std::string(); });
  return context;
}

base::Error trustAuthorities(ssl::context& context, const std::string& file, std::string_view key,
                             bool askClients) {
  std::string text;
  if (base::Error e = readPem(file, key, text)) return e;
  ERR_clear_error();
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio) return base::Error::failed(fmt::format("{} {}: out of memory", key, file));
  SSL_CTX* native = context.native_handle();
  X509_STORE* store = SSL_CTX_get_cert_store(native);
  int count = 0;
  base::Error error;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++count;
    bool added = X509_STORE_add_cert(store, cert) == 1;
    // The same authority twice in the file is harmless.
    if (!added && ERR_GET_REASON(ERR_peek_last_error()) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
      ERR_clear_error();
      added = true;
    }
    if (added && askClients) added = SSL_CTX_add_client_CA(native, cert) == 1;
    X509_free(cert);
    if (!added) {
      error = base::Error::failed(
          fmt::format("{} {}: certificate {} not taken: {}", key, file, count, takeReason()));
      break;
    }
  }
  BIO_free(bio);
  if (error) return error;
  // The loop ends on the end of the text (no PEM start line left) or on a
  // certificate that does not parse.
  unsigned long last = ERR_peek_last_error();
  if (last != 0 && ERR_GET_REASON(last) != PEM_R_NO_START_LINE) {
    return base::Error::failed(fmt::format("{} {}: certificate {} does not parse: {}", key, file,
                                           count + 1, takeReason()));
  }
  ERR_clear_error();
  if (count == 0) {
    return base::Error::failed(fmt::format("{} {}: no PEM certificate in it", key, file));
  }
  return {};
}

base::Result<std::shared_ptr<ssl::context>> makeServerContext(const ServerFiles& files) {
  if (files.certFile.empty() || files.keyFile.empty()) {
    return base::Error::failed("TlsCertFile and TlsKeyFile go together");
  }
  std::string cert;
  if (base::Error e = readPem(files.certFile, "TlsCertFile", cert)) return e;
  WipedText key;
  if (base::Error e = readPem(files.keyFile, "TlsKeyFile", key.text)) return e;

  base::Result<std::shared_ptr<ssl::context>> made = makeContext(ssl::context::tls_server);
  if (!made) return made;
  ssl::context& context = **made;
  boost::system::error_code ec;
  context.use_certificate_chain(boost::asio::buffer(cert), ec);
  if (ec) {
    return base::Error::failed(
        fmt::format("TlsCertFile {}: no PEM certificate: {}", files.certFile, takeReason()));
  }
  context.use_private_key(boost::asio::buffer(key.text), ssl::context::pem, ec);
  if (ec) {
    return base::Error::failed(fmt::format("TlsKeyFile {}: no unencrypted PEM private key: {}",
                                           files.keyFile, takeReason()));
  }
  if (SSL_CTX_check_private_key(context.native_handle()) != 1) {
    ERR_clear_error();
    return base::Error::failed(
        fmt::format("TlsKeyFile {}: not the key of the certificate in TlsCertFile {}",
                    files.keyFile, files.certFile));
  }
  if (!files.clientCaFile.empty()) {
    if (base::Error e = trustAuthorities(context, files.clientCaFile, "TlsClientCaFile", true)) {
      return e;
    }
    context.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    // Resumed sessions of verified clients need a context to be bound to.
    static const unsigned char kSessionContext[] = "nf-tls";
    SSL_CTX_set_session_id_context(context.native_handle(), kSessionContext,
                                   sizeof(kSessionContext) - 1);
  }
  return made;
}

}  // namespace rpc::tls
