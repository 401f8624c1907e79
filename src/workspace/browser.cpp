/*
 * Checks what a caller passes for a browser tab and turns it into calls on the host's web-view
 * registry, which is looked up anew for each command. The id is validated first, because it
 * becomes part of the registry's label. Commands that change a shown tab also need that label to
 * be registered; creating, closing and reading the URL do not. Creation ties the tab to its parent
 * window, whose Destroyed event closes its tabs from the blocking pool. A failed step ends the
 * command and its text goes back in the Result.
 */
#include "workspace/browser.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/log.h"
#include "core/runtime.h"
#include "platform/host/host.h"
#include "platform/webview/webviews.h"

namespace quilm::browser {

namespace {

// What is quoted here has failed a check and may hold quotes or control characters; as a JSON
// string it stays readable inside an error text.
std::string quoted(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

// Turns a missing registry into an error, so callers can use the pointer without a null check.
Result<std::shared_ptr<webview::WebViews>> registry(host::Host& host) {
  auto views = host.state<webview::WebViews>();
  if (!views) return fail("no web view registry");
  return views;
}

// The tab's web view must exist.
Result<std::shared_ptr<webview::WebViews>> webview_by_id(host::Host& host, const std::string& id) {
  QTRY_VOID(check_tab_id(id));
  auto views = QTRY(registry(host));
  // This holds only for the moment: the tab may be closed before the caller's next step, so
  // callers pass on the registry's own result too.
  if (!views->exists(tab_label(id))) return fail(fmt::format("browser webview {} not found", id));
  return views;
}

// A tab goes with its window. The window's first tab hooks its Destroyed event; the closing runs on
// the blocking pool, since it waits for the browser's answers and the hook runs on the main thread.
// The window, or null when the host has no window of that label (a caller that is no window of
// ours: its tab lives until it is closed).
std::shared_ptr<host::Window> close_with_parent(host::Host& host,
                                                const std::shared_ptr<webview::WebViews>& views,
                                                const std::string& parent) {
  auto window = host.get_window(parent);
  if (!window) return nullptr;
  if (!views->watch_parent(parent)) return window;
  // The hook holds the registry weakly, so a window that outlives it does not keep it alive.
  std::weak_ptr<webview::WebViews> weak = views;
  window->on_window_event([weak, parent](host::Window&, const host::WindowEvent& e) {
    if (e.kind != host::WindowEventKind::Destroyed) return;
    auto v = weak.lock();
    if (!v) return;
    // Releasing the label lets a later window of the same name be hooked afresh.
    v->unwatch_parent(parent);
    runtime::post_blocking([v, parent] {
      if (auto r = v->close_children(parent); !r)
        log::info("browser", "closing the tabs of {}: {}", parent, r.error());
    });
  });
  return window;
}

// Position passes through unchanged; only the size is raised. A width of 0.5 and a height of NaN
// give 1 by 1, since both comparisons are false.
webview::Rect rect_of(double x, double y, double w, double h) {
  // Not greater than 1, or not a number at all: one pixel.
  return {.x = x, .y = y, .width = w > 1 ? w : 1, .height = h > 1 ? h : 1};
}

}  // namespace

// The byte ranges do not depend on the locale, and each byte of a multi-byte UTF-8 character fails
// them. 64 bytes pass, 65 do not.
Result<void> check_tab_id(std::string_view id) {
  bool ok = !id.empty() && id.size() <= 64;
  for (char c : id)
    ok = ok &&
         ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
  if (!ok) return fail(fmt::format("invalid browser tab id: {}", quoted(id)));
  return {};
}

std::string tab_label(std::string_view id) { return "browser-" + std::string(id); }

// Text such as " about:\tblank " becomes "about:blank". Spaces inside the text stay and make the
// parser refuse it; nothing is percent-encoded here.
Result<std::string> parse_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces go, as do tabs and newlines anywhere.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string cleaned;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  // parse_uri demands a scheme, so a relative reference such as "docs/a.html" is an error.
  auto parsed = boost::urls::parse_uri(cleaned);
  if (!parsed) return fail(fmt::format("invalid url {}: {}", quoted(text), parsed.error().message()));
  // The parsed view points into `cleaned`, so the result must be a copy.
  return std::string(parsed->buffer());
}

// The listeners sit in the capture phase, ahead of handlers on the clicked elements. A form is
// only retargeted, so its submission goes on in the tab. A window.open that is turned into a
// navigation answers null, as a blocked popup does; other named targets reach the original
// function.
const std::string& click_interception_script() {
  static const std::string script = R"JS((function () {
  document.addEventListener('click', function (event) {
    var start = event.target;
    if (start && !(start instanceof Element)) start = start.parentElement;
    var anchor = start ? start.closest('a[target]') : null;
    if (!anchor) return;
    var target = anchor.getAttribute('target').toLowerCase();
    if (target === '_blank' || target === '_new') {
      event.preventDefault();
      event.stopPropagation();
      window.location.href = anchor.href;
    }
  }, true);
  document.addEventListener('submit', function (event) {
    var form = event.target;
    if (!form || form.tagName !== 'FORM') return;
    var target = (form.getAttribute('target') || '').toLowerCase();
    if (target === '_blank' || target === '_new') form.target = '_self';
  }, true);
  var originalOpen = window.open;
  window.open = function (url, target) {
    var noTarget = target === undefined || target === null || target === '';
    if (url !== undefined && url !== null && (noTarget || target === '_blank' || target === '_new')) {
      window.location.href = url;
      return null;
    }
    return originalOpen.call(window, url, target);
  };
})();)JS";
  return script;
}

