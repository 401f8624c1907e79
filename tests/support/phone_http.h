// One plain HTTP/1.1 GET on a connection of its own, as a phone's browser sends it to the relay
// worker (tests and the relay benchmark).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <string>

namespace quilm::testing {

struct PhoneAnswer {
  int status = 0;  // 0 when no complete answer came
  std::string set_cookie;
  std::string body;
};

inline PhoneAnswer phone_get(int port, const std::string& target, const std::string& cookie = {}) {
  namespace bhttp = boost::beast::http;
  using tcp = boost::asio::ip::tcp;
  boost::asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
  bhttp::request<bhttp::string_body> req{bhttp::verb::get, target, 11};
  req.set(bhttp::field::host, "phone.example");
  if (!cookie.empty()) req.set(bhttp::field::cookie, cookie);
  bhttp::write(s, req);
  boost::beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  boost::beast::error_code ec;
  bhttp::read(s, buf, res, ec);
  PhoneAnswer a;
  if (ec) return a;
  a.status = res.result_int();
  a.set_cookie = std::string(res[bhttp::field::set_cookie]);
  a.body = res.body();
  return a;
}

}  // namespace quilm::testing
