// One page of headless Chromium (`webview::WebViews`) whose title a test reads: the page reports
// what the test asks by setting its title, since the title is what the browser tells us of a page.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "platform/webview/webviews.h"
#include "support/wait.h"

namespace quilm::testing {

// A driver of the page's own socket to "/ws" (with the page's "token" query when it has one):
// `call(id, cmd, args)` invokes, each answer goes into the title as "r<id>:ok:<payload>" or
// "r<id>:err:<error>", the hello as "driver ready", the socket's end as "socket closed", and each
// event goes to `window.onEvent(name, payload)` when the test has set one.
inline constexpr const char* kSocketDriver = R"JS(
(function () {
  var token = new URLSearchParams(location.search).get("token");
  var ws = new WebSocket("ws://" + location.host + "/ws" + (token ? "?token=" + encodeURIComponent(token) : ""));
  window.call = function (id, cmd, args) {
    ws.send(JSON.stringify({ type: "invoke", id: id, cmd: cmd, args: args }));
  };
  ws.onmessage = function (e) {
    var f = JSON.parse(e.data);
    if (f.type === "hello") document.title = "driver ready";
    if (f.type === "response")
      document.title = "r" + f.id + ":" + (f.ok ? "ok:" + JSON.stringify(f.payload) : "err:" + f.error);
    if (f.type === "event" && window.onEvent) window.onEvent(f.name, f.payload);
  };
  ws.onclose = function () { document.title = "socket closed"; };
})();
)JS";

class BrowserPage {
 public:
  explicit BrowserPage(const std::filesystem::path& profile)
      : views_(webview::Options{.profile_dir = profile, .extra_args = {"--no-sandbox"}}) {}
  ~BrowserPage() { views_.shutdown(); }
  BrowserPage(const BrowserPage&) = delete;
  BrowserPage& operator=(const BrowserPage&) = delete;

  Result<void> open(const std::string& url) {
    return views_.create(webview::CreateSpec{
        .label = "page", .parent = "main", .url = url, .on_title = [this](const std::string& t) {
          std::lock_guard lk(mu_);
          title_ = t;
        }});
  }
  bool run(const std::string& script) { return static_cast<bool>(views_.evaluate("page", script)); }
  // Runs kSocketDriver, and `on_event` (a JavaScript function of name and payload) for events.
  bool drive(const std::string& on_event = "null") {
    return run("window.onEvent = " + on_event + ";") && run(kSocketDriver) &&
           title_is("driver ready") == "driver ready";
  }
  std::string title() {
    std::lock_guard lk(mu_);
    return title_;
  }
  // The title once `want` holds for it, else a text that says what it was.
  std::string title_when(const std::function<bool(const std::string&)>& want,
                         std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::string seen;
    const bool ok = wait_until(
        [&] {
          seen = title();
          return want(seen);
        },
        limit);
    return ok ? seen : "(waited for another title; last: " + seen + ")";
  }
  std::string title_is(const std::string& want) {
    return title_when([&](const std::string& t) { return t == want; });
  }
  // What `expression` (JavaScript) gives, read through the title. A page that is being replaced may
  // lose the script: `limit` bounds the wait for its answer.
  std::string value_of(const std::string& expression,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const std::string prefix = next_prefix("v");
    (void)run("document.title = " + json::dump(Json(prefix)) + " + (" + expression + ")");
    return after_prefix(prefix, limit);
  }
  // The same for an expression whose value is a promise.
  std::string awaited(const std::string& promise) {
    const std::string prefix = next_prefix("v");
    const std::string quoted = json::dump(Json(prefix));
    EXPECT_TRUE(run("(" + promise + ").then(function (v) { document.title = " + quoted +
                    " + v; }, function (e) { document.title = " + quoted + " + 'failed ' + e; })"));
    return after_prefix(prefix, std::chrono::seconds(60));
  }
  // One invocation through the page's `call(id, cmd, args)` (a driver script the test ran), which
  // puts "r<id>:ok:<payload>" or "r<id>:err:<error>" into the title: "ok:<payload>" or "err:<error>".
  std::string call(const std::string& cmd, const Json& args) {
    const std::string prefix = next_prefix("r");
    EXPECT_TRUE(
        run("call(" + std::to_string(id_) + "," + json::dump(Json(cmd)) + "," + json::dump(args) + ")"));
    return after_prefix(prefix, std::chrono::seconds(60));
  }

 private:
  std::string next_prefix(const char* kind) { return kind + std::to_string(++id_) + ":"; }
  std::string after_prefix(const std::string& prefix, std::chrono::milliseconds limit) {
    const std::string t = title_when([&](const std::string& s) { return s.starts_with(prefix); }, limit);
    return t.starts_with(prefix) ? t.substr(prefix.size()) : t;
  }

  webview::WebViews views_;
  std::mutex mu_;
  std::string title_;
  int id_ = 0;
};

}  // namespace quilm::testing
