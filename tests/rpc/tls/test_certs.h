// Certificates made at test time (nothing with a key is kept in the tree):
// an authority, and certificates it signs for a server or a client.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace test_certs {

struct Pem {
  std::string cert;
  std::string key;
};

namespace detail {

inline std::string bioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(size));
  BIO_free(bio);
  return text;
}

inline void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("test certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A P-256 key and a certificate for `cn`, signed by `issuer` (self-signed
// when null).
inline Pem make(const std::string& cn, const Pem* issuer, bool isCa,
                const std::string& names = "DNS:localhost,IP:127.0.0.1,IP:::1") {
  static long serial = 1;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++ + static_cast<long>(getpid()) * 1000);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* issuerCert = cert;
  EVP_PKEY* signKey = key;
  if (issuer) {
    BIO* cb = BIO_new_mem_buf(issuer->cert.data(), static_cast<int>(issuer->cert.size()));
    issuerCert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(issuer->key.data(), static_cast<int>(issuer->key.size()));
    signKey = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
  }
  X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
  if (isCa) {
    addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert, issuerCert, NID_basic_constraints, "CA:FALSE");
    addExtension(cert, issuerCert, NID_subject_alt_name, names.c_str());
  }
  X509_sign(cert, signKey, EVP_sha256());
  Pem pem;
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, cert);
  pem.cert = bioText(out);
  out = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  pem.key = bioText(out);
  if (issuer) {
    X509_free(issuerCert);
    EVP_PKEY_free(signKey);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

}  // namespace detail

inline Pem authority(const std::string& cn) {
  return detail::make(cn, nullptr, true);
}
// A certificate for localhost, 127.0.0.1 and ::1 (or for `names`, as in
// "IP:198.51.100.7"), usable by a server or a client.
inline Pem signedBy(const Pem& ca, const std::string& cn) {
  return detail::make(cn, &ca, false);
}
inline Pem signedBy(const Pem& ca, const std::string& cn, const std::string& names) {
  return detail::make(cn, &ca, false, names);
}

// A folder of its own, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nftls.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Writes `text` to `name` in the folder (replacing it whole) and returns its path.
  std::string write(const std::string& name, const std::string& text) const {
    std::filesystem::path tmp = dir_ / (name + ".tmp");
    std::ofstream(tmp, std::ios::binary) << text;
    std::filesystem::rename(tmp, dir_ / name);
    return (dir_ / name).string();
  }
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// A blocking OpenSSL client of a loopback port that trusts `trusted` only,
// shows `own` when given, and caps its protocol at `maxVersion` (0: no cap).
class LoopbackTlsClient {
 public:
  explicit LoopbackTlsClient(const Pem& trusted, const Pem* own = nullptr, int maxVersion = 0) {
    context_.add_certificate_authority(boost::asio::buffer(trusted.cert));
    context_.set_verify_mode(boost::asio::ssl::verify_peer);
    if (own) {
      context_.use_certificate_chain(boost::asio::buffer(own->cert));
      context_.use_private_key(boost::asio::buffer(own->key), boost::asio::ssl::context::pem);
    }
    if (maxVersion) SSL_CTX_set_max_proto_version(context_.native_handle(), maxVersion);
  }

  // Connects to 127.0.0.1:port and completes the handshake.
  boost::system::error_code connect(int port) {
    // A stream copies the context's settings when made: made after them.
    stream_.emplace(io_, context_);
    boost::system::error_code ec;
    stream_->lowest_layer().connect(
        {boost::asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)}, ec);
    if (!ec) stream_->handshake(boost::asio::ssl::stream_base::client, ec);
    return ec;
  }

  boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream() { return *stream_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ssl::context context_{boost::asio::ssl::context::tls_client};
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> stream_;
};

}  // namespace test_certs
