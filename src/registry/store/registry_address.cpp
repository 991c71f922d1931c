/*
 * Joins host and port literals at compile time; a build may define either one itself.
 */
#include "registry/store/registry_address.h"

#ifndef NF_REGISTRY_HOST
#define NF_REGISTRY_HOST "127.0.0.1"
#endif
#ifndef NF_REGISTRY_PORT
#define NF_REGISTRY_PORT "8500"
#endif

namespace registry {

std::string builtinRegistryAddress() {
  return NF_REGISTRY_HOST ":" NF_REGISTRY_PORT;
}

}  // namespace registry
