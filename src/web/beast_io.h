// The HTTP library's types shared by the server's connection loop and the WebSocket route. Only the
// .cpp files of this area that speak HTTP include it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/runtime_asio.h"
#include "web/http.h"
#include "web/server.h"

namespace quilm::web::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using BeastRequest = http::request<http::string_body>;

// GET "/ws": answers a refusal, or takes the connection over for a session (none is answered then).
runtime::Task<std::optional<Response>> socket_get(const WebRouterState& state, beast::tcp_stream& stream,
                                                  BeastRequest& raw, Request& request);

}  // namespace quilm::web::detail
