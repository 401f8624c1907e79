// The dispatcher behind the real IPC socket: calls made by the quilm-ipc program and by a client that
// keeps two calls in flight on one connection.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "app/dispatch/dispatcher.h"
#include "app/quilm_ipc_run.h"
#include "app/served_host.h"
#include "core/env.h"
#include "core/json.h"
#include "core/record.h"
#include "history/discovery.h"
#include "history/history.h"
#include "history/reader.h"
#include "history/scanner.h"
#include "platform/host/host.h"
#include "platform/host/ipc_client.h"
#include "platform/host/ipc_server.h"
#include "platform/process.h"
#include "settings/db.h"
#include "settings/paths.h"
#include "support/app_home.h"
#include "support/temp_dir.h"

namespace quilm::app::dispatch {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::TempDir;
using namespace std::chrono_literals;

// Where quilm-ipc and quilm-next are built.
stdfs::path programs_dir() { return stdfs::path(std::getenv("QUILM_BUILD_DIR")) / "src"; }

// A host with its IPC socket and event loop on a thread of its own, answering through the dispatcher.
class Served : public quilm::testing::HomeTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(HomeTest::SetUp());
    served_ = std::make_unique<testing::ServedHost>(home_.path());
    served_->start();
  }
  void TearDown() override {
    served_.reset();
    HomeTest::TearDown();
  }

  stdfs::path socket() const { return served_->socket(); }

  // One call made by the quilm-ipc program.
  testing::IpcRun quilm_ipc(const std::string& cmd, const std::string& args = "{}") {
    return testing::run_quilm_ipc(socket(), {cmd, args});
  }

  std::unique_ptr<testing::ServedHost> served_;
};

TEST_F(Served, SynchronousCommandThroughQuilmIpc) {
  auto r = quilm_ipc("computer_use_permission_status");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"accessibility\":true,\"screenRecording\":true,\"osPermissionsRequired\":false}\n");
}

TEST_F(Served, AsynchronousCommandThroughQuilmIpc) {
  auto r = quilm_ipc("cli_update", R"({"engine":"api","runId":"r1"})");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "state not managed for field `state` on command `cli_update`. You must call `.manage()` before "
            "using this "
            "command\n")
      << "this host has no AppState registered";

  auto v = quilm_ipc("cli_version_status", R"({"engine":"Hermes"})");
  EXPECT_EQ(v.code, 1);
  EXPECT_EQ(v.err, "未知引擎：Hermes\n");
}

TEST_F(Served, UnknownAndUnbuiltNamesThroughQuilmIpc) {
  auto r = quilm_ipc("Cli_update");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Command Cli_update not found\n");

  auto missing = quilm_ipc("cli_credential_consent_set", "{}");
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(
      missing.err,
      "invalid args `granted` for command `cli_credential_consent_set`: command cli_credential_consent_set "
      "missing required key granted\n");
}

