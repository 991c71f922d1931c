// What the WinHTTP transport refuses, clearly and before any request.
#include <gtest/gtest.h>

#include <fstream>

#include "registry/store/registry_client.h"

namespace {

// Both cases must fail in create() itself, so neither address needs a server behind it. The
// message is compared in full, which makes its wording part of what is tested.
TEST(WinHttpTransport, SettingsWithoutCounterpartAreRefused) {
  struct Case {
    const char* address;
    registry::ClientKind kind;
    std::string caFile;
    const char* want;
  } cases[] = {
      {"unix:///tmp/agent.sock", registry::ClientKind::Store, "",
       "unix socket addresses are not available on this system: unix:///tmp/agent.sock"},
      {"https://127.0.0.1:8501", registry::ClientKind::Agent, "transport-ca.pem",
       "certificate files are not available on this system: TLS uses the system's certificate "
       "store"},
  };
  // The temporary stream closes at the end of this statement, so the file is on disk before
  // create() runs.
  std::ofstream("transport-ca.pem") << "not read: the file only has to exist\n";
  for (const Case& c : cases) {
    registry::ClientSettings settings;
    settings.address = c.address;
    settings.tls.caFile = c.caFile;
    base::Error err = registry::RegistryClient::create(settings, c.kind).error();
    EXPECT_EQ(err.kind(), base::Error::Kind::Failed) << c.address;
    EXPECT_EQ(err.text(), c.want);
  }
}

}  // namespace
