// Child web views of the application's windows, rendered by a headless Chromium.
//
// The registry here is the only record of them: label, parent window, logical rectangle and
// visibility, plus the browser's target and session for each. The browser is started at the first
// creation and spoken to over its DevTools pipe (descriptors 3 and 4 of the browser), never over a
// debugging port that any local process could reach. Each web view is one page target attached in
// flat mode; its initialisation script runs in every new top-level document before the page's own
// scripts. Windows the page asks for are refused and their address loaded in the opener.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "platform/host/schemes.h"

namespace quilm::webview {

struct Rect {
  double x = 0, y = 0, width = 1, height = 1;
};

struct Options {
  std::filesystem::path profile_dir;    // the browser's user data folder; its temporary files go to
                                        // "<profile_dir>-tmp", emptied when it ends
  std::string program = "chromium";     // looked up on PATH
  std::vector<std::string> extra_args;  // tests add --no-sandbox (they run as root)
  // The application's own schemes, reached by a tab's pages as "http://<scheme>.localhost/…" (the
  // file preview among them) instead of the network. Only the tab's top document may be such an
  // address, and only that document's own scheme answers its subresources: a web page in a tab
  // cannot read them.
  std::function<bool(const std::string& scheme)> has_scheme;
  std::function<void(host::SchemeRequest, host::SchemeResponder)> serve_scheme;
};

struct CreateSpec {
  std::string label;
  std::string parent;  // the window's label
  std::string url;
  std::string init_script;
  Rect rect;
  // Called on the browser's reader thread.
  std::function<void(const std::string& url)> on_navigation;
  std::function<void(const std::string& title)> on_title;
};

struct ViewInfo {
  std::string parent;
  Rect rect;
  bool visible = true;
};

class WebViews {
 public:
  explicit WebViews(Options options);
  ~WebViews();
  WebViews(const WebViews&) = delete;
  WebViews& operator=(const WebViews&) = delete;

  bool exists(const std::string& label) const;
  std::optional<ViewInfo> info(const std::string& label) const;
  // Fails with "chromium not found" when the browser is not installed, else the browser's text.
  Result<void> create(CreateSpec spec);
  // A label without a view is no error.
  Result<void> close(const std::string& label);
  // Closes every view of that parent window; the first error, after trying them all.
  Result<void> close_children(const std::string& parent);
  // Whoever closes a window's views when it goes marks the window here, so that it hooks the
  // window once: true when the window was not marked yet. Unmarked when the window goes.
  bool watch_parent(const std::string& parent);
  void unwatch_parent(const std::string& parent);
  Result<void> navigate(const std::string& label, const std::string& url);
  Result<void> set_bounds(const std::string& label, Rect rect);
  Result<void> set_visible(const std::string& label, bool visible);
  Result<void> evaluate(const std::string& label, const std::string& expression);
  Result<void> reload(const std::string& label);
  // None when there is no such view.
  Result<std::optional<std::string>> current_url(const std::string& label);
  // How many page targets the browser has (ours and its own first one); for tests.
  Result<std::size_t> page_count();
  // The addresses of those pages; for tests.
  Result<std::vector<std::string>> page_urls();
  // The browser's process id, or -1 while none runs.
  pid_t browser_pid() const;
  // Ends the browser and forgets every view (at quit).
  void shutdown();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quilm::webview
