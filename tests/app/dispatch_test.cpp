// Calls through the dispatcher: unknown and unbuilt names, the commands it answers itself, and the
// asynchronous commands of the CLI version check, with their answers arriving in completion order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/dispatch/dispatcher.h"
#include "app/dispatch/inside.h"
#include "app/dispatch/table.h"
#include "app/event_hub.h"
#include "core/env.h"
#include "core/fs.h"
#include "core/json.h"
#include "platform/host/host.h"
#include "settings/metrics.h"
#include "settings/paths.h"
#include "support/app_home.h"
#include "support/temp_dir.h"
#include "web/remote_sessions.h"

namespace quilm::app::dispatch {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::TempDir;

// Collects answers in the order they arrive, from any thread.
class Answers {
 public:
  // The reply keeps a pointer to this object, so the object must outlive every call it was handed
  // to. The tag is copied into the reply.
  Reply reply(std::string tag) {
    return [this, tag](Result<Json> r) {
      std::lock_guard lk(mu_);
      got_.push_back({tag, std::move(r)});
      // Notifies with the lock still held, so wait() cannot return, and its caller cannot destroy
      // this object, before the notification is done.
      cv_.notify_all();
    };
  }
  // Blocks until `n` answers have arrived (the test's own timeout ends a hang).
  const std::vector<std::pair<std::string, Result<Json>>>& wait(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return got_.size() >= n; });
    // The reference is read after the lock is gone, so a caller must use it only while no further
    // answer can arrive: an added element may move the whole vector.
    return got_;
  }
  // Counts what has arrived so far without waiting, which lets a test show that an answer is still
  // outstanding.
  size_t size() {
    std::lock_guard lk(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Result<Json>>> got_;
};

// The calls here pass an App without a host, so a command that takes a managed state answers with
// the "state not managed" error. Tests that need states build a host of their own.
class Dispatch : public quilm::testing::AgentsHomeTest {
 protected:
  // A synchronous call: answered before invoke returns.
  Result<Json> call(const std::string& cmd, Json args = Json::object()) {
    std::optional<Result<Json>> out;
    // The reply refers to the local `out`, so this helper suits only commands that answer within
    // invoke; call_and_wait serves the others.
    invoke(App{}, Invocation{.cmd = cmd, .args = std::move(args), .window_label = "main"},
           [&](Result<Json> r) { out = std::move(r); });
    EXPECT_TRUE(out.has_value()) << cmd << " left its call unanswered";
    return out ? std::move(*out) : fail("unanswered");
  }

  // Any call, waiting for its answer.
  Result<Json> call_and_wait(const std::string& cmd, Json args) {
    Answers a;
    invoke(App{}, Invocation{.cmd = cmd, .args = std::move(args)}, a.reply(cmd));
    // The result is copied out before the local Answers goes away, and no reply can come later
    // because the single call has been answered.
    return a.wait(1)[0].second;
  }
};

TEST_F(Dispatch, NamesOutsideTheTableAreNotFound) {
  // The name is repeated exactly as received: the empty one gives "Command  not found" with two
  // spaces.
  for (const char* name : {"Pet_remove", "pet_remove ", "petRemove", "", "plugin:dialog|open", "nope"}) {
    auto r = call(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), fmt::format("Command {} not found", name));
  }
}

TEST_F(Dispatch, UnbuiltBodiesAnswerThatTheyAreNotAvailable) {
  int checked = 0;
  for (const Entry& e : commands()) {
    // Built commands are left to their own tests, so this loop covers fewer rows as bodies are
    // added.
    if (e.built()) continue;
    // Unbuilt commands answer at once, whatever their kind, without reading the payload.
    auto r = call(std::string(e.name), Json("a bytes-like payload"));
    ASSERT_FALSE(r) << e.name;
    EXPECT_EQ(r.error(), std::string(e.name) + " is not available in this build");
    ++checked;
  }
  // Reports a skip, since a loop that checked no command would otherwise count as a pass.
  if (checked == 0) GTEST_SKIP() << "every body is built";
}