// A command whose failures are records answers the record as a JSON object; every other failure
// stays a text. quilm-ipc, which prints texts, shows a record as its compact JSON.
TEST(ServedErrors, RecordsArriveAsObjectsAndTextsStayTexts) {
  TempDir home;
  env::set("HOME", home.path().string());
  paths::reset_for_tests();
  stdfs::create_directories(home / ".quilm-next");
  {
    testing::ServedHost served(home.path());
    served.host().manage<db::Db>(db::Db::open(home / ".quilm-next" / "app.db").value());
    served.start();
    auto client = host::IpcClient::connect(served.socket());
    ASSERT_TRUE(client) << client.error();
    auto call = [&](const std::string& cmd, const Json& args) {
      auto a = client->call("cmd", cmd, args, 60s);
      EXPECT_TRUE(a && *a) << cmd;
      return a && *a ? **a : host::IpcAnswer{};
    };

    const auto bad_target = call("memory_add", {{"botId", nullptr}, {"target", "users"}, {"content", "x"}});
    EXPECT_FALSE(bad_target.ok);
    EXPECT_EQ(bad_target.error_value.dump(),
              R"({"code":"bad_target","message":"unknown memory target: users"})");
    const auto full = call("memory_add", {{"target", "user"}, {"content", std::string(1400, 'a')}});
    EXPECT_EQ(full.error_value,
              (Json{{"code", "limit"},
                    {"message", "memory is full: 1400/1375 chars; merge or remove entries first"},
                    {"used", 1400},
                    {"limit", 1375}}));
    const auto gone = call("memory_pending_approve", {{"id", "nope"}});
    EXPECT_EQ(gone.error_value["code"], "not_found");
    EXPECT_EQ(call("skills_hub_query", {{"mode", "nope"}, {"params", nullptr}}).error_value,
              (Json{{"code", "invalid_input"}, {"message", "Unknown skills mode"}}));
    const auto builtin = call("mcp_set_enabled", {{"request",
                                                   {{"entryId", "claude_user:orvane-aigc"},
                                                    {"enabled", false},
                                                    {"version", ""},
                                                    {"workspace", nullptr}}}});
    EXPECT_EQ(builtin.error_value["code"], "readonly");
    EXPECT_TRUE(builtin.error_value["message"].is_string());

    // Texts: the dispatcher's own refusals and the bodies that fail with a text.
    const auto missing = call("memory_add", {{"target", "user"}});
    EXPECT_EQ(missing.error_value, Json("invalid args `content` for command `memory_add`: command memory_add "
                                        "missing required key content"));
    EXPECT_EQ(call("agent_memory_add", {{"content", " a "}}).error_value, Json("内容太短"));
    EXPECT_EQ(call("no_such_command", Json::object()).error_value, Json("Command no_such_command not found"));

    // Read as text, a record is its compact JSON.
    EXPECT_EQ(bad_target.error, R"({"code":"bad_target","message":"unknown memory target: users"})");
    platform::SpawnOptions o;
    o.argv = {(programs_dir() / "quilm-ipc").string(),
              "--socket",
              served.socket().string(),
              "--timeout",
              "60000",
              "memory_update",
              R"({"id":"nope","content":"y"})"};
    auto r = platform::run_captured(std::move(o));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status.code.value_or(-1), 1);
    EXPECT_TRUE(r->err.data.starts_with(R"({"code":"not_found","message":)")) << r->err.data;
  }
  env::reset_overlay_for_tests();
  paths::reset_for_tests();
}

