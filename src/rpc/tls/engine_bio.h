// What the direct readers and writers of a TLS connection share
// (record_reader.h, record_writer.h): the engine's types, declared without
// OpenSSL's headers, the socket they use, and the making of a BIO type whose
// reads or writes call back into one object. Only in builds with TLS.
#pragma once

#if !NF_HAVE_TLS
#error "this build has no TLS"
#endif

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>

struct ssl_st;
struct bio_st;
struct bio_method_st;

namespace rpc::tls {

using EngineSocket = boost::asio::ip::tcp::socket;
// The completion of an asynchronous read or write: (error, plaintext bytes).
using EngineDone = std::function<void(const boost::system::error_code&, size_t)>;

// A new BIO type named `name`; a null callback is left out. Made once per
// caller (a function-local static) and kept for the process's life.
bio_method_st* makeBioMethod(const char* name, int (*read)(bio_st*, char*, int),
                             int (*write)(bio_st*, const char*, int),
                             long (*control)(bio_st*, int, long, void*));

}  // namespace rpc::tls