TEST_F(Dispatch, PetCommandsReadTheirArgumentsBeforeTheirBodiesRun) {
  EXPECT_EQ(call("pet_remove", Json::object()).error(),
            "invalid args `id` for command `pet_remove`: command pet_remove missing required key id");
  // The payload is a string and not an object, which would fail any command that looks up a key in
  // it.
  auto list = call("pet_list", Json("a bytes-like payload"));
  ASSERT_TRUE(list) << list.error() << " (a command without JSON arguments ignores its payload)";
  EXPECT_EQ(*list, Json::array());
  EXPECT_EQ(
      call("computer_use_set_active", Json{{"active", true}}).error(),
      "state not managed for field `app` on command `computer_use_set_active`. You must call `.manage()` "
      "before using this command")
      << "without a host there is no application handle";
}

TEST_F(Dispatch, PermissionStatusIsTheSameConstantRecordOnEveryCall) {
  const auto expected =
      *json::parse(R"({"accessibility":true,"screenRecording":true,"osPermissionsRequired":false})");
  // The unknown key "ignored" must not cause an error, and the second round shows that the first
  // left nothing behind.
  for (int i = 0; i < 2; ++i) {
    auto r = call("computer_use_permission_status", Json{{"ignored", 1}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(json::dump(*r), json::dump(expected));
  }
}

TEST_F(Dispatch, RemoteControlIsActiveWhileARelayedSessionIsOpen) {
  EXPECT_EQ(*call("remote_control_active"), false);
  // The counter is global to the process, so the test takes back what it adds; otherwise later
  // tests would find remote control active.
  web::REMOTE_SESSIONS.fetch_add(1);
  EXPECT_EQ(*call("remote_control_active"), true);
  web::REMOTE_SESSIONS.fetch_sub(1);
  EXPECT_EQ(*call("remote_control_active"), false);
}

// The consent rows read their arguments like every row; the consent itself is tested with the
// usage area.
TEST_F(Dispatch, ConsentRowsAreTheUsageAreasAndCheckTheirArguments) {
  // Without a stored choice consent reads as not granted.
  EXPECT_EQ(*call("cli_credential_consent_get"), false);
  auto missing = call("cli_credential_consent_set", Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error(),
      "invalid args `granted` for command `cli_credential_consent_set`: command cli_credential_consent_set "
      "missing required key granted");
  ASSERT_TRUE(call("cli_credential_consent_set", Json{{"granted", true}}));
  EXPECT_EQ(*call("cli_credential_consent_get"), true);
  auto sources = call("cli_credential_sources");
  ASSERT_TRUE(sources);
  // The path lies under the test's home, so the listing does not point at the real user's files.
  EXPECT_EQ((*sources)[0]["location"], (home_.path() / ".claude" / ".credentials.json").string());
}

// Records what the event hub sends to it.
struct RecordingEmitter : event_sink::Emitter {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
  void emit(std::string_view event, std::string_view json_text) override {
    std::lock_guard lk(mu);
    events.emplace_back(event, json_text);
  }
};

TEST_F(Dispatch, PiFamilyModelsFileIsWrittenAndReadBack) {
  // Points the agent directory into the test home, so the models file is written there. The
  // setting is removed at the end of the test.
  env::set("PI_CODING_AGENT_DIR", (home_.path() / "omp-agent").string());
  // The list is opened and never closed, so the text is not valid YAML and the write must be
  // refused.
  auto refused = call("pi_family_models_config_write", Json{{"engine", "omp"}, {"text", "providers: [\n"}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("[PI_FAMILY_MODELS_INVALID]")) << refused.error();
  auto written = call("pi_family_models_config_write",
                      Json{{"engine", "omp"}, {"text", "providers:\n  p1:\n    models: [{id: m}]\n"}});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ((*written)["file"]["format"], "yaml");
  EXPECT_EQ((*written)["providers"][0]["id"], "p1");
  auto read = call("pi_family_models_config_read", Json{{"engine", "omp"}});
  ASSERT_TRUE(read) << read.error();
  // The write answers with the same record a later read gives, so a caller need not read again
  // after writing.
  EXPECT_EQ(*read, *written);
  auto other = call("pi_family_models_config_read", Json{{"engine", "codex"}});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "[PI_FAMILY_AUTH_ENGINE] unsupported engine: codex");
  env::set("PI_CODING_AGENT_DIR", std::nullopt);
}

TEST_F(Dispatch, PiFamilyKeyIsStoredListedMaskedAndDeleted) {
  env::set("PI_CODING_AGENT_DIR", (home_.path() / "pi-agent").string());
  // Eight middle dots, the fixed filler between the visible ends of a masked key.
  const std::string dots = "\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7";
  // The spaces around the key are deliberate. The mask expected below starts with "sk-liv", the
  // first six characters of the key, and ends with "9876", its last four; an untrimmed key would
  // show a space at each end.
  auto set = call("pi_family_auth_set_api_key",
                  Json{{"engine", "pi"}, {"providerId", "openai"}, {"key", " sk-live-abcd9876 "}});
  ASSERT_TRUE(set) << set.error();
  auto listed = call("pi_family_auth_list", Json{{"engine", "pi"}});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, *set);
  EXPECT_EQ((*listed)["store"]["kind"], "authJson");
  EXPECT_EQ((*listed)["providers"].size(), 38u) << "every well-known provider is listed";
  // Looked up by id, so the test does not depend on the position in the list. If the id were
  // absent this would stay null and fail the comparison.
  Json openai;
  for (const Json& p : (*listed)["providers"])
    if (p["id"] == "openai") openai = p;
  EXPECT_EQ(
      openai,
      Json::parse(R"({"id":"openai","envVar":"OPENAI_API_KEY","state":"configured","maskedKey":"sk-liv)" +
                  dots + R"(9876","keySource":"literal"})"));
  // "abcd" lies in the hidden middle of the key, so finding it anywhere in the answer would mean
  // that the key leaked.
  EXPECT_EQ(listed->dump().find("abcd"), std::string::npos) << "the answer never carries the key";
  auto oauth_only = call("pi_family_auth_set_api_key",
                         Json{{"engine", "pi"}, {"providerId", "github-copilot"}, {"key", "k"}});
  ASSERT_FALSE(oauth_only);
  EXPECT_TRUE(oauth_only.error().starts_with("[PI_FAMILY_AUTH_OAUTH_ONLY]")) << oauth_only.error();
  auto deleted = call("pi_family_auth_delete_credential", Json{{"engine", "pi"}, {"providerId", "openai"}});
  ASSERT_TRUE(deleted) << deleted.error();
  // Searches the whole answer, so it also requires that no other provider is configured in the
  // test's surroundings.
  EXPECT_EQ(deleted->dump().find("configured"), std::string::npos);
  env::set("PI_CODING_AGENT_DIR", std::nullopt);
}