// The two session lists, written by their bodies as JSON text, arrive on the socket as the very
// bytes the answer line held when they were records, hostile texts, huge integers and the archive's
// remote fields included; quilm-ipc prints them as it printed the records.
TEST(ServedLists, SessionListsArriveAsTheRecordsAnswerLines) {
  TempDir home;
  env::set("HOME", home.path().string());
  paths::reset_for_tests();
  stdfs::create_directories(home / ".quilm-next");
  {
    auto db = db::Db::open(home / ".quilm-next" / "app.db").value();
    auto services = std::make_shared<history::HistoryServices>();
    services->db = db;
    const std::string odd = "q\"b\\\x01\x1f\x7f\n\t\xe2\x80\xa8\xf0\x9f\x98\x80";
    {
      auto conn = db->writer();
      auto insert = [&](std::string_view id, std::string_view title, std::int64_t size,
                        std::int64_t updated) {
        auto r = conn->execute(
            "INSERT INTO sessions(engine, session_id, workspace_path, file_path, file_size, file_mtime_ms, "
            "title, preview, created_at, updated_at, message_count, custom_title) "
            "VALUES('claude', ?1, ?2, ?2, ?3, -?3 - 1, ?4, ?4, NULL, ?5, 3, ?4)",
            id, odd, size, title, updated);
        ASSERT_TRUE(r) << r.error().message;
      };
      insert("a", odd, 9223372036854775807, 3);
      insert("b", "plain", 0, 2);
      insert("bad", "x", 1, 1);
      ASSERT_TRUE(conn->execute("UPDATE sessions SET title = CAST(X'C328' AS TEXT) WHERE session_id='bad'"));
    }
    // Takes the writer's lock itself: called with the guard above still held, it would wait forever.
    ASSERT_TRUE(db->remember_session_model("claude", "a", odd, 1));
    history::SessionMeta snap{.engine = "codex", .session_id = "r", .workspace_path = "/w", .title = odd};
    snap.remote = true;
    snap.remote_path = "/r/" + odd;
    ASSERT_TRUE(history::reader::store_archive(*db, snap));

    testing::ServedHost served(home.path());
    served.host().manage<history::HistoryServices>(services);
    served.start();
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", served.socket().c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string buf;
    auto line_of = [&](std::string_view cmd) {
      const std::string req = fmt::format(R"({{"id":7,"cmd":"{}","args":{{}}}})", cmd) + "\n";
      EXPECT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
      std::size_t nl;
      while ((nl = buf.find('\n')) == std::string::npos) {
        char chunk[4096];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return std::string("connection closed");
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      std::string line = buf.substr(0, nl + 1);
      buf.erase(0, nl + 1);
      return line;
    };
    auto records_line = [](auto list) {
      return host::answer_line(Json(7), Json(json::to_value(list.value()))) + "\n";
    };
    ::testing::internal::CaptureStderr();
    const std::string list = line_of("list_sessions");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("skipping undecodable row: invalid UTF-8"),
              std::string::npos);
    EXPECT_EQ(list, records_line(history::reader::query_sessions(*db)));
    EXPECT_NE(list.find(R"("fileSize":9223372036854775807,"fileMtimeMs":-9223372036854775808)"),
              std::string::npos);
    {
      // Without the undecodable row the list is written from the unsorted rows: the same line.
      auto conn = db->writer();
      ASSERT_TRUE(conn->execute("DELETE FROM sessions WHERE session_id='bad'"));
    }
    const std::string fast = line_of("list_sessions");
    EXPECT_EQ(fast, records_line(history::reader::query_sessions(*db)));
    EXPECT_NE(fast.find(R"("sessionId":"a")"), std::string::npos);
    {
      // A shorter list is written into the buffer the longer one left: none of its bytes remain.
      auto conn = db->writer();
      ASSERT_TRUE(conn->execute("DELETE FROM sessions WHERE session_id='a'"));
    }
    const std::string shorter = line_of("list_sessions");
    EXPECT_EQ(shorter, records_line(history::reader::query_sessions(*db)));
    EXPECT_LT(shorter.size(), fast.size());
    const std::string archived = line_of("list_archived_sessions");
    EXPECT_EQ(archived, records_line(history::reader::list_archives(*db)));
    EXPECT_NE(archived.find(R"("remote":true,"remotePath":"/r/)"), std::string::npos);
    ::close(fd);

    platform::SpawnOptions o;
    o.argv = {(programs_dir() / "quilm-ipc").string(), "--socket", served.socket().string(), "list_sessions"};
    auto r = platform::run_captured(std::move(o));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out.data, json::to_value(history::reader::query_sessions(*db).value())
                                   .dump(-1, ' ', false, Json::error_handler_t::replace) +
                               "\n");
  }
  env::reset_overlay_for_tests();
  paths::reset_for_tests();
}

