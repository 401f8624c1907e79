// JSON texts that come from outside the program (network replies, files an agent or the user placed,
// lines from a peer socket) are read by core's strict reader at every place that reads one: a
// document nested 100,000 levels deep is refused there with the reader's own error and never reaches
// code that would walk it (writing such a value back out recurses once a level).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "app/event_sink.h"
#include "core/env.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/time.h"
#include "core/unique_fd.h"
#include "platform/credentials.h"
#include "platform/host/ipc_client.h"
#include "platform/host/timers.h"
#include "platform/host/window.h"
#include "settings/paths.h"
#include "skills_hub/client.h"
#include "skills_hub/hub.h"
#include "skills_hub/store.h"
#include "skills_hub/usage.h"
#include "support/loopback_http.h"
#include "support/temp_dir.h"

namespace quilm {
namespace {

namespace stdfs = std::filesystem;

// 100,000 arrays inside each other: a whole document, not a truncated one, so only the depth
// limit can refuse it.
std::string deep_document() { return std::string(100000, '[') + std::string(100000, ']'); }
// What the reader says of it.
constexpr std::string_view kReaderError = "recursion limit exceeded at line 1 column 128";

// Counts calls through both ways of emitting, so a text that reached the front end by either one
// shows up as a number above 0.
struct NoEvents final : event_sink::Emitter {
  int calls = 0;
  void emit(std::string_view, std::string_view) override { ++calls; }
  void emit_valid(std::string_view, std::string_view) override { ++calls; }
};

// A socket server that answers one connection with `line` and a line break.
struct OneLineServer {
  stdfs::path path;
  UniqueFd listener;
  std::thread thread;
  // Binds and listens before the thread starts, so a client can connect as soon as the constructor
  // returns, even if accept4 has not been reached yet.
  OneLineServer(stdfs::path p, std::string line) : path(std::move(p)) {
    listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf limits the path to the size of sun_path and always ends it with a zero byte.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener.get(), 1), 0);
    // The thread owns its copy of the line but uses the listener through this, so the object must
    // stay where it is until the join.
    thread = std::thread([this, line = std::move(line) + "\n"] {
      UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      // One write may take just a part of the 200,001 bytes (100,000 brackets each way and the
      // line break), so the loop goes on with the rest until all is sent or a write fails.
      for (std::string_view rest = line; peer && !rest.empty();) {
        const ssize_t n = ::write(peer.get(), rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(size_t(n));
      }
      char c;
      // Holds the connection open until the client closes its end. The client thus has to judge
      // the line itself and does not merely see a closed socket.
      while (peer && ::read(peer.get(), &c, 1) > 0) {
      }
    });
  }
  // The join returns once a client has connected and gone again, so a test must declare its client
  // after this server: locals are destroyed in reverse order. Joining here also comes before the
  // listener is closed, which the thread may still use.
  ~OneLineServer() { thread.join(); }
};

class OutsideJson : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // Built from dir, so it has to be declared after it: members are initialised in the order of
  // their declaration.
  stdfs::path home = dir / "home";
  // CLAUDE_CONFIG_DIR is removed so that a value from the developer's own environment cannot lead
  // the transcript scan away from the .claude folder under this home.
  void SetUp() override {
    stdfs::create_directories(home);
    env::set("HOME", home.string());
    env::set("QUILM_SKILLS_HUB_HOME", (dir / "hub").string());
    env::set("CLAUDE_CONFIG_DIR", std::nullopt);
  }
  void TearDown() override { env::reset_overlay_for_tests(); }
};

