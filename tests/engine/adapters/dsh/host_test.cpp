// The DSH host service: endpoint, credentials, one RPC, the launch of "dsh web" against the stand-in
// host, the stop, the status and the host log.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "core/runtime_asio.h"
#include "core/text.h"
#include "dsh_support.h"
#include "engine/adapters/dsh/host_rpc.h"
#include "platform/process.h"
#include "support/wait.h"

namespace quilm::dsh_host {
namespace {

using dsh_test::DshHome;
using dsh_test::FixedServer;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

TEST(DshEndpoint, FromSettings) {
  struct Case {
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::string origin;
  } cases[] = {
      {std::nullopt, std::nullopt, "http://127.0.0.1:3080"},
      {"   ", 0, "http://127.0.0.1:3080"},
      {"0.0.0.0", 4000, "http://0.0.0.0:4000"},
      {" localhost ", 9, "http://localhost:9"},
  };
  for (const auto& c : cases) {
    settings::AppSettings s;
    s.dshHost = c.host;
    s.dshPort = c.port;
    EXPECT_EQ(host_endpoint(s).origin, c.origin);
    EXPECT_EQ(host_origin(s), c.origin);
  }
}

// Letter case, scheme, port, path and query do not matter, but the whole host must match:
// 127.0.0.1.example is refused although it begins like a loopback address. ::1 passes in brackets
// or with a port after it, not bare.
TEST(DshEndpoint, AllowedHosts) {
  for (const char* ok : {"HTTP://LOCALHOST:3080/api/x", "http://[::1]:3080", "https://127.0.0.1", "::1:3080",
                         "http://0.0.0.0:1?x", " localhost "})
    EXPECT_TRUE(is_allowed_host(ok)) << ok;
  for (const char* no : {"http://10.0.0.5:3080", "127.0.0.1.example", "::1", "http://example.com"})
    EXPECT_FALSE(is_allowed_host(no)) << no;
}

// The name must stand at the start of the line or follow '?' or '&', and an empty value is no
// token. A rejected match does not end the search: "xtoken=1 ?token=ok" still gives "ok".
TEST(DshLaunchToken, FoundOnlyAfterQueryStartOrSeparator) {
  struct Case {
    std::string line;
    std::optional<std::string> token;
  } cases[] = {
      {"open http://h:1/?token=Ab-9_x done\n", "Ab-9_x"},
      {"token=first", "first"},
      {"a?x=1&token=t2", "t2"},
      {"mytoken=abc", std::nullopt},
      {"?token= later", std::nullopt},
      {"xtoken=1 ?token=ok", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_launch_token(c.line), c.token) << c.line;
    // The whole line is replaced, not just the token, so nothing around it reaches the log either.
    // A line without a token comes back unchanged.
    EXPECT_EQ(redact_launch_token(c.line), c.token ? "=== [redacted] launch token line ===\n" : c.line);
  }
}

// The wait loop may hold the claim while it finds no token yet; a token line read at that moment
// must still be kept for the loop's next exchange.
TEST(DshLaunchToken, ALineReadWhileTheClaimIsHeldKeepsItsToken) {
  auto st = std::make_shared<LaunchTokenState>("http://127.0.0.1:9");
  // Plays the wait loop: with the claim taken, the capture may only store the token and must not
  // trade it itself.
  st->claimed = true;
  runtime::block_on(capture_launch_token("open http://h:1/?token=late-1\n", st));
  EXPECT_TRUE(st->claimed.load()) << "the holder's claim is left alone";
  std::lock_guard lk(st->mu);
  EXPECT_EQ(st->token, std::optional<std::string>("late-1"));
}

TEST(DshHostOutput, KeepsTheTailAtACharacterBoundary) {
  HostOutput out;
  std::string chunk;
  for (int i = 0; i < 5000; ++i) chunk += "é";  // two bytes each
  out.append("x");
  out.append(chunk);
  const std::string s = out.snapshot();
  // The input is 10,001 bytes. A cut that lands inside an "é" may drop one more byte to reach the
  // next character, hence the lower bound of kCap - 1.
  EXPECT_LE(s.size(), HostOutput::kCap);
  EXPECT_GE(s.size(), HostOutput::kCap - 1);
  EXPECT_TRUE(text::is_valid_utf8(s));
  EXPECT_EQ(s.substr(0, 2), "é");
}

class DshHostTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, so a host started by a test does not outlive it. The result is
  // ignored because stopping returns false when there is nothing to stop. home_ is still there at
  // this point, as members are destroyed after TearDown.
  void TearDown() override {
    for (auto* state : {&state_}) (void)stop_managed_host(*state);
  }
  DshHome home_;
  DshHostState state_;
};

TEST_F(DshHostTest, CredentialsArePrivateAndSentOnlyToTheSpawnedOrigin) {
  FixedServer server(FixedServer::http(200, R"({"type":"server-response","ok":true,"value":{"v":1}})"));
  save_credentials(server.origin(), {"dsh_session=abc", "tok"});
  // A second origin in the same store, so the lookups below must pick the entry by its origin.
  save_credentials("http://127.0.0.1:1", {"other=1", "t1"});

  struct stat st {};
  ASSERT_EQ(::stat(credentials_path().c_str(), &st), 0);
  // The low nine bits are the permissions: the owner reads and writes, group and others get
  // nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Sealed: the file alone shows neither the cookie nor the token.
  const std::string file = *settings::read_file_text(credentials_path());
  EXPECT_EQ(file.find("dsh_session"), std::string::npos) << file;
  // The origins used as keys are hidden as well, not only the values.
  EXPECT_EQ(file.find("http://"), std::string::npos) << file;
  EXPECT_EQ(load_credentials(server.origin()), (HostCredentials{"dsh_session=abc", "tok"}));

  // Not marked as ours: the stored cookie stays home.
  EXPECT_FALSE(credentials_for_origin(server.origin()));
  auto r = runtime::block_on(host_rpc(server.origin(), "settings/describe", Json::object()));
  ASSERT_TRUE(r) << r.error();
  // host_rpc unwraps the envelope and returns just its "value" member.
  EXPECT_EQ((*r)["v"], 1);
  EXPECT_EQ(server.requests().back().find("Cookie:"), std::string::npos);

  {
    // The mark lasts as long as this guard, so it needs a name; an unnamed result would be
    // destroyed at once and the cookie would not be sent. It ends with the block, which the last
    // check of the test relies on.
    auto mark = remember_spawned_origin(server.origin());
    EXPECT_EQ(credentials_for_origin(server.origin()), "dsh_session=abc");
    (void)runtime::block_on(host_rpc(server.origin(), "x/y", Json{{"a", 1}}));
    const std::string req = server.requests().back();
    EXPECT_NE(req.find("Cookie: dsh_session=abc"), std::string::npos);
    EXPECT_NE(req.find("POST /api/x/y "), std::string::npos);
    // The 4 skips the blank line between head and body.
    auto body = json::parse(req.substr(req.find("\r\n\r\n") + 4));
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["type"], "client-request");
    EXPECT_EQ((*body)["method"], "x/y");
    // The caller's parameters travel under "args" inside the payload, not as the payload itself.
    EXPECT_EQ((*body)["payload"], (Json{{"args", {{"a", 1}}}}));
    EXPECT_EQ((*body)["rpcId"].get<std::string>().size(), 36u);
  }
  EXPECT_FALSE(is_spawned_origin(server.origin())) << "a dropped guard clears the mark";
}