// A fresh home whose first scan is held at its start: list_sessions answers [] over the socket, and
// later the one session. The only null on the connection meanwhile is the payload of the
// "sessions://changed" event line, which carries no id: a client that takes the next line for the
// answer reads that null.
TEST(ServedLists, ListSessionsAnswersAnArrayBeforeAndAfterTheFirstScan) {
  TempDir home;
  env::set("HOME", home.path().string());
  paths::reset_for_tests();
  stdfs::create_directories(home / ".quilm-next");
  const stdfs::path ws = home / "ws";
  stdfs::create_directories(ws);
  {
    const stdfs::path transcript =
        home / ".claude" / "projects" / history::discovery::claude_folder_name(ws.string()) / "s1.jsonl";
    stdfs::create_directories(transcript.parent_path());
    std::ofstream(transcript)
        << R"({"type":"user","timestamp":"2024-01-02T03:04:05Z","message":{"role":"user","content":"hello there"}})"
        << "\n";
  }
  {
    auto db = db::Db::open(home / ".quilm-next" / "app.db").value();
    ASSERT_TRUE(
        history::reader::upsert_workspace(*db, ws.string(), std::nullopt, std::nullopt, std::nullopt));
    testing::ServedHost served(home.path() / ".quilm-next");
    auto services = std::make_shared<history::HistoryServices>();
    services->db = db;
    services->sessions_changed = [h = &served.host()] { h->emit("sessions://changed", nullptr); };
    served.host().manage<history::HistoryServices>(services);
    served.start();

    // The first pass waits at its start until released (also when an assertion ends the test).
    struct Hold {
      std::promise<void> entered, release;
      std::shared_future<void> released = release.get_future().share();
      bool done = false;
      void let_go() {
        if (!std::exchange(done, true)) release.set_value();
      }
      ~Hold() {
        let_go();
        // The scanner offers no completion to wait on; polling its flag only bounds how long a
        // broken release could hold the test, it measures nothing.
        for (int i = 0; i < 60000 && history::scanner::scan_running(); ++i) std::this_thread::sleep_for(1ms);
        history::scanner::set_pass_start_hook({});
      }
    } hold;
    auto entered = hold.entered.get_future();
    auto passes = std::make_shared<std::atomic<int>>(0);
    history::scanner::set_pass_start_hook([&hold, passes, released = hold.released] {
      if (passes->fetch_add(1) > 0) return;
      hold.entered.set_value();
      released.wait();
    });
    history::scanner::request_rescan(*services);  // the start-up scan
    ASSERT_EQ(entered.wait_for(60s), std::future_status::ready);

    auto client = host::IpcClient::connect(served.socket());
    ASSERT_TRUE(client) << client.error();
    // Every message up to the answer with `id`, which is last.
    auto until_answer = [&](int id) {
      std::vector<Json> seen;
      EXPECT_TRUE(client->send(Json{{"id", id}, {"cmd", "list_sessions"}, {"args", Json::object()}}));
      for (;;) {
        auto m = client->read_message(60s);
        if (!m || !*m) {
          ADD_FAILURE() << "no answer to " << id;
          return seen;
        }
        seen.push_back(**m);
        if ((**m).value("id", Json()) == Json(id)) return seen;
      }
    };
    auto during = until_answer(1);
    ASSERT_FALSE(during.empty());
    EXPECT_EQ(during.back(), (Json{{"id", 1}, {"ok", true}, {"payload", Json::array()}}));

    hold.let_go();
    // The scan's change event arrives as an event line; the next answer lists the session.
    for (;;) {
      auto m = client->read_message(60s);
      ASSERT_TRUE(m && *m) << "no sessions://changed";
      if ((**m).value("event", "") != "sessions://changed") continue;
      EXPECT_EQ(**m, (Json{{"event", "sessions://changed"}, {"payload", nullptr}}));
      break;
    }
    auto after = until_answer(2);
    ASSERT_FALSE(after.empty());
    const Json& answer = after.back();
    EXPECT_EQ(answer["ok"], true);
    ASSERT_TRUE(answer["payload"].is_array()) << answer.dump();
    ASSERT_EQ(answer["payload"].size(), 1u) << answer.dump();
    EXPECT_EQ(answer["payload"][0]["sessionId"], "s1");
    for (const Json& m : after)
      if (m.contains("id")) {
        EXPECT_TRUE(m["payload"].is_array()) << m.dump();
      }
  }
  env::reset_overlay_for_tests();
  paths::reset_for_tests();
}