TEST_F(OutsideJson, ADeeplyNestedDocumentIsRefusedByTheReaderAtEveryPlaceThatReadsOne) {
  const std::string deep = deep_document();
  // Sets the yardstick for the table: the reader gives up at column 128, with almost all of the
  // 200,000 characters unread.
  ASSERT_EQ(json::parse(deep).error(), kReaderError);

  // Whatever path is asked for, the answer is status 200 with a JSON content type, so the body is
  // the one thing a caller can object to.
  testing::LoopbackHttp server([&](const testing::SeenRequest&, testing::LoopbackHttp::Reply& reply) {
    reply.respond(200, deep, {{"Content-Type", "application/json"}});
  });

  struct Case {
    const char* name;
    // The error the place answers with, or "" where it answers nothing at all for a bad text.
    std::function<std::string()> refusal;
    std::string expected;
  };
  // Each function puts the deep text where one reader will find it and returns what that reader
  // made of it. A wrongly accepted text gives a word such as "accepted", which differs from the
  // expected value and so names the failure.
  const std::vector<Case> cases = {
      {"skills hub: a GitHub API reply",
       [&] {
         auto client = skills_hub::http::client();
         if (!client) return std::string("no client");
         auto r = skills_hub::http::github_json(*client, server.base() + "/repos/a/b");
         return r ? std::string("accepted") : r.error().into_hub_error().message;
       },
       "invalid JSON response: " + std::string(kReaderError)},
      {"skills store: an API reply",
       [&] {
         auto r = skills_hub::skillhub::fetch_json(server.base() + "/api/skills");
         if (r) return std::string("accepted");
         // The store's host name comes first; what matters is the reader's text at the end.
         return r.error().ends_with(kReaderError) ? std::string(kReaderError) : r.error();
       },
       std::string(kReaderError)},
      {"skills hub: a JSON file",
       [&] {
         EXPECT_TRUE(fs::write_file_atomic(dir / "hub-file.json", deep));
         return skills_hub::read_json(dir / "hub-file.json") ? std::string("accepted") : std::string();
       },
       ""},
      {"skills hub: the activity log",
       [&] {
         stdfs::create_directories(skills_hub::activity_path().parent_path());
         // The good second line shows that one refused line is skipped and does not end the
         // reading of the log.
         EXPECT_TRUE(fs::write_file_atomic(skills_hub::activity_path(), deep + "\n{\"kind\":\"ok\"}\n"));
         auto lines = skills_hub::registry::read_activity(0);
         return lines.size() == 1 && lines[0] == Json{{"kind", "ok"}} ? std::string()
                                                                      : std::string("deep line kept");
       },
       ""},
      {"skills usage: a transcript line of the agent",
       [&] {
         const std::string block = R"({"type":"tool_use","id":"ID","name":"Skill","input":{"skill":"pdf"}})";
         // Puts the id in place of the first "ID" in the block; the key before it is lower case
         // and is not matched. The extra text goes in after the message object, at the top level
         // of the line.
         auto line = [&](std::string_view id, const std::string& extra) {
           std::string b = block;
           b.replace(b.find("ID"), 2, id);
           return R"({"type":"assistant","message":{"content":[)" + b + "]}" + extra + "}\n";
         };
         const stdfs::path projects = home / ".claude" / "projects" / "p";
         stdfs::create_directories(projects);
         // Both lines hold a complete use of the skill, under different ids so that they cannot
         // count as one. The second also has a deep value under a key unrelated to the count; the
         // expected total of 1 means that the whole line is dropped.
         EXPECT_TRUE(
             fs::write_file_atomic(projects / "a.jsonl", line("t1", "") + line("t2", ",\"x\":" + deep)));
         ManualClock clock(1000);
         auto r = skills_hub::usage::scan_usage(true, clock);
         // The default of -1 keeps a missing total apart from a real count.
         return r.value("totalInvocations", -1) == 1 ? std::string() : json::dump(r);
       },
       ""},
      {"the monitor table",
       [&] {
         // The text is an array by its first character, yet the answer is that an array was
         // expected: a text that cannot be read gets the same error as one of the wrong kind.
         auto r = host::monitors_from_json(deep);
         return r ? std::string("accepted") : r.error();
       },
       "monitor table: expected a JSON array"},
      {"portable-data.json beside the program",
       [&] {
         EXPECT_TRUE(fs::write_file_atomic(dir / "portable-data.json", deep));
         return paths::portable_app_home_in(dir.path()) ? std::string("accepted") : std::string();
       },
       ""},
      {"the credentials file",
       [&] {
         const stdfs::path file = dir / "credentials.json";
         EXPECT_TRUE(fs::write_file_atomic(file, deep, {.mode = 0600}));
         auto store = platform::CredentialStore::open(file, "test", platform::CredentialStore::Backend::file);
         // Opening does not fail outright: the store exists and carries the reason it is unusable,
         // which is compared here.
         return store->broken().value_or("accepted");
       },
       "credentials " + (dir / "credentials.json").string() + ": not a JSON object"},
      {"an event text handed to a sink",
       [&] {
         ManualClock clock;
         host::TimerQueue timers{clock};
         auto emitter = std::make_shared<NoEvents>();
         auto sink =
             event_sink::alloc_sink(emitter, "plugin-agent://event", event_sink::kDefaultInterval, &timers);
         // The text goes in once on a single line and once with line breaks around it. The flush
         // then pushes out anything held back for the interval, so a count of 0 means refused and
         // not merely delayed.
         event_sink::push_text(sink, deep);
         event_sink::push_text(sink, "[\n" + deep + "\n]");
         event_sink::flush(*sink);
         return emitter->calls == 0 ? std::string() : std::string("sent");
       },
       ""},
      {"a line from the application's socket",
       [&] {
         // The server is declared before the client, so the client closes first and the server's
         // join can finish.
         OneLineServer peer(dir / "s.sock", deep);
         auto client = host::IpcClient::connect(peer.path);
         if (!client) return client.error();
         auto r = client->read_message();
         return r ? std::string("accepted") : r.error();
       },
       "the server sent a line that is not JSON"},
  };
  // The functions run here, one after another, while the locals they refer to are still alive; the
  // trace adds the name of the place to a failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.refusal(), c.expected);
  }
}

}  // namespace
}  // namespace quilm
