// The deployment against a stand-in of the Cloudflare API: an HTTPS server on the loopback
// interface with a certificate from the test's own CA, answering the calls of the deployment with
// the API's envelopes {success, errors, result} and recording every request. The deployment runs
// unchanged; only the API base and the CA file differ from the real thing.
#include "relay/deploy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/http.h"
#include "core/json.h"
#include "core/runtime_asio.h"
#include "core/text.h"
#include "relay/worker_files.h"
#include "support/loopback_http.h"
#include "support/test_ca.h"

namespace quilm::relay {
namespace {

using quilm::testing::LoopbackHttp;
using quilm::testing::SeenRequest;
using quilm::testing::TestCa;

// The space and the plus would show up changed if the token were encoded on its way into the
// Authorization header. The word "secret" is what the error checks below search for, so it has to
// stay part of this value.
constexpr const char* kToken = "tok en+secret";
// Written without the "/client/v4" prefix, because the answer table is keyed that way. The
// expected call lists add the prefix back, since they hold the request target as it arrived.
const std::string kScript = "/accounts/acc1/workers/scripts/quilm-relay";

// One answer of the stand-in: a status and a body, or a connection closed without any answer.
struct Answer {
  // The rows fill this aggregate by position, as in {404, body} or {302, "moved", headers}, so the
  // order of the first three members matters to the table.
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers = {};
  bool drop = false;
};
// The argument is spliced in as raw JSON, so it must be valid JSON itself. api_ok("[]") gives
// {"success":true,"errors":[],"result":[]}.
Answer api_ok(const std::string& result) {
  return {200, R"({"success":true,"errors":[],"result":)" + result + "}"};
}
Answer api_dropped() { return {.drop = true}; }

// The answers of an account that works, by "METHOD path after the base".
std::map<std::string, Answer> healthy_account() {
  // The script read answers 404 here, so an unchanged account is one without the worker, and a run
  // against it must upload with migrations. A row that wants the update path replaces this entry.
  return {
      {"GET /accounts", api_ok(R"([{"id":"acc1","name":"Main account"}])")},
      {"GET /accounts/acc1", api_ok(R"({"id":"acc1","name":"Main account"})")},
      {"GET /accounts/acc1/workers/subdomain", api_ok(R"({"subdomain":"bluefox"})")},
      {"GET " + kScript,
       {404, R"({"success":false,"errors":[{"code":10007,"message":"not found"}],"result":null})"}},
      {"PUT " + kScript, api_ok(R"({"id":"quilm-relay"})")},
      {"POST " + kScript + "/subdomain", api_ok(R"({"enabled":true})")},
  };
}

// A server with a fixed answer table. The table does not change during a run: an upload does not
// make the later script read succeed. The handler captures `this`, so an instance has to stay
// where it was constructed.
class StandIn {
 public:
  explicit StandIn(const quilm::testing::TlsFiles& tls, std::map<std::string, Answer> answers)
      : answers_(std::move(answers)),
        server_([this](const SeenRequest& q, LoopbackHttp::Reply& r) { serve(q, r); }, tls) {}

  std::string base() const { return server_.base() + "/client/v4"; }
  std::vector<SeenRequest> requests() { return server_.requests(); }
  // Targets are listed in full and in the order recorded, for example "GET /client/v4/accounts".
  // Comparing the whole list therefore checks which calls were made, how many and in what order.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& q : server_.requests()) out.push_back(q.method + " " + q.target);
    return out;
  }

 private:
  // Looks up method and path as one key: "/client/v4/accounts" becomes "GET /accounts". The path
  // is not unescaped here, so an account id of "a/b?c" must be listed as "a%2Fb%3Fc".
  void serve(const SeenRequest& q, LoopbackHttp::Reply& r) {
    std::string path = q.target;
    // 10 is the length of "/client/v4"; what remains starts with the slash that the table keys
    // have.
    if (path.starts_with("/client/v4")) path = path.substr(10);
    auto it = answers_.find(q.method + " " + path);
    // A route missing from the table fails in the API's own envelope instead of breaking the
    // connection. The row with the account id "a/b?c" relies on it: its script read and its route
    // switch are not listed, get this 404, and the deployment must still succeed.
    if (it == answers_.end()) {
      r.respond(404, R"({"success":false,"errors":[{"message":"no such route"}]})");
      return;
    }
    if (it->second.drop) return;  // the connection closes without an answer
    r.respond(it->second.status, it->second.body, it->second.headers);
  }

