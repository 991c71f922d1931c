// The folder of the registry's key-value store under which every service of
// this system keeps its instances' entries ("<base>/<service>/<address>").
#pragma once

namespace registry {

inline constexpr char kRegistryBasePath[] = "korvalen";

}  // namespace registry