TEST_F(Dispatch, DiagnosticsCommandsTakeTheMetricsAndTheApplicationStateFromTheHost) {
  host::Host h(host::HostOptions{.app_home = home_.path(), .serve_ipc = false});
  const App app{&h};
  // Like call(), but with this test's host, so states managed on `h` between two calls change what
  // the next one answers.
  auto on = [&](const std::string& cmd, Json args = Json::object()) {
    std::optional<Result<Json>> out;
    invoke(app, Invocation{.cmd = cmd, .args = std::move(args)}, [&](Result<Json> r) { out = std::move(r); });
    EXPECT_TRUE(out.has_value());
    return out ? *out : fail("unanswered");
  };
  // A format pattern filled in with the field and the command. It is not a compile-time constant,
  // which is why it goes through fmt::runtime.
  const std::string unmanaged =
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command";
  EXPECT_EQ(on("app_metrics").error(), fmt::format(fmt::runtime(unmanaged), "state", "app_metrics"));

  h.manage<metrics::MetricsState>(std::make_shared<metrics::MetricsState>(
      metrics::MetricsOptions{.preference_path = home_ / "performance-diagnostics.json"}));
  // `enabled` is present and the metrics state is managed by now, so the first thing lacking is
  // appState.
  EXPECT_EQ(on("performance_diagnostics_set_enabled", Json{{"enabled", false}}).error(),
            fmt::format(fmt::runtime(unmanaged), "appState", "performance_diagnostics_set_enabled"))
      << "enabled, state, appState are read in this order";
  // appState is still not managed, yet the missing `enabled` is what gets reported, because it is
  // read first. The "state" key in the payload changes nothing.
  EXPECT_EQ(on("performance_diagnostics_set_enabled", Json{{"state", true}}).error(),
            "invalid args `enabled` for command `performance_diagnostics_set_enabled`: command "
            "performance_diagnostics_set_enabled missing required key enabled");

  auto recorder = std::make_shared<RecordingEmitter>();
  auto state = std::make_shared<AppState>();
  state->event_hub = event_sink::new_hub(recorder);
  h.manage<AppState>(state);
  auto set = on("performance_diagnostics_set_enabled", Json{{"enabled", false}});
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(*set, false);
  EXPECT_EQ(*on("performance_diagnostics_enabled"), false);
  std::lock_guard lk(recorder->mu);
  // One event for the one successful change: asking for the value afterwards sends nothing.
  ASSERT_EQ(recorder->events.size(), 1u);
  EXPECT_EQ(recorder->events[0].first, "performance-diagnostics-enabled");
  EXPECT_EQ(recorder->events[0].second, R"({"enabled":false})");
}

