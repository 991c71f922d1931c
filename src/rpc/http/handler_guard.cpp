#include "rpc/http/handler_guard.h"

#include "base/exception_text.h"
#include "log/log.h"

namespace rpc::http {

void reportHandlerFailure(const ServerFigures& figures, metrics::Site site, std::string_view peer) {
  figures.handlerFailed(site);
  // Formatting may fail as well when memory ran out; the count stands.
  try {
    nflog::Release("%s door: a handler failed (%s); connection from %s closed",
                   metrics::kSiteNames[size_t(site)], base::currentExceptionText(), peer);
  } catch (...) {
  }
}

HttpResponse failureResponse() {
  HttpResponse response;
  response.status = 500;
  response.set("Content-Type", "text/plain; charset=utf-8");
  response.body = "Internal Server Error\n";
  response.closeAfter = true;
  return response;
}

void runGuarded(const ServerFigures& figures, metrics::Door door, std::string_view peer,
                const Responder& respond, const std::function<void()>& work) {
  try {
    work();
    return;
  } catch (...) {
    reportHandlerFailure(figures, metrics::siteOf(door), peer);
  }
  try {
    respond(failureResponse());
  } catch (...) {
    // Out of memory even for the answer: the connection stays until its
    // peer closes it.
  }
}

}  // namespace rpc::http