  // Declared before server_ on purpose of order: members are built top down and destroyed bottom
  // up, so the table exists before the server can call serve() and outlives the server.
  std::map<std::string, Answer> answers_;
  LoopbackHttp server_;
};

Result<RelayDeployResult> deploy_to(StandIn& api, const TestCa& ca, std::string token,
                                    std::optional<std::string> account_id) {
  return runtime::block_on(
      deploy_worker(std::move(token), std::move(account_id), CloudflareEndpoint{api.base(), ca.ca()}));
}

// The upload's two parts, read back from the multipart body by its boundary.
struct Upload {
  // Heads are kept apart from contents so that the part headers can be compared exactly. After an
  // early return all four stay empty and well_formed stays false, so check the flag before reading
  // them.
  std::string metadata_head, metadata, script_head, script;
  bool well_formed = false;
};
// Strict on purpose of the check: the body must open with the delimiter, contain a second one and
// end with the closing one. Anything before, between or after that does not fit gives an Upload
// that is not well formed.
Upload read_upload(const SeenRequest& q) {
  Upload u;
  const std::string type = q.header("Content-Type");
  const std::string prefix = "multipart/form-data; boundary=";
  if (!type.starts_with(prefix)) return u;
  // A delimiter line is "--" followed by the boundary. Everything after the prefix counts as the
  // boundary, so a quoted value or a further parameter in the header would not match the body.
  const std::string b = "--" + type.substr(prefix.size());
  const std::string& body = q.body;
  if (!body.starts_with(b + "\r\n")) return u;
  // The search begins with the line break before the delimiter, so `second` and `closing` point at
  // that line break and not at the dashes. The line break belongs to the delimiter and must not be
  // counted as part content.
  const auto second = body.find("\r\n" + b + "\r\n");
  const auto closing = body.rfind("\r\n" + b + "--\r\n");
  // The closing delimiter takes 2 bytes of line break, the delimiter itself and 4 bytes of "--"
  // and line break, hence the 6. With a delimiter of 10 bytes found at 100, the body must be
  // exactly 116 bytes long, so nothing may follow it.
  if (second == std::string::npos || closing == std::string::npos || closing + b.size() + 6 != body.size())
    return u;
  // Cuts at the first blank line only, so blank lines inside the script stay in its content. The
  // head comes back without a trailing line break, which is the form the expected texts have.
  auto split = [](std::string_view part, std::string& head, std::string& content) {
    const auto at = part.find("\r\n\r\n");
    if (at == std::string_view::npos) return false;
    head = std::string(part.substr(0, at));
    content = std::string(part.substr(at + 4));
    return true;
  };
  const std::string_view all(body);
  const auto first_at = b.size() + 2;
  // Skips the leading line break, the delimiter and the line break after it. With a 10 byte
  // delimiter and `second` at 50, the first part covers bytes 12 to 49 and the second starts at
  // 64.
  const auto second_at = second + 2 + b.size() + 2;
  // The second split runs only if the first one succeeded, so a broken metadata part leaves the
  // script fields empty as well.
  u.well_formed = split(all.substr(first_at, second - first_at), u.metadata_head, u.metadata) &&
                  split(all.substr(second_at, closing - second_at), u.script_head, u.script);
  return u;
}

// The metadata that an upload must carry for the given key. The caller compares dumped text, so
// the order of the members counts, and migrations have to be added last.
Json expected_metadata(const std::string& key, bool with_migrations) {
  Json m = Json::parse(R"({"main_module":"index.js","compatibility_date":"2025-01-01","bindings":[
      {"type":"durable_object_namespace","name":"RELAY","class_name":"Relay"},
      {"type":"secret_text","name":"RELAY_KEY","text":""}]})");
  // Index 1 is the RELAY_KEY binding in the list above; reordering the bindings means changing
  // this index and the one in the test of two deployments.
  m["bindings"][1]["text"] = key;
  if (with_migrations)
    m["migrations"] = Json::parse(R"({"new_tag":"v1","steps":[{"new_sqlite_classes":["Relay"]}]})");
  return m;
}

class Deployment : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use ca_ without
  // checking it again.
  void SetUp() override {
    if (!ca_.ok()) GTEST_FAIL() << "openssl could not make the test CA";
  }
  TestCa ca_;
};

