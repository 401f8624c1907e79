/*
 * Builds the JSON frames that tests send in the service's place and finds a loopback port that
 * refuses connections. Payload bytes go out as base64, since a JSON string cannot hold arbitrary
 * bytes.
 */
#include "relay/support.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/ids.h"

namespace quilm::relay::testing {

uint16_t closed_port() {
  boost::asio::io_context io;
  // Port 0 has the system pick a free port, which local_endpoint then tells.
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();  // closed again when `a` goes
}

std::string open_frame(uint64_t id, bool ws, std::string method, std::string path, Json headers) {
  Json j{{"t", "open"}, {"id", id}, {"ws", ws}, {"method", method}, {"path", path}, {"headers", headers}};
  return j.dump();
}
std::string body_frame(uint64_t id, std::string_view bytes) {
  return Json{{"t", "body"}, {"id", id}, {"b64", ids::base64_encode(bytes)}}.dump();
}
std::string end_frame(uint64_t id) { return Json{{"t", "end"}, {"id", id}}.dump(); }
std::string data_frame(uint64_t id, std::string_view bytes, std::optional<bool> text) {
  Json j{{"t", "data"}, {"id", id}, {"b64", ids::base64_encode(bytes)}};
  // nullopt leaves the key out, which differs from false.
  if (text) j["text"] = *text;
  return j.dump();
}
std::string close_frame(uint64_t id) { return Json{{"t", "close"}, {"id", id}}.dump(); }

}  // namespace quilm::relay::testing