// A synchronous command marked for any thread answers on the thread that read the call, unless an
// earlier call of its connection still waits for the main thread: then it waits behind that call, so
// the connection's answers keep its order. A caller that keeps no count always goes to the main
// thread.
TEST_F(Dispatch, AnyThreadCommandsAnswerWhereReadUnlessTheirConnectionWaitsForTheMainThread) {
  host::Host h(host::HostOptions{.app_home = home_.path(), .serve_ipc = false});
  h.set_invoke_handler([&h](Invocation inv, Reply reply) { invoke(h, std::move(inv), std::move(reply)); });
  h.loop().run_pending();  // this thread is the main thread from now on
  // Stands for one connection's count of calls waiting for the main thread. Its first three calls
  // share it.
  auto queued = std::make_shared<std::atomic<size_t>>(0);
  Answers answers;
  // A plain variable is enough: the reader thread writes it, and this thread reads it only after
  // join().
  size_t answered_on_reader = 0;
  std::thread reader([&] {
    auto on_reader = [&](const char* cmd, const char* tag, std::shared_ptr<std::atomic<size_t>> q) {
      h.handle_invocation(Invocation{.cmd = cmd, .args = Json::object(), .queued_on_main = std::move(q)},
                          answers.reply(tag));
    };
    on_reader("computer_use_permission_status", "at once", queued);
    // Sampled before the next call is made, so a value of 1 shows that the first answer was given
    // inside handle_invocation on the reader thread.
    answered_on_reader = answers.size();
    on_reader("analytics_enabled_get", "main", queued);
    on_reader("computer_use_permission_status", "behind main", queued);
    // The same command as the first, but without a count it cannot be known whether an earlier
    // call still waits, so it goes to the main thread.
    on_reader("computer_use_permission_status", "uncounted", nullptr);
  });
  reader.join();
  EXPECT_EQ(answered_on_reader, 1u);
  EXPECT_EQ(answers.size(), 1u) << "the calls behind the main thread's wait for it";
  // "main" and "behind main" are counted. "uncounted" waits as well but carries no counter, which
  // is why three tasks run below and not two.
  EXPECT_EQ(queued->load(), 2u);
  EXPECT_EQ(h.loop().run_pending(), 3u);
  const auto& got = answers.wait(4);
  std::vector<std::string> order;
  for (const auto& [tag, r] : got) {
    EXPECT_TRUE(r) << tag << ": " << r.error();
    order.push_back(tag);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"at once", "main", "behind main", "uncounted"}));
  // Each counted call takes itself off again once the main thread has dealt with it, so the
  // connection can be answered on its reader thread again.
  EXPECT_EQ(queued->load(), 0u);
  // Index 1 is the analytics call, which reads as true when nothing is stored.
  EXPECT_EQ(*got[1].second, true);
}

// ---- asynchronous commands ----

void write_program(const stdfs::path& path, const std::string& script) {
  // The stream is a temporary and closes at the end of this statement. Linux refuses to execute a
  // file that is still open for writing.
  std::ofstream(path) << script;
  ::chmod(path.c_str(), 0755);
}

TEST_F(Dispatch, VersionCheckAcceptsOnlyTheOfferedEnginesAsReceived) {
  // PATH holds a single empty directory, so no engine program of the machine can be found and the
  // accepted engine must read as not installed.
  TempDir empty_bin;
  env::set("PATH", empty_bin.path().string());
  // "Hermes" fails on its capital letter alone, as the lower-case id is accepted in the next test.
  // The empty id gives the message with nothing after the colon.
  for (const char* engine : {"claude", "Hermes", "", "codex"}) {
    auto r = call_and_wait("cli_version_status", Json{{"engine", engine}});
    ASSERT_FALSE(r) << engine;
    EXPECT_EQ(r.error(), std::string("未知引擎：") + engine);
  }
  auto padded = call_and_wait("cli_version_status", Json{{"engine", " \tapi\n"}});
  ASSERT_TRUE(padded) << padded.error();
  EXPECT_EQ((*padded)["engine"], "api") << "white space around the id is trimmed";
  EXPECT_EQ((*padded)["installed"], false);
}

