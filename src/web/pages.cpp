// The two pages a relayed browser sees before it may use the front end.
#include "web/gate.h"

namespace quilm::web {
namespace {

// Placed ahead of each page's own style by head(), so a page rule of equal weight overrides it.
constexpr std::string_view kSharedStyle =
    ":root{color-scheme:dark}"
    "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
    "background:#141414;color:#ebebeb;font:15px/1.6 system-ui,-apple-system,\"Segoe UI\",sans-serif}"
    ".card{width:320px;padding:26px 24px;border:1px solid #2c2c2c;border-radius:16px;background:#1b1b1b}"
    "h1{font-size:17px;font-weight:600;margin:0 0 14px}"
    "p{font-size:13.5px;color:#a3a3a3;margin:12px 0 0}";

// The uppercase transform changes only what is shown; the form still sends the letters as typed.
constexpr std::string_view kUnlockStyle =
    ".err{color:#ff7b72}"
    "input{box-sizing:border-box;width:100%;padding:10px 12px;font:600 18px ui-monospace,monospace;"
    "letter-spacing:.16em;text-transform:uppercase;background:#101010;color:#ebebeb;"
    "border:1px solid #333;border-radius:10px;outline:none}"
    "input:focus{border-color:#4b5563}"
    "button{box-sizing:border-box;width:100%;margin-top:12px;padding:10px 12px;background:#3b82f6;"
    "color:#fff;font-weight:700;font-size:15px;border:0;border-radius:10px}";

constexpr std::string_view kWaitingStyle =
    ".dot{display:inline-block;width:8px;height:8px;border-radius:50%;background:#a7e05f;"
    "margin-right:8px;vertical-align:middle;animation:pulse 1.2s ease-in-out infinite}"
    "@keyframes pulse{0%,100%{opacity:.35}50%{opacity:1}}";

// Builds the page up to and including the opened card, so the caller must close the div, body and
// html itself. The arguments go in unescaped and must be fixed text or finished markup.
std::string head(std::string_view title, std::string_view extra_style, std::string_view extra_meta) {
  std::string out;
  out += "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">";
  out += "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">";
  out += extra_meta;
  out += "<title>";
  out += title;
  out += "</title><style>";
  out += kSharedStyle;
  out += extra_style;
  out += "</style></head><body><div class=\"card\">";
  return out;
}

}  // namespace

std::string unlock_page_body(std::optional<std::string_view> message) {
  std::string out = head("Velamor 需要配对密钥", kUnlockStyle, "");
  out += "<h1>输入配对密钥</h1>";
  // A plain form post needs no script; the field arrives in the request body as "key=" and the
  // typed text.
  out += "<form method=\"post\" action=\"/unlock\">";
  out +=
      "<input name=\"key\" autocomplete=\"off\" autocapitalize=\"characters\" spellcheck=\"false\" "
      "placeholder=\"8 位密钥\" autofocus>";
  out += "<button type=\"submit\">配对</button></form>";
  // The messages are this program's own fixed texts: nothing to escape.
  if (message) {
    out += "<p class=\"err\">";
    out += *message;
    out += "</p>";
  }
  out +=
      "<p>密钥在电脑上的「设置 → 远程访问」里显示：每串密钥只能配对一台设备，配对成功后自动更换。"
      "配对后还需在电脑上点一次「授权」，本设备才能进入。</p>";
  out += "</div></body></html>";
  return out;
}

std::string waiting_page_body() {
  // After two seconds the browser asks for "/". That request passes through frontend_fallback and
  // its authorization, so the front end takes this page's place once the device is let in.
  std::string out =
      head("Velamor 等待授权", kWaitingStyle, "<meta http-equiv=\"refresh\" content=\"2; url=/\">");
  out += "<h1><span class=\"dot\"></span>等待电脑端授权</h1>";
  out += "<p>密钥已提交。请在电脑的「设置 → 远程访问 → 授权访问」里找到这台设备，点「授权」。</p>";
  out += "<p>授权后本页会自动进入，无需操作。</p>";
  out += "</div></body></html>";
  return out;
}

Response html_response(std::string_view page, std::string_view device_id, bool set_cookie) {
  Response r;
  r.status = 403;
  r.headers.emplace_back("content-type", "text/html; charset=utf-8");
  // Max-Age is 365 days: 365 * 86400 = 31536000 seconds. Path=/ has the cookie sent to all routes,
  // not just those near the path that set it. HttpOnly hides it from page script, and SameSite=Lax
  // keeps it off cross-site form posts and subrequests. The id is written as given, so it must
  // hold only characters a cookie value allows.
  if (set_cookie && !device_id.empty())
    r.headers.emplace_back(
        "set-cookie",
        fmt::format("{}={}; Path=/; Max-Age=31536000; SameSite=Lax; HttpOnly", kDeviceCookie, device_id));
  r.body = std::string(page);
  return r;
}

}  // namespace quilm::web
