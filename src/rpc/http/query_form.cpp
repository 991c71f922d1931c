/*
 * Fills metadata from a query through url::readFirstValues and turns its fault, if any, into an
 * error.
 */
#include "rpc/http/query_form.h"

#include "base/url_query.h"

namespace rpc::http {

Error parseQuery(std::string_view query, protocol::Metadata& out) {
  url::PairFault fault = url::readFirstValues(query, out);
  if (fault == url::PairFault::None) return {};
  return Error::failed(std::string(url::faultText(fault)));
}

}  // namespace rpc::http
