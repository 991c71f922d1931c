// The registry agent every instance registers with and looks services up at
// unless told otherwise, fixed at build time (NF_REGISTRY_HOST and
// NF_REGISTRY_PORT): the one place that names it.
//
//   common::ClientPool pool(discoveries);
//   pool.getClient("userservices", registry::builtinRegistryAddress());
#pragma once

#include <string>

namespace registry {

// "host:port" of the built-in registry agent.
std::string builtinRegistryAddress();

}  // namespace registry