// The options quilm-ipc reads before the command name; none of these cases reaches a socket.
TEST(QuilmIpcOptions, HelpUnknownOptionsAndMissingValues) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out_starts;  // "" when nothing goes to stdout
    std::string err_starts;
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, "usage: quilm-ipc", ""},
      {{"-h"}, 0, "usage: quilm-ipc", ""},
      {{"--bogus-flag", "host_app_version"}, 2, "", "quilm-ipc: unknown option --bogus-flag\nusage:"},
      {{"--timeout"}, 2, "", "quilm-ipc: option --timeout needs a value\n"},
      {{"--timeout", "soon", "host_app_version"}, 2, "", "quilm-ipc: option --timeout needs a number"},
      {{"--count", "1", "host_app_version"}, 2, "", "quilm-ipc: option --count goes with --events\n"},
      {{}, 2, "", "usage: quilm-ipc"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    platform::SpawnOptions o;
    o.argv = {(programs_dir() / "quilm-ipc").string()};
    o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
    auto r = platform::run_captured(std::move(o));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status.code.value_or(-1), c.code);
    if (c.out_starts.empty())
      EXPECT_EQ(r->out.data, "");
    else
      EXPECT_TRUE(r->out.data.starts_with(c.out_starts)) << r->out.data;
    if (c.err_starts.empty())
      EXPECT_EQ(r->err.data, "");
    else
      EXPECT_TRUE(r->err.data.starts_with(c.err_starts)) << r->err.data;
  }
  // The usage names --timeout beside --events, where it also applies.
  platform::SpawnOptions o;
  o.argv = {(programs_dir() / "quilm-ipc").string(), "--help"};
  auto r = platform::run_captured(std::move(o));
  ASSERT_TRUE(r);
  EXPECT_NE(r->out.data.find("[--timeout MS] --events [--count N]"), std::string::npos) << r->out.data;
}

TEST_F(Served, TwoAsynchronousCallsAreAnsweredInCompletionOrder) {
  TempDir bin;
  const stdfs::path gate = bin / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  { std::ofstream(bin / "api") << "#!/bin/sh\nread line < '" << gate.string() << "'\necho api 3.1\n"; }
  ::chmod((bin / "api").c_str(), 0755);
  env::set("PATH", bin.path().string());

  auto client = host::IpcClient::connect(socket());
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE(client->send(Json{{"id", 1}, {"cmd", "cli_version_status"}, {"args", {{"engine", "api"}}}}));
  ASSERT_TRUE(client->send(Json{{"id", 2}, {"cmd", "cli_version_status"}, {"args", {{"engine", "claude"}}}}));

  auto first = client->read_message();
  ASSERT_TRUE(first && *first) << "the second call is answered while the first still waits for its program";
  EXPECT_EQ(**first, (Json{{"id", 2}, {"ok", false}, {"error", "未知引擎：claude"}}));

  std::ofstream(gate) << "go\n";
  auto second = client->read_message();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((**second)["id"], 1);
  EXPECT_EQ((**second)["ok"], true);
  EXPECT_EQ((**second)["payload"]["localVersion"], "api 3.1");
}

