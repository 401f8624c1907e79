// Browser tabs: child web views placed in the window that asked for them, keeping every link and
// window that would open elsewhere inside the tab. The web-view registry of the platform is the
// only record of the tabs; the front end owns their ids and rectangles. Navigation and title
// changes go to the application's own windows (never to the event hub, so never to remote clients).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/fwd.h"

namespace quilm::browser {

// 1 to 64 bytes of ASCII letters, digits, '-' and '_'; else "invalid browser tab id: {}" with the
// id as a quoted string.
Result<void> check_tab_id(std::string_view id);
// "browser-" + id.
std::string tab_label(std::string_view id);
// An absolute URL, else "invalid url {}: {}" with the text quoted and the parser's reason.
Result<std::string> parse_url(std::string_view text);
// Runs in every top-level document of a tab before the page's own scripts.
const std::string& click_interception_script();

// The commands. `host` holds the web-view registry and emits the events.
Result<void> create_browser_webview(host::Host& host, const std::string& parent_label, const std::string& id,
                                    const std::string& url, double x, double y, double width, double height);
Result<void> browser_close(host::Host& host, const std::string& id);
Result<void> browser_navigate(host::Host& host, const std::string& id, const std::string& url);
Result<void> browser_set_bounds(host::Host& host, const std::string& id, double x, double y, double width,
                                double height);
Result<void> browser_set_visible(host::Host& host, const std::string& id, bool visible);
Result<void> browser_go_back(host::Host& host, const std::string& id);
Result<void> browser_go_forward(host::Host& host, const std::string& id);
Result<void> browser_reload(host::Host& host, const std::string& id);
Result<std::optional<std::string>> browser_current_url(host::Host& host, const std::string& id);

}  // namespace quilm::browser
