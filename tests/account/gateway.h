// The scripted HTTP service of the account tests (gateway.py): answers per path from a table that
// the test may rewrite between calls, and records every request.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "platform/process.h"
#include "settings/settings.h"
#include "settings/settings_fixture.h"
#include "support/files.h"
#include "support/programs.h"

namespace quilm::account::testing {

using quilm::testing::slurp;
using quilm::testing::source_dir;

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

struct Recorded {
  std::string method, path, body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return std::nullopt;
  }
};

class ScriptedService {
 public:
  // `proxy`: only counts connections (a proxy that must never be used).
  ScriptedService(const std::filesystem::path& dir, bool proxy = false)
      : table_(dir / "table.json"), log_(dir / "requests.log") {
    std::filesystem::create_directories(dir);
    write_text(table_, "{}");
    platform::SpawnOptions so;
    so.argv = {"/usr/bin/python3", (source_dir() / "tests/account/gateway.py").string(),
               proxy ? std::string("--proxy") : table_.string(), log_.string()};
    so.out = platform::Stdio::pipe();
    so.err = platform::Stdio::null();
    auto child = platform::spawn(so);
    if (!child) return;
    child_ = std::move(*child);
    UniqueFd out = child_.take_stdout();
    std::string line;
    char c;
    while (true) {
      pollfd p{out.get(), POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0 || ::read(out.get(), &c, 1) != 1) break;
      if (c == '\n') break;
      line += c;
    }
    if (!line.empty()) url_ = "http://127.0.0.1:" + line;
  }
  ~ScriptedService() {
    if (child_.valid()) {
      (void)child_.kill();
      (void)child_.wait();
    }
  }
  const std::string& url() const { return url_; }
  std::string port() const { return url_.substr(url_.rfind(':') + 1); }
  void set(const Json& table) { write_text(table_, json::dump(table)); }
  std::vector<Recorded> requests() const {
    std::vector<Recorded> out;
    std::istringstream in(slurp(log_));
    for (std::string line; std::getline(in, line);) {
      auto j = json::parse(line);
      if (!j) continue;
      Recorded r{(*j)["method"].get<std::string>(),
                 (*j)["path"].get<std::string>(),
                 (*j)["body"].get<std::string>(),
                 {}};
      for (const auto& h : (*j)["headers"])
        r.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
      out.push_back(std::move(r));
    }
    return out;
  }
  std::string raw_log() const { return slurp(log_); }
  void clear_log() { write_text(log_, ""); }

 private:
  std::filesystem::path table_, log_;
  platform::Child child_;
  std::string url_;
};

// An answer of the table: status and body (a JSON value or a text).
inline Json answer(const Json& body, int status = 200) { return Json{{"status", status}, {"body", body}}; }
inline Json envelope(const Json& data, int64_t code = 0) { return Json{{"code", code}, {"data", data}}; }

}  // namespace quilm::account::testing
