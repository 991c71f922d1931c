// A one-method service to register on a test server.
#pragma once

#include <string>

#include "base/record.h"
#include "rpc/server/service.h"

namespace registry::testing {

struct EchoText {
  std::string Text;
};
NF_RECORD(EchoText, "test.EchoText", Text)

struct Echo {
  base::Error Say(rpc::CallContext&, const EchoText& in, EchoText& out) {
    out.Text = in.Text;
    return {};
  }
  rpc::Service service() {
    rpc::Service svc(*this, "test.Echo");
    svc.method("Say", &Echo::Say);
    return svc;
  }
};

}  // namespace registry::testing
