/*
 * Builds the OpenSSL BIO types through which the record reader and writer exchange ciphertext with
 * the engine.
 */
#include "rpc/tls/engine_bio.h"

#include <openssl/bio.h>

namespace rpc::tls {

namespace {

int markInitialised(BIO* bio) {
  // BIO_read and BIO_write fail while the init flag is unset; returning 1 lets BIO_new succeed.
  BIO_set_init(bio, 1);
  return 1;
}

}  // namespace

bio_method_st* makeBioMethod(const char* name, int (*read)(bio_st*, char*, int),
                             int (*write)(bio_st*, const char*, int),
                             long (*control)(bio_st*, int, long, void*)) {
  BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, name);
  if (read) BIO_meth_set_read(method, read);
  if (write) BIO_meth_set_write(method, write);
  BIO_meth_set_ctrl(method, control);
  BIO_meth_set_create(method, markInitialised);
  return method;
}

}  // namespace rpc::tls