TEST_F(Dispatch, VersionCheckProbesTheEnginesProgram) {
  TempDir bin;
  // The program fails unless its first argument is --version. It prints an empty line, a line of
  // spaces, a padded version line and one more line; the expected "hermes 0.4.1" is the first line
  // that is not blank, trimmed.
  write_program(
      bin / "hermes",
      "#!/bin/sh\n[ \"$1\" = --version ] || exit 3\nprintf '\\n   \\n  hermes 0.4.1  \\nsecond\\n'\n");
  env::set("PATH", bin.path().string());
  auto r = call_and_wait("cli_version_status", Json{{"engine", " hermes "}});
  ASSERT_TRUE(r) << r.error();
  // Compares the dumped text, so fields without a value must be present as null and not left out.
  EXPECT_EQ(json::dump(*r),
            R"({"engine":"hermes","installed":true,"localVersion":"hermes 0.4.1","latestVersion":null,)"
            R"("updateAvailable":false,"updateKind":null})");

  // PATH holds only the hermes program. A missing program is a normal answer with installed false,
  // not an error.
  auto missing = call_and_wait("cli_version_status", Json{{"engine", "api"}});
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(json::dump(*missing),
            R"({"engine":"api","installed":false,"localVersion":null,"latestVersion":null,)"
            R"("updateAvailable":false,"updateKind":null})");
}

TEST_F(Dispatch, AsynchronousAnswersArriveInCompletionOrder) {
  TempDir bin;
  const stdfs::path gate = bin / "gate";
  // Opening a FIFO for reading blocks until someone opens it for writing, which holds the probe
  // for as long as the test wants without any sleep.
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // The probe of `api` blocks until the test opens the gate.
  write_program(bin / "api", "#!/bin/sh\nread line < '" + gate.string() + "'\necho api 2.0\n");
  env::set("PATH", bin.path().string());

  Answers answers;
  invoke(App{}, Invocation{.cmd = "cli_version_status", .args = Json{{"engine", "api"}}},
         answers.reply("slow"));
  invoke(App{}, Invocation{.cmd = "cli_version_status", .args = Json{{"engine", "nope"}}},
         answers.reply("fast"));
  // The slow call was made first, but its probe cannot finish before the gate opens, so the only
  // answer that can arrive here is the refusal. That also makes `first` stable while it is read.
  const auto& first = answers.wait(1);
  EXPECT_EQ(first[0].first, "fast");
  EXPECT_EQ(first[0].second.error(), "未知引擎：nope");

  {
    // The open waits until the probe's shell has the other end open, so it does not matter whether
    // the script has started yet. The written line ends the script's read.
    std::ofstream open_gate(gate);
    open_gate << "go\n";
  }
  // The second answer may have moved the vector's elements, so from here on only `both` is used.
  const auto& both = answers.wait(2);
  EXPECT_EQ(both[1].first, "slow");
  ASSERT_TRUE(both[1].second) << both[1].second.error();
  EXPECT_EQ((*both[1].second)["localVersion"], "api 2.0");
}

TEST_F(Dispatch, AsynchronousArgumentsAreReadInTheirOrder) {
  auto no_run_id = call_and_wait("cli_update", Json{{"engine", "api"}});
  ASSERT_FALSE(no_run_id);
  EXPECT_EQ(no_run_id.error(),
            "invalid args `runId` for command `cli_update`: command cli_update missing required key runId");
  // Both arguments are present, so reading goes on to the managed state, which fails because there
  // is no host.
  auto no_state = call_and_wait("cli_update", Json{{"engine", "codex"}, {"runId", "r1"}});
  ASSERT_FALSE(no_state);
  EXPECT_EQ(
      no_state.error(),
      "state not managed for field `state` on command `cli_update`. You must call `.manage()` before using "
      "this command")
      << "the arguments are all read before the engine check runs";
  // An integer is not turned into the string "7"; the error names the value and the expected type.
  auto bad_engine = call_and_wait("cli_version_status", Json{{"engine", 7}});
  ASSERT_FALSE(bad_engine);
  EXPECT_EQ(
      bad_engine.error(),
      "invalid args `engine` for command `cli_version_status`: invalid type: integer `7`, expected a string");
}

}  // namespace
}  // namespace quilm::app::dispatch