// Calls reach the invoke handler on the runtime's threads, several connections at once; the
// dispatcher still runs every synchronous body on the main thread, one call after another, except
// the few marked for any thread, and each connection gets its answers in the order it wrote the
// calls, also where the two kinds alternate.
TEST(DispatchIpc, SynchronousBodiesRunOnTheMainThreadWhileManyClientsPipeline) {
  TempDir home;
  env::set("HOME", home.path().string());
  paths::reset_for_tests();
  std::atomic<int> main_calls_off_main{0}, calls_on_main{0}, replies{0};
  {
    testing::ServedHost served(home.path());
    host::Host* h = &served.host();
    served.host().set_invoke_handler(
        [h, &main_calls_off_main, &calls_on_main, &replies](host::Invocation inv, host::Reply reply) {
          if (h->on_main_thread()) ++calls_on_main;
          const bool needs_main = inv.cmd != "computer_use_permission_status";
          dispatch::invoke(*h, std::move(inv),
                           [h, needs_main, &main_calls_off_main, &replies, reply](Result<Json> r) {
                             // A synchronous body answers on the thread it runs on.
                             if (needs_main && !h->on_main_thread()) ++main_calls_off_main;
                             ++replies;
                             reply(std::move(r));
                           });
        });
    served.start();

    constexpr int kClients = 8, kCalls = 200;
    // Every third call needs the main thread; the others may answer where they are read.
    auto cmd_of = [](int i) {
      return i % 3 == 0 ? "analytics_enabled_get" : "computer_use_permission_status";
    };
    const Json status{{"accessibility", true}, {"screenRecording", true}, {"osPermissionsRequired", false}};
    std::vector<std::string> failures(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
      clients.emplace_back([&, c] {
        auto client = host::IpcClient::connect(served.socket());
        if (!client) {
          failures[c] = client.error();
          return;
        }
        for (int i = 0; i < kCalls; ++i)
          if (!client->send(Json{{"id", i}, {"cmd", cmd_of(i)}})) {
            failures[c] = "send failed";
            return;
          }
        for (int i = 0; i < kCalls; ++i) {
          auto m = client->read_message(30s);
          if (!m || !*m || (**m).value("id", -1) != i || !(**m).value("ok", false)) {
            failures[c] = fmt::format("answer {}: {}", i, m && *m ? (**m).dump() : std::string("none"));
            return;
          }
          if ((**m)["payload"] != (i % 3 == 0 ? Json(true) : status)) {
            failures[c] = (**m).dump();
            return;
          }
        }
      });
    for (auto& t : clients) t.join();
    for (int c = 0; c < kClients; ++c) EXPECT_EQ(failures[c], "") << "client " << c;
    EXPECT_EQ(replies.load(), kClients * kCalls);
  }
  EXPECT_EQ(main_calls_off_main.load(), 0);
  EXPECT_EQ(calls_on_main.load(), 0) << "the socket's calls arrive off the main thread and are handed to it";
  env::reset_overlay_for_tests();
  paths::reset_for_tests();
}

}  // namespace
}  // namespace quilm::app::dispatch

namespace quilm::app::dispatch {
namespace {

// The real program: its invoke handler is the dispatcher.
TEST(QuilmNext, AnswersTheVersionAndEndsOnTheForcedExit) {
  const stdfs::path dir = programs_dir();
  ASSERT_TRUE(stdfs::exists(dir / "quilm-next") && stdfs::exists(dir / "quilm-ipc"))
      << "build the quilm-next and quilm-ipc targets with the tests";
  TempDir home;
  auto child_env = env::snapshot();
  child_env["HOME"] = home.path().string();
  platform::SpawnOptions o;
  o.argv = {(dir / "quilm-next").string()};
  o.env = child_env;
  const stdfs::path log = home.path() / "stderr.log";
  o.err = platform::Stdio::file(log);
  auto app = platform::spawn(o);
  ASSERT_TRUE(app) << app.error().text();

  const stdfs::path sock = home.path() / ".quilm-next" / "ipc.sock";
  auto ipc = [&](const std::string& cmd) {
    platform::SpawnOptions c;
    c.argv = {(dir / "quilm-ipc").string(), "--socket", sock.string(), "--timeout", "60000", cmd};
    c.env = child_env;
    return platform::run_captured(std::move(c));
  };
  // The socket appears once the program has started; give it as long as a slow machine needs.
  for (int i = 0; i < 3000 && !stdfs::exists(sock); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(stdfs::exists(sock));

  auto version = ipc("host_app_version");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->out.data, "\"1.3.23\"\n") << version->err.data;

  auto exit = ipc("norv_force_exit");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status.code, 0) << exit->err.data;
  auto status = app->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << status->text();

  // A caller can wait for this line instead of polling for the socket.
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("[shell] listening on " + sock.string() + "\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace quilm::app::dispatch
