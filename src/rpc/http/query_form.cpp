#include "rpc/http/query_form.h"

#include "base/url_query.h"

namespace rpc::http {

bool unescapePath(std::string_view in, std::string& out) {
  return url::unescape(in, url::Part::Path, out);
}

Error parseQuery(std::string_view query, protocol::Metadata& out) {
  url::PairFault fault = url::readFirstValues(query, out);
  if (fault == url::PairFault::None) return {};
  return Error::failed(std::string(url::faultText(fault)));
}

std::string encodeQuery(const protocol::Metadata& metadata) {
  return url::encodeQuery(metadata);
}

}  // namespace rpc::http
