// The control API's request path: HTTP framing with the server's limits, the
// guard, the router and, for a PUT, the definition reader.
#include <boost/beast/http.hpp>

#include "app/api.h"
#include "engine/spec.h"

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(app::kHttpHeaderLimit);
  parser.body_limit(app::kHttpBodyLimit);
  parser.eager(true);
  boost::beast::error_code ec;
  boost::asio::const_buffer in(data, size);
  while (in.size() > 0 && !parser.is_done()) {
    size_t n = parser.put(in, ec);
    if (ec || n == 0) break;
    in += n;
  }
  if (ec && ec != http::error::need_more) return 0;
  if (!parser.is_header_done()) return 0;
  auto& req = parser.get();
  if (!app::Guard(std::string_view(req[http::field::origin]), std::string_view(req[http::field::authorization]),
                  "Bearer 0123456789abcdef"))
    return 0;
  auto m = app::MatchTarget(std::string_view(req.target()));
  if (m.route == app::Route::Tunnel && req.method() == http::verb::put) {
    auto spec = engine::DecodeSpec(req.body());
    if (spec) (void)engine::MarshalSpec(*spec);
    else (void)engine::ErrorCode(spec.error());
  }
  return 0;
}
