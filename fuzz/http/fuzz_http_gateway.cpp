// Gateway request conversion on arbitrary headers. Input: "Name: value"
// lines, an empty line, then the body. Checks that metadata read from the
// Meta header survives writing and reading it again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/url_query.h"
#include "rpc/http/gateway_request.h"
#include "rpc/http/query_form.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  rpc::http::HttpRequest request;
  request.method = "POST";
  while (!in.empty()) {
    size_t end = in.find('\n');
    std::string_view line = in.substr(0, end);
    in = end == std::string_view::npos ? std::string_view{} : in.substr(end + 1);
    if (line.empty()) break;
    size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    std::string_view value =
        colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    request.headers.emplace_back(std::string(name), std::string(value));
  }
  request.body = std::string(in);
  const std::string body = request.body;

  rpc::protocol::RpcMessage message;
  base::Error error = rpc::http::requestFromHttp(request, message);
  if (error) return 0;
  if (message.payload() != body) std::abort();
  if (message.servicePath() != request.header(rpc::http::header::kServicePath)) std::abort();
  if (message.metadata()) {
    rpc::protocol::Metadata again;
    if (rpc::http::parseQuery(base::url::encodeQuery(*message.metadata()), again)) std::abort();
    if (again != *message.metadata()) std::abort();
  }
  return 0;
}