// Each save has to keep the entries of the others in the one shared file. If two threads both read
// the old content and then wrote, one origin would be lost, and the loop over all 16 at the end
// would show it.
TEST_F(DshHostTest, ConcurrentSavesKeepEveryOriginSealed) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([i] {
      save_credentials(fmt::format("http://127.0.0.1:{}", 4000 + i),
                       {fmt::format("dsh_session=c{}", i), "t"});
    });
  // All writers must be done before the file is read, or the checks would see a partial set.
  for (auto& t : threads) t.join();
  const std::string file = *settings::read_file_text(credentials_path());
  EXPECT_EQ(file.find("dsh_session"), std::string::npos);
  // A new start of the application opens the store again and reads every entry back.
  settings::reset_credentials_for_tests(true);
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(load_credentials(fmt::format("http://127.0.0.1:{}", 4000 + i)),
              (HostCredentials{fmt::format("dsh_session=c{}", i), "t"}))
        << i;
}

TEST_F(DshHostTest, PlainContentIsReadAndSealedOnTheNextSave) {
  // Writes the JSON directly, past save_credentials, so the file starts out unsealed.
  ASSERT_TRUE(settings::write_secret_file_atomic(
      credentials_path(), R"({"http://127.0.0.1:7":{"cookie":"old=1","launch_token":"t7"}})"));
  EXPECT_EQ(load_credentials("http://127.0.0.1:7"), (HostCredentials{"old=1", "t7"}));
  save_credentials("http://127.0.0.1:8", {"new=1", "t8"});
  // Saving one origin rewrites the whole file, so the older plain entry is sealed along with the
  // new one and remains loadable.
  EXPECT_EQ(settings::read_file_text(credentials_path())->find("old=1"), std::string::npos);
  EXPECT_EQ(load_credentials("http://127.0.0.1:7"), (HostCredentials{"old=1", "t7"}));
  EXPECT_EQ(load_credentials("http://127.0.0.1:8"), (HostCredentials{"new=1", "t8"}));

  // Content that cannot be opened (changed bytes) counts as empty, and the next save starts afresh.
  std::string sealed = *settings::read_file_text(credentials_path());
  // Swaps in 'B' if the character is already 'A', so the content is certain to change.
  sealed[sealed.size() - 3] = sealed[sealed.size() - 3] == 'A' ? 'B' : 'A';
  ASSERT_TRUE(settings::write_secret_file_atomic(credentials_path(), sealed));
  EXPECT_FALSE(load_credentials("http://127.0.0.1:8"));
  save_credentials("http://127.0.0.1:9", {"c9", "t9"});
  EXPECT_EQ(load_credentials("http://127.0.0.1:9"), (HostCredentials{"c9", "t9"}));
  // The save after the damage replaced the file, so the entries from before it are gone for good.
  EXPECT_FALSE(load_credentials("http://127.0.0.1:8"));
}

// The head promises 500 bytes, the server sends 8 and closes. A 200 status does not make that a
// success: the call reports "transport", with a text that differs from the one for a host that
// cannot be reached.
TEST_F(DshHostTest, ABodyCutShortAfterTheHeadIsAReadFailure) {
  FixedServer server(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n{\"type\":");
  auto r = runtime::block_on(host_rpc_once(Json::object(), server.origin(), "m/x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "transport");
  EXPECT_TRUE(r.error().message.starts_with(server.origin() + " 响应读取失败（")) << r.error().message;
  auto unreachable = runtime::block_on(host_rpc_once(Json::object(), "http://127.0.0.1:1", "m/x"));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message.starts_with("无法连接 http://127.0.0.1:1（"))
      << unreachable.error().message;
}

TEST_F(DshHostTest, RpcOutcomes) {
  // The envelope decides, not the HTTP status, with 401 as the exception: there the error in the
  // body is ignored. So a 500 passes on its own code and details, and a 404 with "ok":true is a
  // success. "ok" must be a real boolean; the string "true" counts as a refusal, and without an
  // error object it becomes "unknown".
  struct Case {
    std::string response;
    std::string code;  // empty: success
    std::string message;
    // Expected error details; null where the response carries none.
    Json value;
  } cases[] = {
      {FixedServer::http(401, R"({"type":"server-response","ok":false,"error":{"code":"x","message":"m"}})"),
       "unauthorized", "m/x 未授权（401）：host 凭据缺失或已失效，请在设置里重新启动 DSH host。", nullptr},
      {FixedServer::http(502, "<html>bad gateway</html>", "text/html"), "bad-envelope",
       "m/x 响应格式不正确（非 server-response）", nullptr},
      {FixedServer::http(200, R"({"type":"server-response","ok":"true"})"), "unknown", "m/x 被拒绝：未知错误",
       nullptr},
      {FixedServer::http(
           500,
           R"({"type":"server-response","ok":false,"error":{"code":"settings/conflict","message":"stale","details":{"r":2}}})"),
       "settings/conflict", "m/x 被拒绝：stale", Json{{"r", 2}}},
      {FixedServer::http(404, R"({"type":"server-response","ok":true})"), "", "", nullptr},
  };
  for (const auto& c : cases) {
    // A FixedServer knows one answer, so each case gets its own server and port.
    FixedServer server(c.response);
    auto r = runtime::block_on(host_rpc_once(Json::object(), server.origin(), "m/x"));
    if (c.code.empty()) {
      ASSERT_TRUE(r) << c.response;
      // A success without a "value" member yields null rather than an error.
      EXPECT_TRUE(r->is_null());
      continue;
    }
    ASSERT_FALSE(r) << c.response;
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().details, c.value);
  }
}

TEST_F(DshHostTest, DescribeOfAPortWhereNothingListens) {
  // The port was free a moment ago and has been released, so a connection to it is refused.
  const std::string origin = "http://127.0.0.1:" + std::to_string(dsh_test::free_port());
  auto d = runtime::block_on(describe_host(origin));
  EXPECT_EQ(d.kind, DescribeOutcome::Kind::unreachable);
  EXPECT_TRUE(d.message.starts_with("无法连接 " + origin + "（")) << d.message;
  auto r = runtime::block_on(host_rpc_once(Json::object(), origin, "a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "transport");
}

// Follows one host through its whole life: start, token exchange, stored credentials, log, status,
// a second start and the stop. The steps build on each other, so their order matters.
TEST_F(DshHostTest, StartsStandInTradesTokenAndStopEndsIt) {
  const auto port = dsh_test::free_port();
  auto cfg = home_.settings_for(port);
  auto started = runtime::block_on(spawn_host(state_, cfg));
  ASSERT_TRUE(started) << started.error();
  const std::string origin = host_origin(cfg);
  // The start is recorded twice, in state_ and as the mark on the origin that lets the stored
  // cookie be sent. The stop must clear both.
  EXPECT_EQ(managed_host_origin(state_), origin);
  EXPECT_TRUE(is_spawned_origin(origin));
  auto creds = load_credentials(origin);
  ASSERT_TRUE(creds);
  EXPECT_TRUE(creds->cookie.starts_with("dsh_session="));
  EXPECT_FALSE(creds->launch_token.empty());

  // The log holds the spawn line and the redaction line, never the token.
  std::string log_text;
  // Reads every file in the folder, because the log's name contains the time of its opening.
  for (auto& e : stdfs::directory_iterator(host_log_dir())) log_text += *settings::read_file_text(e.path());
  EXPECT_NE(log_text.find("=== dsh web spawn: origin=" + origin), std::string::npos);
  EXPECT_NE(log_text.find("=== [redacted] launch token line ==="), std::string::npos);
  EXPECT_EQ(log_text.find(creds->launch_token), std::string::npos);

  auto status = runtime::block_on(host_status(state_, cfg));
  EXPECT_TRUE(status.installed);
  EXPECT_EQ(status.version, "dsh 0.1.5-standin");
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.ownership, "spawned");
  // The address for the browser includes the launch token, which the log must not show.
  EXPECT_EQ(status.web_url, origin + "/?token=" + creds->launch_token);
  EXPECT_EQ(status.describe, (Json{{"provider", "standin"}, {"model", "m1"}}));
  EXPECT_FALSE(status.error);

  // A second start finds it ready and starts nothing.
  const auto pid = managed_host_pid(state_);
  // The pid is taken before the second start, so that an unchanged value proves no new process
  // replaced the first.
  ASSERT_TRUE(pid && dsh_test::pid_alive(*pid));
  ASSERT_TRUE(runtime::block_on(spawn_host(state_, cfg)));
  EXPECT_EQ(managed_host_pid(state_), pid);

  EXPECT_TRUE(stop_managed_host(state_));
  // Checked once, without waiting: stop_managed_host may return only after the process has ended.
  EXPECT_FALSE(dsh_test::pid_alive(*pid));
  EXPECT_FALSE(is_spawned_origin(origin));
  // With nothing left to stop, the result is false, so a repeated stop does no harm.
  EXPECT_FALSE(stop_managed_host(state_));
  EXPECT_EQ(runtime::block_on(describe_host(origin)).kind, DescribeOutcome::Kind::unreachable);
}

// Our host forgets its sign-ins (every call 401): the next start stops it, waits its pause, starts
// a new process and trades the new token; the new cookie is the one sent. Stopping leaves no dsh
// process.
TEST_F(DshHostTest, AManagedHostThatAnswers401IsReplacedAndItsNewCredentialsAreUsed) {
  const stdfs::path forget = home_.path() / "forget";
  // Only the path is handed over here. The file does not exist yet, so the first host accepts its
  // sign-in as usual.
  env::set("DSH_STANDIN_FORGET", forget.string());
  EXPECT_EQ(state_.timings.restart_pause, 600ms);
  auto cfg = home_.settings_for(dsh_test::free_port());
  ASSERT_TRUE(runtime::block_on(spawn_host(state_, cfg)));
  const std::string origin = host_origin(cfg);
  const auto first = managed_host_pid(state_);
  const auto first_creds = load_credentials(origin);
  ASSERT_TRUE(first && first_creds);
  ASSERT_TRUE(runtime::block_on(host_rpc(origin, "settings/describe", Json::object())));

  // Names the first process by its pid. The file stays in place for the rest of the test, yet
  // calls to the second process must succeed. The stream closes within the statement, so the
  // content is on disk before the next call.
  std::ofstream(forget) << *first;
  auto refused = runtime::block_on(host_rpc(origin, "settings/describe", Json::object()));
  ASSERT_FALSE(refused);
  // host_rpc reports its error as plain text, unlike host_rpc_once, whose error has a code, a
  // message and details.
  EXPECT_NE(refused.error().find("401"), std::string::npos) << refused.error();

  auto restarted = runtime::block_on(spawn_host(state_, cfg));
  ASSERT_TRUE(restarted) << restarted.error();
  const auto second = managed_host_pid(state_);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  // The old process must be gone before the new one can take over the same port.
  EXPECT_FALSE(dsh_test::pid_alive(*first));
  const auto second_creds = load_credentials(origin);
  ASSERT_TRUE(second_creds);
  EXPECT_NE(second_creds->cookie, first_creds->cookie);
  EXPECT_NE(second_creds->launch_token, first_creds->launch_token);
  // The new cookie must replace the old one under the same origin; sending the old one would only
  // bring another 401.
  EXPECT_EQ(credentials_for_origin(origin), second_creds->cookie);
  auto described = runtime::block_on(host_rpc(origin, "settings/describe", Json::object()));
  EXPECT_TRUE(described) << described.error();

  EXPECT_TRUE(stop_managed_host(state_));
  EXPECT_FALSE(dsh_test::pid_alive(*second));
}

// A refused token exchange must not end the start: spawn_host still has to succeed and leave
// credentials behind.
TEST_F(DshHostTest, RefusedExchangesAreRetried) {
  env::set("DSH_STANDIN_REFUSE", "2");
  auto cfg = home_.settings_for(dsh_test::free_port());
  auto started = runtime::block_on(spawn_host(state_, cfg));
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(load_credentials(host_origin(cfg)));
}

TEST_F(DshHostTest, FailedStarts) {
  // Shortens the wait for the cases that never become ready. The message gives whole seconds, so
  // 1500 ms appears as 1 秒.
  state_.timings.ready_wait = 1500ms;
  // "silent" answers with 401 but prints no token, so the wait runs out. "exit" ends with code 3,
  // and its printed text is quoted in the error.
  struct Case {
    std::string mode;
    std::string starts;
    std::string contains;
  } cases[] = {
      {"silent", "dsh host 已在 ", "应答但凭据未被接受（401），等待 1 秒未就绪。输出里未见 launch token。"},
      {"exit", "dsh web 启动后立即退出（exit code: 3）。输出：dsh web: cannot start\n（完整输出见 ", ""},
  };
  for (const auto& c : cases) {
    env::set("DSH_STANDIN_MODE", c.mode);
    auto cfg = home_.settings_for(dsh_test::free_port());
    auto r = runtime::block_on(spawn_host(state_, cfg));
    ASSERT_FALSE(r) << c.mode;
    EXPECT_TRUE(r.error().starts_with(c.starts)) << r.error();
    EXPECT_NE(r.error().find(c.contains), std::string::npos) << r.error();
    // A failed start must leave neither a managed host nor a mark on the origin, or later calls
    // would treat the port as ours.
    EXPECT_FALSE(managed_host_origin(state_));
    EXPECT_FALSE(is_spawned_origin(host_origin(cfg)));
  }
}

// A host that never opens its port, and one that prints 10 KB of three-byte characters and exits:
// each start fails with its text, quotes at most the last 8192 bytes of what was printed without
// splitting a character, and leaves no process of the stand-in running.
TEST_F(DshHostTest, AHostThatNeverAnswersOrOnlyPrintsIsEndedWithItsText) {
  state_.timings.ready_wait = 1500ms;
  // Builds the text expected from the "chatter" mode: 35 lines of 100 characters and a newline, 35
  // × 301 = 10,535 bytes. The characters all differ, so a tail cut at the wrong place cannot match
  // by chance.
  std::string printed;
  for (int i = 0; i < 35; ++i) {
    for (int k = 0; k < 100; ++k) {
      const unsigned cp = 0x4E00u + static_cast<unsigned>(i * 100 + k);
      // Encodes the code point as three UTF-8 bytes of 4, 6 and 6 bits: 0x4E00 becomes E4 B8 80.
      printed += static_cast<char>(0xE0 | (cp >> 12));
      printed += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      printed += static_cast<char>(0x80 | (cp & 0x3F));
    }
    printed += '\n';
  }
  ASSERT_GT(printed.size(), 10'000u);
  // The tail starts at the first character boundary at or after 8192 bytes before the end.
  std::size_t cut = printed.size() - HostOutput::kCap;
  while ((static_cast<unsigned char>(printed[cut]) & 0xC0) == 0x80) ++cut;
  // With the cap at 8192, 10,535 - 8192 = 2343 falls on the last byte of a character, the loop
  // moves to 2344, and the tail is 8191 bytes long.
  const std::string tail = printed.substr(cut);

  const stdfs::path record = home_.path() / "pid.jsonl";
  env::set("DSH_STANDIN_RECORD", record.string());
  for (const char* mode : {"mute", "chatter"}) {
    SCOPED_TRACE(mode);
    env::set("DSH_STANDIN_MODE", mode);
    // Removes the record of the previous mode, so the pid read below belongs to this run.
    stdfs::remove(record);
    auto cfg = home_.settings_for(dsh_test::free_port());
    auto r = runtime::block_on(spawn_host(state_, cfg));
    ASSERT_FALSE(r);
    if (std::string_view(mode) == "mute") {
      // The whole text is compared: a host that printed nothing gets no output part.
      EXPECT_EQ(r.error(), "等待 dsh host 就绪超时（1 秒，" + host_origin(cfg) + "）。");
    } else {
      const std::string head = "dsh web 启动后立即退出（exit code: 3）。输出：";
      ASSERT_TRUE(r.error().starts_with(head + tail + "（完整输出见 ")) << r.error().substr(0, 200);
      EXPECT_TRUE(text::is_valid_utf8(r.error()));
    }
    std::ifstream in(record);
    std::string line;
    ASSERT_TRUE(std::getline(in, line)) << "the stand-in wrote its pid";
    const pid_t pid = json::parse(line)->at("pid").get<pid_t>();
    EXPECT_TRUE(quilm::testing::wait_until([&] { return !dsh_test::pid_alive(pid); }))
        << "the stand-in " << pid << " still runs";
    EXPECT_FALSE(managed_host_origin(state_));
  }
}

TEST_F(DshHostTest, ProgramThatCannotStart) {
  auto cfg = home_.settings_for(dsh_test::free_port());
  // The override points at a file that does not exist, so the start falls back to the plain name
  // `dsh`. The test therefore needs a PATH without such a program.
  cfg.extra["dshBin"] = (home_.path() / "missing" / "dsh").string();
  auto r = runtime::block_on(spawn_host(state_, cfg));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("无法启动 dsh web（dsh）："))
      << r.error() << " (an invalid override falls back to the name)";
  auto status = runtime::block_on(host_status(state_, cfg));
  EXPECT_FALSE(status.installed);
  EXPECT_FALSE(status.version);
}

// A listener that does not speak the protocol blocks the start. It does not become ours, so a stop
// leaves it alone.
TEST_F(DshHostTest, ForeignServerAtThePortIsRefusedAndNeverStopped) {
  FixedServer server(FixedServer::http(404, "not found", "text/plain"));
  auto cfg = home_.settings_for(server.port());
  auto r = runtime::block_on(spawn_host(state_, cfg));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), port_in_use_message(server.port(), "describe 响应格式不正确（HTTP 404）"));
  EXPECT_FALSE(stop_managed_host(state_));
  auto status = runtime::block_on(host_status(state_, cfg));
  EXPECT_FALSE(status.running);
  // The status gives the same text as the failed start, so both places tell the user the same
  // thing.
  EXPECT_EQ(status.error, r.error());
}

TEST_F(DshHostTest, AdoptedHostIsUsedButNotOurs) {
  // Another program's host that answers everyone.
  const auto port = dsh_test::free_port();
  platform::SpawnOptions o;
  o.argv = {home_.program().string(), "web",      "--host", "127.0.0.1", "--port",
            std::to_string(port),     "--no-open"};
  // A copy of the environment: the extra variable reaches this child only, not the test's own
  // settings.
  auto vars = env::snapshot();
  vars["DSH_STANDIN_OPEN"] = "1";
  o.env = vars;
  o.out = platform::Stdio::null();
  auto other = platform::spawn(o);
  ASSERT_TRUE(other) << other.error().text();
  auto cfg = home_.settings_for(port);
  const std::string origin = host_origin(cfg);
  // Polls up to 200 times with 50 ms between tries, about ten seconds plus the calls. If the host
  // never becomes ready, the checks below fail.
  for (int i = 0; i < 200 && runtime::block_on(describe_host(origin)).kind != DescribeOutcome::Kind::ready;
       ++i)
    std::this_thread::sleep_for(50ms);

  // Success here means a usable host was found, not that one was started; the next check shows
  // that none is managed.
  ASSERT_TRUE(runtime::block_on(spawn_host(state_, cfg)));
  EXPECT_FALSE(managed_host_origin(state_));
  auto status = runtime::block_on(host_status(state_, cfg));
  EXPECT_EQ(status.ownership, "adopted");
  EXPECT_FALSE(status.web_url);
  EXPECT_FALSE(stop_managed_host(state_));
  // The refused stop must have left the other program's process running. The test ends it itself
  // below.
  EXPECT_TRUE(dsh_test::pid_alive(other->pid()));
  (void)other->kill();
}

TEST_F(DshHostTest, ConcurrentStartsStartOneProcess) {
  auto cfg = home_.settings_for(dsh_test::free_port());
  // The lambda captures by reference and its coroutine uses those captures while suspended, so it
  // must stay alive until block_on returns; hence the named variable.
  auto both = [&]() -> runtime::Task<std::pair<bool, bool>> {
    using namespace boost::asio::experimental::awaitable_operators;
    // The && runs both starts at once and waits for both results.
    auto [a, b] = co_await (spawn_host(state_, cfg) && spawn_host(state_, cfg));
    co_return std::pair(bool(a), bool(b));
  };
  auto [a, b] = runtime::block_on(both());
  EXPECT_TRUE(a && b);
  int spawns = 0;
  for (auto& e : stdfs::directory_iterator(host_log_dir())) {
    const std::string t = *settings::read_file_text(e.path());
    // Counts each spawn line in each log file, going on one character past the last match. Two
    // successful results alone would not show whether a second process had been started.
    for (size_t at = t.find("=== dsh web spawn"); at != std::string::npos;
         at = t.find("=== dsh web spawn", at + 1))
      ++spawns;
  }
  EXPECT_EQ(spawns, 1);
}

// Opening a log also tidies the folder: of ten old stamps the newest eight stay, and stamps 1 and
// 2 go together with their ".1" files.
TEST(DshHostLog, PrunesRotatesAndAppends) {
  quilm::testing::TempDir dir;
  for (int i = 1; i <= 10; ++i) {
    std::ofstream(dir / fmt::format("dsh-host-{}.log", i)) << "x";
    std::ofstream(dir / fmt::format("dsh-host-{}.log.1", i)) << "x";
  }
  // Names without a numeric stamp or with another ending are not host logs and must survive the
  // pruning.
  for (const char* other : {"dsh-host-x.log", "dsh-host-5.txt", "notes"})
    std::ofstream(dir / other) << "keep";
  // The stamp is the given time in seconds, so 100 seconds after the epoch gives dsh-host-100.log.
  auto log = open_host_log_in(dir.path(), std::chrono::system_clock::time_point(std::chrono::seconds(100)));
  ASSERT_TRUE(log && log->is_open());
  for (int i : {1, 2}) {
    EXPECT_FALSE(stdfs::exists(dir / fmt::format("dsh-host-{}.log", i)));
    EXPECT_FALSE(stdfs::exists(dir / fmt::format("dsh-host-{}.log.1", i)));
  }
  // Stamps are compared as numbers. Sorted as text, 10 would come before 2 and be deleted in its
  // place.
  for (int i = 3; i <= 10; ++i) EXPECT_TRUE(stdfs::exists(dir / fmt::format("dsh-host-{}.log", i)));
  for (const char* other : {"dsh-host-x.log", "dsh-host-5.txt", "notes"})
    EXPECT_TRUE(stdfs::exists(dir / other));
  EXPECT_EQ(log->path(), dir / "dsh-host-100.log");

  // Exactly the limit: no rotation; one byte more: rotated before the write.
  const std::string big(kHostLogRotateBytes, 'a');
  write_host_log(*log, big);
  // The size is checked before the write: the file is exactly at the limit, so "b" still goes in
  // and takes it one byte over. The next write finds it too large and rotates.
  write_host_log(*log, "b");
  EXPECT_FALSE(stdfs::exists(rotated_log_path(log->path())));
  write_host_log(*log, "c");
  EXPECT_EQ(stdfs::file_size(rotated_log_path(log->path())), kHostLogRotateBytes + 1);
  EXPECT_EQ(*settings::read_file_text(log->path()), "c");

  // A second open within the same second appends and counts what is there.
  auto again = open_host_log_in(dir.path(), std::chrono::system_clock::time_point(std::chrono::seconds(100)));
  // The count starts from the size on disk, here the single "c". Starting at zero would let a
  // reopened log grow past the limit.
  EXPECT_EQ(again->bytes_written(), 1u);
  write_host_log(*again, "d");
  EXPECT_EQ(*settings::read_file_text(log->path()), "cd");

  EXPECT_EQ(rotated_log_path("/a/b.log"), stdfs::path("/a/b.log.1"));
  // A name without an extension gets ".log.1" too, not just ".1".
  EXPECT_EQ(rotated_log_path("/a/b"), stdfs::path("/a/b.log.1"));
  EXPECT_FALSE(parse_log_stamp("/a/dsh-host-.log"));
  EXPECT_EQ(parse_log_stamp("/a/dsh-host-42.log")->first, 42u);
}

TEST(DshHostLog, UnusableFolderDisablesTheLog) {
  quilm::testing::TempDir dir;
  // A regular file takes the place of the parent folder, so the log folder cannot be created.
  std::ofstream(dir / "file") << "x";
  auto log = open_host_log_in(dir / "file" / "logs", std::chrono::system_clock::now());
  // The caller still gets a log object, only a closed one, and writing to it does nothing. A host
  // can thus run without its log.
  ASSERT_TRUE(log);
  EXPECT_FALSE(log->is_open());
  write_host_log(*log, "nothing happens");
}

}  // namespace
}  // namespace quilm::dsh_host