TEST_F(Deployment, StandInAnswersGiveTheResultOrTheText) {
  const std::string long_body = [] {
    std::string s;
    for (int i = 0; i < 150; ++i) s += "拒绝";  // 300 characters, 900 bytes
    return s;
  }();
  // The limit under test counts characters, not bytes. A cut after 200 bytes would land inside the
  // 67th character, since 66 characters take 198 bytes.
  const std::string first_200 = long_body.substr(0, 600);  // 200 three-byte characters
  // The order is part of the expectation: the subdomain is read before anything is uploaded, the
  // script read comes before the upload because it decides on migrations, and the route is
  // switched on last.
  const std::vector<std::string> full_run_from_subdomain = {
      "GET /client/v4/accounts/acc1/workers/subdomain", "GET /client/v4" + kScript,
      "PUT /client/v4" + kScript, "POST /client/v4" + kScript + "/subdomain"};
  // The first call depends on the input: without an account id the accounts are listed, with one
  // that account is read. The vector is taken by value, so the shared list of later calls is not
  // changed.
  auto with_list = [&](std::vector<std::string> rest) {
    rest.insert(rest.begin(), "GET /client/v4/accounts");
    return rest;
  };
  auto with_read = [&](std::vector<std::string> rest) {
    rest.insert(rest.begin(), "GET /client/v4/accounts/acc1");
    return rest;
  };

  // Rows use designated initializers, which must follow the declaration order, so a moved field
  // breaks the rows that set it. A row without `calls` expects no request at all.
  struct Case {
    std::string label;
    std::string token = kToken;
    // Left unset, the deployment has to find an account by listing them. Set to " acc1 ", it must
    // be trimmed, as the paths and the returned id show.
    std::optional<std::string> account_id;
    std::map<std::string, Answer> changes;
    // Expected: the error text, or the account name (the account id is "acc1" unless `id` says).
    std::optional<std::string> error;
    std::string name = "Main account";
    std::vector<std::string> calls;
    // True is the rule and false the exception: only a script read that succeeds proves the worker
    // exists. Both the 404 of the healthy account and a 500 still expect migrations.
    bool migrations = true;
    std::string id = "acc1";
  };
  // Errors are fatal up to the upload, with two exceptions: a failed read of a given account only
  // costs its name, and a failed script read counts as no worker. Of the errors "bad", one without
  // a message and "worse", the text keeps "bad; worse". The upload's two error texts differ by a
  // space before 失败, and the rows compare them exactly.
  const std::vector<Case> cases{
      {.label = "a blank token makes no request", .token = " \t ", .error = "缺少 Cloudflare API Token"},
      {.label = "no account id: the first listed account", .calls = with_list(full_run_from_subdomain)},
      {.label = "an account id: its name from the read",
       .account_id = " acc1 ",
       .calls = with_read(full_run_from_subdomain)},
      {.label = "the read of the given account fails: the name is the id",
       .account_id = "acc1",
       .changes = {{"GET /accounts/acc1", {500, "oops"}}},
       .name = "acc1",
       .calls = with_read(full_run_from_subdomain)},
      {.label = "the read answers success false: the name is the id",
       .account_id = "acc1",
       .changes = {{"GET /accounts/acc1", {200, R"({"success":false,"errors":[],"result":{"name":"x"}})"}}},
       .name = "acc1",
       .calls = with_read(full_run_from_subdomain)},
      {.label = "the read of the given account breaks off: the name is the id",
       .account_id = "acc1",
       .changes = {{"GET /accounts/acc1", api_dropped()}},
       .name = "acc1",
       .calls = with_read(full_run_from_subdomain)},
      {.label = "an account token without an account id makes no request",
       .token = "cfat_abc",
       .error =
           "这个 Token 是账户令牌（cfat_ 开头），Cloudflare 不允许它列出账户：请在下方填写 Account ID（在 "
           "Cloudflare 控制台右侧栏可复制），或改用用户令牌（My Profile → API Tokens 里创建）"},
      {.label = "an account token with an account id is used",
       .token = "cfat_abc",
       .account_id = "acc1",
       .calls = with_read(full_run_from_subdomain)},
      {.label = "an empty account list",
       .changes = {{"GET /accounts", api_ok("[]")}},
       .error = "这个 Token 下没有可用的 Cloudflare 账号",
       .calls = {"GET /client/v4/accounts"}},
      {.label = "two accounts: the first",
       .changes = {{"GET /accounts",
                    api_ok(R"([{"id":"acc1","name":"First"},{"id":"acc2","name":"Second"}])")}},
       .name = "First",
       .calls = with_list(full_run_from_subdomain)},
      {.label = "the first account has no id",
       .changes = {{"GET /accounts", api_ok(R"([{"name":"First"},{"id":"acc2","name":"Second"}])")}},
       .error = "账号缺少 id",
       .calls = {"GET /client/v4/accounts"}},
      {.label = "the first account has no name",
       .changes = {{"GET /accounts", api_ok(R"([{"id":"acc1"}])")}},
       .name = "",
       .calls = with_list(full_run_from_subdomain)},
      {.label = "status 200 with success false",
       .changes = {{"GET /accounts",
                    {200,
                     R"({"success":false,"errors":[{"message":"bad"},{"code":1},{"message":"worse"}]})"}}},
       .error = "读取账号失败（HTTP 200）：bad; worse",
       .calls = {"GET /client/v4/accounts"}},
      {.label = "403 without messages: the body's first 200 characters",
       .changes = {{"GET /accounts", {403, long_body}}},
       .error = "读取账号失败（HTTP 403）：" + first_200,
       .calls = {"GET /client/v4/accounts"}},
      {.label = "the account list breaks off",
       .changes = {{"GET /accounts", api_dropped()}},
       .error = "读取账号失败：",
       .calls = {"GET /client/v4/accounts"}},
      {.label = "a redirect is not followed",
       .changes = {{"GET /accounts", {302, "moved", {{"Location", "/client/v4/elsewhere"}}}}},
       .error = "读取账号失败（HTTP 302）：moved",
       .calls = {"GET /client/v4/accounts"}},
      {.label = "no subdomain",
       .changes = {{"GET /accounts/acc1/workers/subdomain", api_ok(R"({"subdomain":""})")}},
       .error = "这个账号还没有设置 workers.dev 子域：先到 Cloudflare 控制台 Workers & Pages "
                "页面设置一次，再回来部署",
       .calls = {"GET /client/v4/accounts", "GET /client/v4/accounts/acc1/workers/subdomain"}},
      {.label = "the subdomain read fails",
       .changes = {{"GET /accounts/acc1/workers/subdomain",
                    {401, R"({"success":false,"errors":[{"message":"auth"}]})"}}},
       .error = "读取 workers.dev 子域失败（HTTP 401）：auth",
       .calls = {"GET /client/v4/accounts", "GET /client/v4/accounts/acc1/workers/subdomain"}},
      {.label = "the subdomain read breaks off",
       .changes = {{"GET /accounts/acc1/workers/subdomain", api_dropped()}},
       .error = "读取 workers.dev 子域失败：",
       .calls = {"GET /client/v4/accounts", "GET /client/v4/accounts/acc1/workers/subdomain"}},
      {.label = "the worker exists: no migrations",
       .changes = {{"GET " + kScript, api_ok("{}")}},
       .calls = with_list(full_run_from_subdomain),
       .migrations = false},
      {.label = "the existence check answers 500: migrations",
       .changes = {{"GET " + kScript, {500, "{}"}}},
       .calls = with_list(full_run_from_subdomain)},
      {.label = "the upload is refused",
       .changes = {{"PUT " + kScript, {400, R"({"success":false,"errors":[{"message":"bad script"}]})"}}},
       .error = "上传 Worker失败（HTTP 400）：bad script",
       .calls = with_list({"GET /client/v4/accounts/acc1/workers/subdomain", "GET /client/v4" + kScript,
                           "PUT /client/v4" + kScript})},
      {.label = "the upload breaks off",
       .changes = {{"PUT " + kScript, api_dropped()}},
       .error = "上传 Worker 失败：",
       .calls = with_list({"GET /client/v4/accounts/acc1/workers/subdomain", "GET /client/v4" + kScript,
                           "PUT /client/v4" + kScript})},
      {.label = "the route switch fails: still a result",
       .changes = {{"POST " + kScript + "/subdomain", {500, R"({"success":false})"}}},
       .calls = with_list(full_run_from_subdomain)},
      {.label = "the account id is one path segment",
       .account_id = "a/b?c",
       .changes = {{"GET /accounts/a%2Fb%3Fc", api_ok(R"({"name":"Odd"})")},
                   {"GET /accounts/a%2Fb%3Fc/workers/subdomain", api_ok(R"({"subdomain":"odd"})")},
                   {"PUT /accounts/a%2Fb%3Fc/workers/scripts/quilm-relay", api_ok("{}")}},
       .name = "Odd",
       .calls = {"GET /client/v4/accounts/a%2Fb%3Fc", "GET /client/v4/accounts/a%2Fb%3Fc/workers/subdomain",
                 "GET /client/v4/accounts/a%2Fb%3Fc/workers/scripts/quilm-relay",
                 "PUT /client/v4/accounts/a%2Fb%3Fc/workers/scripts/quilm-relay",
                 "POST /client/v4/accounts/a%2Fb%3Fc/workers/scripts/quilm-relay/subdomain"},
       .id = "a/b?c"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto answers = healthy_account();
    // Assignment by key replaces an answer of the healthy account or adds a new route, so a row
    // lists only what differs.
    for (const auto& [k, v] : c.changes) answers[k] = v;
    // A new server per row, so the recorded requests are those of this row alone.
    StandIn api(ca_.files("server"), answers);
    auto r = deploy_to(api, ca_, c.token, c.account_id);
    // An exact list also catches extra calls: a followed redirect would appear as a request for
    // /client/v4/elsewhere, and a blank token must leave the list empty.
    EXPECT_EQ(api.calls(), c.calls);

    // The header must carry the trimmed token, otherwise byte for byte. For kToken that keeps the
    // inner space and the plus.
    const std::string token(text::trim(c.token));
    for (const auto& q : api.requests()) {
      EXPECT_EQ(q.header("Authorization"), "Bearer " + token) << q.target;
    }
    if (c.error) {
      // The url is read only when the assertion fails, which is when a result exists. ASSERT
      // returns from the whole test, so the rows after a failing one are not run.
      ASSERT_FALSE(r) << "deployed to " << r->url;
      // A transport failure ends in the client's own text after the step's words.
      if (c.error->ends_with("：") && c.label.find("breaks off") != std::string::npos) {
        EXPECT_TRUE(r.error().starts_with(*c.error)) << r.error();
        // The error must be longer than the prefix, so the cause of the failure has to follow the
        // step's words.
        EXPECT_GT(r.error().size(), c.error->size()) << r.error();
      } else {
        EXPECT_EQ(r.error(), *c.error);
      }
      EXPECT_EQ(r.error().find("secret"), std::string::npos) << r.error();
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->accountId, c.id);
    EXPECT_EQ(r->accountName, c.name);
    // The host is the script name followed by the account's subdomain, which comes from the
    // subdomain read: "bluefox" for the healthy account and "odd" for the row with its own id.
    EXPECT_EQ(r->url, c.id == "acc1" ? "https://quilm-relay.bluefox.workers.dev"
                                     : "https://quilm-relay.odd.workers.dev");
    EXPECT_EQ(r->key.size(), 32u);

    // requests() returns a new vector on each call, so the search needs one copy that supplies
    // both its begin and its end and outlives the iterator.
    const auto requests = api.requests();
    const auto upload =
        std::find_if(requests.begin(), requests.end(), [](const auto& q) { return q.method == "PUT"; });
    ASSERT_NE(upload, requests.end());
    const Upload u = read_upload(*upload);
    ASSERT_TRUE(u.well_formed) << upload->head;
    EXPECT_EQ(u.metadata_head,
              "Content-Disposition: form-data; name=\"metadata\"\r\nContent-Type: application/json");
    EXPECT_EQ(u.script_head,
              "Content-Disposition: form-data; name=\"index.js\"; filename=\"index.js\"\r\n"
              "Content-Type: application/javascript+module");
    auto meta = json::parse(u.metadata);
    ASSERT_TRUE(meta) << u.metadata;
    // Built from the key that the deployment returned, so this also proves that the caller gets
    // the same key that the worker was given.
    EXPECT_EQ(json::dump(*meta), json::dump(expected_metadata(r->key, c.migrations)));  // keys in order
    // Compared inside EXPECT_TRUE, so a mismatch does not print two whole scripts.
    EXPECT_TRUE(u.script == worker_script());
    // The route switch is the last call of a full run. The list cannot be empty here, because the
    // assertion above has found the upload in it.
    const auto& route = requests.back();
    EXPECT_EQ(route.header("Content-Type"), "application/json");
    EXPECT_EQ(route.body, R"({"enabled":true})");
  }
}

TEST_F(Deployment, TwoDeploysGiveTwoKeysEachCarriedByItsUpload) {
  StandIn api(ca_.files("server"), healthy_account());
  auto first = deploy_to(api, ca_, kToken, std::nullopt);
  auto second = deploy_to(api, ca_, kToken, std::nullopt);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(first->key, second->key);
  std::vector<std::string> uploaded;
  for (const auto& q : api.requests()) {
    if (q.method != "PUT") continue;
    auto meta = json::parse(read_upload(q).metadata);
    ASSERT_TRUE(meta);
    // The first deployment has finished before the second starts, so the uploads are recorded in
    // that order and can be compared with the two keys by position.
    uploaded.push_back((*meta)["bindings"][1]["text"].get<std::string>());
  }
  EXPECT_EQ(uploaded, (std::vector<std::string>{first->key, second->key}));
  // Fixes the JSON form of the result: the member names and, since dumped text is compared, their
  // order.
  EXPECT_EQ(
      json::dump(Json(*first)),
      json::dump(Json{
          {"url", first->url}, {"key", first->key}, {"accountId", "acc1"}, {"accountName", "Main account"}}));
}

// Three servers that the deployment must refuse before it sends a request. An empty request list
// is the real proof, because the token travels in a request header and would be recorded with it.
TEST_F(Deployment, OnlyTheGivenCaAndHttpsReachTheApi) {
  // A server whose certificate comes from another CA: the handshake fails, no request is seen.
  TestCa other;
  ASSERT_TRUE(other.ok());
  StandIn foreign(other.files("server"), healthy_account());
  auto r = deploy_to(foreign, ca_, kToken, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("读取账号失败：")) << r.error();
  EXPECT_TRUE(foreign.calls().empty());

  // A certificate of the right CA for another name.
  StandIn misnamed(ca_.files("other"), healthy_account());
  // Here the chain leads to the trusted CA and only the name differs, so this fails only if the
  // client compares the certificate's name with the host as well.
  r = deploy_to(misnamed, ca_, kToken, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(misnamed.calls().empty());

  // A plain http base: the token is never sent in clear.
  LoopbackHttp plain([](const SeenRequest&, LoopbackHttp::Reply& reply) { reply.respond(200, "{}"); });
  // Calls deploy_worker directly, because StandIn needs TLS files and this server has none. It
  // would answer 200, so the failure has to come from the client's side.
  r = runtime::block_on(
      deploy_worker(kToken, std::nullopt, CloudflareEndpoint{plain.base() + "/client/v4", ca_.ca()}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("读取账号失败：")) << r.error();
  EXPECT_TRUE(plain.requests().empty());
}

// Tests the reading of an answer without a server. A call fails if the status is outside 200 to
// 299 or if `success` is the boolean false; a missing or unreadable body does not fail a 2xx
// status.
TEST(CloudflareCall, EnvelopeDecidesWithTheStatus) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> error;  // nullopt: success
  };
  // The error text joins the messages that are strings, so a bare "b" and the number 2 are passed
  // over and "a; c" remains. With no such message the body itself is shown, and an empty body
  // leaves nothing after the colon.
  const std::vector<Case> cases{
      {200, R"({"success":true,"result":{"a":1}})", std::nullopt},
      {204, "", std::nullopt},  // no body: JSON null, still a success
      {200, "not json", std::nullopt},
      {299, R"({"result":1})", std::nullopt},
      {200, R"({"success":false})", "X失败（HTTP 200）：{\"success\":false}"},
      {200, R"({"success":"false"})", std::nullopt},  // only the boolean false fails
      {300, R"({"success":true})", "X失败（HTTP 300）：{\"success\":true}"},
      {500, R"({"errors":[{"message":"a"},"b",{"message":2},{"message":"c"}]})", "X失败（HTTP 500）：a; c"},
      {404, "", "X失败（HTTP 404）："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    http::Response resp;
    resp.status = c.status;
    resp.body = c.body;
    // The step's words go directly in front of 失败 with no space between, which is why the upload
    // row above expects "上传 Worker失败".
    auto r = cloudflare_call(resp, "X");
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r) << r.error();
    }
  }
}

}  // namespace
}  // namespace quilm::relay
