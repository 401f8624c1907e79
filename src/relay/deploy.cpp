/*
 * Runs the whole deployment as one coroutine that sends its requests strictly one after another,
 * because each needs something the earlier ones gave: the account id goes into the later paths,
 * the subdomain into the final address, and the check for an existing script into the upload's
 * metadata. Every request is built and sent through one small client wrapper. Wherever an answer
 * decides something other than the existence check, it goes through one reader that turns it into
 * JSON or an error text. Small lookup helpers then take fields from that JSON without assuming its
 * shape.
 */
#include "relay/deploy.h"

#include <fmt/format.h>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <chrono>
#include <vector>

#include "core/http.h"
#include "core/random_token.h"
#include "core/record.h"
#include "core/runtime_asio.h"
#include "core/text.h"
#include "relay/relay_key.h"
#include "relay/worker_files.h"

namespace quilm::relay {

// clang-format off
QUILM_JSON_DEFINE(RelayDeployResult,
    {"url", &R::url},
    {"key", &R::key},
    {"accountId", &R::accountId},
    {"accountName", &R::accountName});
// clang-format on

namespace {

constexpr std::string_view kAccountLabel = "读取账号";
constexpr std::string_view kUploadLabel = "上传 Worker";
// A runtime string because fmt::format builds it at startup; its input is a constexpr constant, so
// it does not depend on another file's initialisation order.
const std::string kSubdomainLabel = fmt::format("读取 {} 子域", kWorkersDomain);
constexpr auto kRequestLimit = std::chrono::seconds(60);
constexpr std::size_t kDetailChars = 200;

// One path segment: every byte but the unreserved ones as %XX, so an account id can neither add
// segments nor a query.
std::string path_segment(std::string_view text) {
  // For example, "a/b?c" becomes "a%2Fb%3Fc" and stays one segment.
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

// The first `n` characters (code points) of `text`.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  // Each round steps over one lead byte and the continuation bytes (10xxxxxx) after it, so a
  // character is never split. With n = 1, "读a" moves i to 1, then to 3, and yields "读". Text
  // shorter than n comes back whole.
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

// Null when `object` is not an object or lacks the key. The pointer leads into `object`, so it is
// valid only as long as that value lives unchanged.
const Json* cf_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The string at object[key], or nothing when absent or of another type.
std::optional<std::string> cf_string(const Json& object, std::string_view key) {
  const Json* v = cf_member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A missing "result" reads as null through a static value, so the returned reference never dangles
// on that path. Otherwise it refers into `answer`, which the caller must keep alive.
const Json& cf_result(const Json& answer) {
  static const Json null;
  const Json* r = cf_member(answer, "result");
  return r ? *r : null;
}

struct Api {
  http::Client client;
  std::string base;
  std::string token;

  http::Request request(std::string method, std::string path) const {
    http::Request req;
    req.method = std::move(method);
    // Plain concatenation: `path` has to start with "/" and have its variable segments already
    // encoded.
    req.url = base + path;
    req.headers.push_back({"Authorization", "Bearer " + token});
    return req;
  }

  // The coroutine reads `client` through `this`, so the Api object must outlive the await;
  // deploy_worker holds it as a local for its whole run.
  runtime::Task<std::expected<http::Response, http::Error>> send(http::Request req) const {
    auto sending = client.fetch_async(std::move(req));
    co_return co_await std::move(sending);
  }
};

Json worker_metadata(const std::string& key, bool exists) {
  Json meta = Json::object();
  // This name must match the name of the script's part in upload_form, since the API finds the
  // main module by it.
  meta["main_module"] = "index.js";
  meta["compatibility_date"] = "2025-01-01";
  meta["bindings"] = Json::array({
      Json{{"type", "durable_object_namespace"}, {"name", "RELAY"}, {"class_name", "Relay"}},
      Json{{"type", "secret_text"}, {"name", "RELAY_KEY"}, {"text", key}},
  });
  // The migration that creates the Durable Object class belongs to the first upload only; an
  // existing worker already has the class, and repeating the step would try to create it again.
  if (!exists) {
    meta["migrations"] = Json{{"new_tag", "v1"},
                              {"steps", Json::array({Json{{"new_sqlite_classes", Json::array({"Relay"})}}})}};
  }
  return meta;
}

struct Multipart {
  std::string content_type;
  std::string body;
};

// The upload's form: the metadata, then the script as the main module. The boundary is random and
// drawn again in the unlikely case that either part holds it.
Multipart upload_form(const std::string& metadata, std::string_view script) {
  std::string boundary;
  do {
    boundary = "quilm-relay-" + random_hex_token(32);
  } while (metadata.find(boundary) != std::string::npos || script.find(boundary) != std::string_view::npos);
  // The line break before each boundary belongs to the delimiter, not to the part, so metadata and
  // script arrive byte for byte. The final boundary ends in "--", which closes the form.
  std::string body;
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"metadata\"\r\n";
  body += "Content-Type: application/json\r\n\r\n";
  body += metadata;
  body += "\r\n--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"index.js\"; filename=\"index.js\"\r\n";
  body += "Content-Type: application/javascript+module\r\n\r\n";
  body += script;
  body += "\r\n--" + boundary + "--\r\n";
  return {"multipart/form-data; boundary=" + boundary, std::move(body)};
}

}  // namespace

Result<Json> cloudflare_call(const http::Response& response, std::string_view label) {
  const std::string body = text::from_utf8_lossy(response.body);
  auto parsed = json::parse(body);
  const Json answer = parsed ? std::move(*parsed) : Json(nullptr);
  const Json* success = cf_member(answer, "success");
  // Either sign is enough: a 200 with "success": false fails, and so does a 403 whatever its body
  // says. When "success" is absent or not a boolean, the status alone decides, so a 204 with an
  // empty body succeeds with null.
  const bool failed = (success && success->is_boolean() && !success->get<bool>()) || response.status < 200 ||
                      response.status > 299;
  if (!failed) return answer;
  std::string detail;
  if (const Json* errors = cf_member(answer, "errors"); errors && errors->is_array()) {
    // Entries without a string "message" are skipped; messages "a" and "b" give "a; b".
    for (const auto& e : *errors) {
      auto message = cf_string(e, "message");
      if (!message) continue;
      if (!detail.empty()) detail += "; ";
      detail += *message;
    }
  }
  // Covers answers without usable messages, such as an HTML error page.
  if (detail.empty()) detail = first_chars(body, kDetailChars);
  return fail(fmt::format("{}失败（HTTP {}）：{}", label, response.status, detail));
}

// The parameters are taken by value so that the coroutine owns them across its suspensions.
runtime::Task<Result<RelayDeployResult>> deploy_worker(std::string token,
                                                       std::optional<std::string> account_id,
                                                       CloudflareEndpoint endpoint) {
  const std::string bearer(text::trim(token));
  if (bearer.empty()) co_return fail("缺少 Cloudflare API Token");
  std::optional<std::string> given_id;
  // A blank account id counts as not given and leads to the account listing.
  if (account_id) {
    std::string trimmed(text::trim(*account_id));
    if (!trimmed.empty()) given_id = std::move(trimmed);
  }
  RelayDeployResult out;
  // One key serves the whole run: the same value goes into the worker's secret binding and back to
  // the caller. Deploying again therefore replaces the earlier key.
  out.key = generate_relay_key();

  // The token must reach the API host and nothing else: https only, no redirect followed, the
  // certificate checked.
  http::ClientOptions options;
  options.timeout = kRequestLimit;
  options.connect_timeout = kRequestLimit;
  options.follow_redirects = false;
  options.allowed_protocols = "https";
  options.verify_tls = true;
  options.ca_file = endpoint.ca_file;
  const Api api{http::Client(options), endpoint.api_base, bearer};

  if (given_id) {
    out.accountId = *given_id;
    out.accountName = *given_id;
    // This request only improves the displayed name. If it fails, the id stands in as the name and
    // the deployment goes on.
    auto read = co_await api.send(api.request("GET", "/accounts/" + path_segment(*given_id)));
    if (read) {
      if (auto answer = cloudflare_call(*read, kAccountLabel)) {
        auto name = cf_string(cf_result(*answer), "name");
        if (name && !name->empty()) out.accountName = *name;
      }
    }
  } else {
    if (bearer.starts_with(kAccountTokenPrefix)) {
      co_return fail(
          fmt::format("这个 Token 是账户令牌（{} 开头），Cloudflare 不允许它列出账户：请在下方填写 Account "
                      "ID（在 Cloudflare "
                      "控制台右侧栏可复制），或改用用户令牌（My Profile → API Tokens 里创建）",
                      kAccountTokenPrefix));
    }
    auto listed = co_await api.send(api.request("GET", "/accounts"));
    // No response at all is reported here; a response that reports failure is handled by
    // cloudflare_call below.
    if (!listed) co_return fail(fmt::format("{}失败：{}", kAccountLabel, listed.error().text));
    auto answer = cloudflare_call(*listed, kAccountLabel);
    if (!answer) co_return fail(answer.error());
    // Refers into `answer`, which stays in scope while the list is read.
    const Json& accounts = cf_result(*answer);
    if (!accounts.is_array() || accounts.empty()) co_return fail("这个 Token 下没有可用的 Cloudflare 账号");
    // The first listed account is used; a caller who wants another one passes its id.
    auto id = cf_string(accounts[0], "id");
    if (!id || id->empty()) co_return fail("账号缺少 id");
    out.accountId = *id;
    out.accountName = cf_string(accounts[0], "name").value_or("");
  }
  const std::string account_path = "/accounts/" + path_segment(out.accountId);

  // Read before the upload, so an account without a subdomain is left unchanged.
  auto sub = co_await api.send(api.request("GET", account_path + "/workers/subdomain"));
  if (!sub) co_return fail(fmt::format("{}失败：{}", kSubdomainLabel, sub.error().text));
  auto sub_answer = cloudflare_call(*sub, kSubdomainLabel);
  if (!sub_answer) co_return fail(sub_answer.error());
  auto subdomain = cf_string(cf_result(*sub_answer), "subdomain");
  if (!subdomain || subdomain->empty()) {
    co_return fail(fmt::format(
        "这个账号还没有设置 {} 子域：先到 Cloudflare 控制台 Workers & Pages 页面设置一次，再回来部署",
        kWorkersDomain));
  }

  const std::string script_path = account_path + "/workers/scripts/" + std::string(kWorkerName);
  auto check = co_await api.send(api.request("GET", script_path));
  // Only the status is looked at. A 404 gives false, and the upload then carries the migration.
  const bool exists = check && check->status >= 200 && check->status <= 299;

  const auto form = upload_form(json::dump(worker_metadata(out.key, exists)), worker_script());
  auto upload = api.request("PUT", script_path);
  // Carries the boundary that the body was built with; the two must come from the same form.
  upload.headers.push_back({"Content-Type", form.content_type});
  upload.body = form.body;
  auto uploaded = co_await api.send(std::move(upload));
  if (!uploaded) co_return fail(fmt::format("{} 失败：{}", kUploadLabel, uploaded.error().text));
  if (auto answer = cloudflare_call(*uploaded, kUploadLabel); !answer) co_return fail(answer.error());

  // The route's outcome does not decide the deployment: the worker is in place, and the user can
  // switch its route on in the dashboard.
  auto route = api.request("POST", script_path + "/subdomain");
  route.headers.push_back({"Content-Type", "application/json"});
  route.body = R"({"enabled":true})";
  (void)co_await api.send(std::move(route));

  // Built from the subdomain alone, so it is returned even when the route request failed; the
  // address then answers only once the route is on.
  out.url = fmt::format("https://{}.{}.{}", kWorkerName, *subdomain, kWorkersDomain);
  co_return out;
}

}  // namespace quilm::relay