Result<void> create_browser_webview(host::Host& host, const std::string& parent_label, const std::string& id,
                                    const std::string& url, double x, double y, double width, double height) {
  QTRY_VOID(check_tab_id(id));
  const std::string label = tab_label(id);
  auto views = QTRY(registry(host));
  // An id already in use counts as success: the tab keeps its page and place, and the new URL is
  // not even parsed.
  if (views->exists(label)) return {};
  const std::string parsed = QTRY(parse_url(url));
  webview::CreateSpec spec;
  spec.label = label;
  spec.parent = parent_label;
  spec.url = parsed;
  spec.init_script = click_interception_script();
  spec.rect = rect_of(x, y, width, height);
  // The callbacks keep a copy of the id but only a reference to the host, which must therefore
  // outlive the tab.
  spec.on_navigation = [&host, id](const std::string& to) {
    Json p = Json::object();
    p["id"] = id;
    p["url"] = to;
    host.emit("browser-tab-nav", p);
  };
  spec.on_title = [&host, id](const std::string& title) {
    Json p = Json::object();
    p["id"] = id;
    p["title"] = title;
    host.emit("browser-tab-title", p);
  };
  // Hooked before the tab is made, so that a window destroyed right afterwards still closes it. If
  // creation fails the hook stays.
  const auto parent = close_with_parent(host, views, parent_label);
  if (auto r = views->create(std::move(spec)); !r)
    return fail(fmt::format("failed to create browser webview: {}", r.error()));
  // The window went while the tab was made: its hook may have run before the tab was there.
  if (parent && parent->is_destroyed()) (void)views->close(label);
  return {};
}

Result<void> browser_close(host::Host& host, const std::string& id) {
  QTRY_VOID(check_tab_id(id));
  auto views = QTRY(registry(host));
  return views->close(tab_label(id));
}

// A missing tab is reported before a bad URL.
Result<void> browser_navigate(host::Host& host, const std::string& id, const std::string& url) {
  auto views = QTRY(webview_by_id(host, id));
  const std::string parsed = QTRY(parse_url(url));
  return views->navigate(tab_label(id), parsed);
}

Result<void> browser_set_bounds(host::Host& host, const std::string& id, double x, double y, double width,
                                double height) {
  auto views = QTRY(webview_by_id(host, id));
  return views->set_bounds(tab_label(id), rect_of(x, y, width, height));
}

Result<void> browser_set_visible(host::Host& host, const std::string& id, bool visible) {
  auto views = QTRY(webview_by_id(host, id));
  return views->set_visible(tab_label(id), visible);
}

// At the oldest entry history.back() does nothing, so that case is no error.
Result<void> browser_go_back(host::Host& host, const std::string& id) {
  auto views = QTRY(webview_by_id(host, id));
  return views->evaluate(tab_label(id), "history.back()");
}

Result<void> browser_go_forward(host::Host& host, const std::string& id) {
  auto views = QTRY(webview_by_id(host, id));
  return views->evaluate(tab_label(id), "history.forward()");
}

Result<void> browser_reload(host::Host& host, const std::string& id) {
  auto views = QTRY(webview_by_id(host, id));
  return views->reload(tab_label(id));
}

// No existence check here: what an unknown tab yields is the registry's answer.
Result<std::optional<std::string>> browser_current_url(host::Host& host, const std::string& id) {
  QTRY_VOID(check_tab_id(id));
  auto views = QTRY(registry(host));
  return views->current_url(tab_label(id));
}

}  // namespace quilm::browser
