// The pi-family launch command, its standard-input commands, the served-models file, the ask
// bridge file and stored image blobs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/ids.h"
#include "engine/adapters/fixtures.h"
#include "engine/adapters/pi/pi_family.h"
#include "engine/adapters/wiring.h"
#include "engine/run_start.h"
#include "settings/paths.h"

namespace quilm::engine {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::PrivateHome;
using quilm::testing::slurp;
using quilm::testing::write_file;
using V = std::vector<std::string>;

// Gives each test a private home with a workspace and builds commands through the real adapters.
// The tests look only at the EngineCommand that comes back; no engine is started, so the program
// paths need not exist.
class PiCommand : public ::testing::Test {
 protected:
  PrivateHome home;
  // Initialised from home, so it has to stay declared after it: members are constructed in the
  // order of their declaration.
  stdfs::path ws = home.root() / "ws";
  std::string bridge;
  // A test may replace single services before it calls build, which hands the current set to a new
  // adapter each time.
  EngineServices services = adapters::services_with_adapters();
  void SetUp() override {
    stdfs::create_directories(ws);
    bridge = (paths::app_home() / "pi-extensions" / "quilm-ask-bridge.ts").string();
  }
  // The smallest run the tests start from: a workspace and a prompt, with no model, effort,
  // permission or session set here. Each case adds only what it is about.
  RunSpec spec() {
    RunSpec s;
    s.cwd = ws;
    s.prompt = "hello";
    return s;
  }
  // Any name other than pi gives the omp adapter. The name is also the last part of the program
  // path, which the argument test expects as the first element of argv.
  Result<EngineCommand> build(std::string_view engine, const RunSpec& s) {
    auto adapter = engine == "pi" ? PiFamilyEngine::new_pi() : PiFamilyEngine::new_omp();
    adapter->use_services(services);
    return adapter->build_cli_command(s, "/opt/bin/" + std::string(engine));
  }
  // Splits the text into its commands, one JSON object to a line. The command must have
  // stdin_text, which a plan run does not.
  static V stdin_lines(const EngineCommand& c) {
    V out;
    std::string_view t = *c.stdin_text;
    while (!t.empty()) {
      // A final newline adds no empty entry: "a\nb\n" gives a and b. Without one, find returns
      // npos, substr takes the rest, and the loop ends.
      auto nl = t.find('\n');
      out.emplace_back(t.substr(0, nl));
      t = nl == std::string_view::npos ? std::string_view() : t.substr(nl + 1);
    }
    return out;
  }
};

TEST_F(PiCommand, Arguments) {
  struct Case {
    const char* name;
    const char* engine;
    std::function<void(RunSpec&)> setup;
    V args;  // after the program; "BRIDGE" is the ask-bridge path
  };
  const Case cases[] = {
      {"pi read-only with model, effort and session",
       "pi",
       [](RunSpec& s) {
         // Tool constraints replace the ask bridge with --no-extensions and pass the tools as one
         // comma-separated argument. The session ID is still accepted because it is not a path.
         s.tool_constraints = V{"read", "ls"};
         s.model = "prov/m";
         s.effort = "high";
         s.session_id = "sess-1";
       },
       {"--no-extensions", "--tools", "read,ls", "--mode", "rpc", "--model", "prov/m", "--thinking", "high",
        "--session", "sess-1"}},
      {"pi plain loads the bridge", "pi", [](RunSpec&) {}, {"--mode", "rpc", "--extension", "BRIDGE"}},
      {"pi never auto-approves",
       "pi",
       [](RunSpec& s) { s.permission = "bypass"; },
       {"--mode", "rpc", "--extension", "BRIDGE"}},
      {"omp bypass with a codex tier",
       "omp",
       [](RunSpec& s) {
         // Only omp turns bypass into --auto-approve; the pi case above has the same permission
         // and gets no extra argument.
         s.permission = "bypass";
         s.model = "openai-codex/gpt-5";
         s.service_tier = "priority";
       },
       {"--mode", "rpc-ui", "--extension", "BRIDGE", "--model", "openai-codex/gpt-5", "--service-tier",
        "priority", "--auto-approve"}},
      {"omp bare codex prefix ignores the tier",
       "omp",
       [](RunSpec& s) {
         // With nothing after the slash this does not count as a codex model, so the tier is
         // dropped without being checked. The same flex with openai-codex/gpt is an error in the
         // refusals below.
         s.model = "openai-codex/";
         s.service_tier = "flex";
       },
       {"--mode", "rpc-ui", "--extension", "BRIDGE", "--model", "openai-codex/"}},
      {"omp resumes, an option-like id is dropped",
       "omp",
       [](RunSpec& s) { s.session_id = "abc"; },
       {"--mode", "rpc-ui", "--extension", "BRIDGE", "--resume", "abc"}},
      {"a session id beginning with - is not passed",
       "pi",
       [](RunSpec& s) { s.session_id = "--evil"; },
       {"--mode", "rpc", "--extension", "BRIDGE"}},
      {"blank effort is passed as given",
       "pi",
       [](RunSpec& s) { s.effort = "  "; },
       {"--mode", "rpc", "--extension", "BRIDGE", "--thinking", "  "}},
      {"omp plan speaks ACP without model or effort",
       "omp",
       [](RunSpec& s) {
         // Plan mode changes the protocol to acp and leaves out the bridge, the model and the
         // effort. The tier is still passed, and the codex model given here is what makes it
         // apply.
         s.permission = "plan";
         s.model = "openai-codex/x";
         s.service_tier = "default";
         s.effort = "high";
       },
       {"--mode", "acp", "--service-tier", "default"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunSpec s = spec();
    c.setup(s);
    auto r = build(c.engine, s);
    ASSERT_TRUE(r) << r.error();
    V expected{"/opt/bin/" + std::string(c.engine)};
    // The bridge path lies in the private home and differs from run to run, so the table holds a
    // marker that is replaced here.
    for (const auto& a : c.args) expected.push_back(a == "BRIDGE" ? bridge : a);
    EXPECT_EQ(r->argv(), expected);
    // A plan run gets neither prepared input nor an open standard input from this command; other
    // runs get both. The two must change together, as the RPC modes receive their first commands
    // through stdin_text.
    const bool plan = s.permission && *s.permission == "plan";
    EXPECT_EQ(r->keep_stdin_open, !plan);
    EXPECT_EQ(r->stdin_text.has_value(), !plan);
  }
}

TEST_F(PiCommand, Refusals) {
  const std::string read_only =
      "read-only tool constraints require Pi built-in read/grep/find/ls tools without computer use";
  struct Case {
    const char* name;
    const char* engine;
    std::function<void(RunSpec&)> setup;
    std::string error;
  };
  const Case cases[] = {
      {"a tool outside the four", "pi",
       [](RunSpec& s) {
         // One tool outside the allowed four refuses the whole list; bash is not silently dropped
         // while read is kept.
         s.tool_constraints = V{"read", "bash"};
       },
       read_only},
      {"an empty list", "pi", [](RunSpec& s) { s.tool_constraints = V{}; }, read_only},
      {"omp with constraints", "omp", [](RunSpec& s) { s.tool_constraints = V{"read"}; }, read_only},
      {"read-only with computer use", "pi",
       [](RunSpec& s) {
         // read alone would be accepted, so it is computer use that causes the refusal, even
         // though the engine and the tool are right.
         s.tool_constraints = V{"read"};
         s.computer_use = true;
       },
       read_only},
      {"a session file path", "pi",
       [](RunSpec& s) {
         // The .jsonl ending alone marks a file path, without any slash. The next case has a slash
         // and no ending, so either sign is enough.
         s.tool_constraints = V{"read"};
         s.session_id = "x.jsonl";
       },
       "read-only Pi runs accept session IDs, not writable session file paths"},
      {"a session path with a slash", "pi",
       [](RunSpec& s) {
         s.tool_constraints = V{"grep"};
         s.session_id = "a/b";
       },
       "read-only Pi runs accept session IDs, not writable session file paths"},
      {"a bad tier", "omp",
       [](RunSpec& s) {
         // A real codex model makes the tier count, and flex is then refused instead of being left
         // out.
         s.model = "openai-codex/gpt";
         s.service_tier = "flex";
       },
       "Invalid OMP OpenAI service tier"},
      {"plan resumes", "omp",
       [](RunSpec& s) {
         // Both the session and computer use are wrong for a plan run, and the session is
         // reported. This pins the order of the checks; the next case drops the session and gets
         // the computer-use text.
         s.permission = "plan";
         s.session_id = "s";
         s.computer_use = true;
       },
       "OMP ACP 计划会话必须从全新会话开始：审批点（planModeState 与 proposal "
       "handler）是纯内存状态，session/load "
       "不会重新注册（acp-agent.ts:670-736 vs "
       "1844-1866），恢复的会话没有可核验的人工等待点。请开新会话发起计划请求。"},
      {"plan with computer use", "omp",
       [](RunSpec& s) {
         // The refusal comes before the computer-use server is looked for. Otherwise this would
         // end with the missing-server error of the last case.
         s.permission = "plan";
         s.computer_use = true;
       },
       "操作电脑与 OMP ACP 计划会话不兼容：.omp/mcp.json 注入未在 ACP 传输验证"},
      {"computer use without its server in this build", "omp", [](RunSpec& s) { s.computer_use = true; },
       "the computer-use MCP server is not available in this build"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunSpec s = spec();
    c.setup(s);
    auto r = build(c.engine, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(PiCommand, StandardInputCommands) {
  RunSpec s = spec();
  // The blanks are trimmed for the set_thinking_level command, while the --thinking argument
  // carries the effort as given.
  s.effort = " medium ";
  auto pi = build("pi", s);
  ASSERT_TRUE(pi);
  EXPECT_TRUE(pi->stdin_text->ends_with("\n"));
  // The order is part of the check: the effort is set before the prompt is sent, so it already
  // applies to the first answer.
  EXPECT_EQ(stdin_lines(*pi), (V{R"({"id":"quilm-effort","type":"set_thinking_level","level":"medium"})",
                                 R"({"id":"quilm-state","type":"get_state"})",
                                 R"({"id":"quilm-prompt","type":"prompt","message":"hello"})"}));
  // An effort of blanks alone trims to nothing, and the command to set it is left out altogether.
  s.effort = "   ";
  s.native_compact = true;  // only omp compacts
  EXPECT_EQ(stdin_lines(*build("pi", s)), (V{R"({"id":"quilm-state","type":"get_state"})",
                                             R"({"id":"quilm-prompt","type":"prompt","message":"hello"})"}));
  // omp negotiates the protocol before anything else. The compaction takes the place of the
  // prompt, so hello is not sent.
  EXPECT_EQ(stdin_lines(*build("omp", s)),
            (V{R"({"id":"quilm-negotiate","type":"negotiate_protocol","protocolVersion":2})",
               R"({"id":"quilm-state","type":"get_state"})", R"({"id":"quilm-compact","type":"compact"})"}));
  // With an image the prompt goes instead of the compaction.
  write_file(ws / "shot.png", "PNGDATA");
  // A relative path is looked up in the run's workspace, where shot.png was just written.
  s.image_paths = {"shot.png"};
  auto with_image = build("omp", s);
  ASSERT_TRUE(with_image) << with_image.error();
  EXPECT_EQ(stdin_lines(*with_image).back(),
            R"({"id":"quilm-prompt","type":"prompt","message":"hello","images":[{"type":"image","data":")" +
                ids::base64_encode("PNGDATA") + R"(","mimeType":"image/png"}]})");
  // An image that cannot be used fails the whole build; it is not left out while the prompt goes
  // ahead without it.
  s.image_paths = {"/etc/passwd"};
  EXPECT_FALSE(build("omp", s));
}

// The application's own servers (the memory server, the computer-use driver for omp) go into the
// workspace file through the injector; a build without one of them refuses the run.
TEST_F(PiCommand, OwnServersGoIntoTheWorkspace) {
  // Filled by the injector below through a reference, so it holds the specs of the latest call and
  // must outlive every build in this test.
  std::vector<McpServerSpec> injected;
  // Writes no file. It records the specs and answers one injection for each, which lets the test
  // compare what went in with what the command carries.
  services.workspace_injector =
      [&](const stdfs::path& w,
          const std::vector<McpServerSpec>& specs) -> Result<std::vector<WorkspaceInjection>> {
    EXPECT_EQ(w, ws);
    injected = specs;
    std::vector<WorkspaceInjection> out;
    for (const auto& sp : specs) out.push_back({(w / ".omp/mcp.json").string(), sp.name, true});
    return out;
  };
  services.memory_server = [] {
    return Result<McpServerSpec>(McpServerSpec{"quilm-memory", "/opt/q", {"--memory-mcp"}, {}});
  };
  services.computer_use_server = [] {
    return Result<McpServerSpec>(McpServerSpec{"quilm-computer", "/opt/cu", {}, {{"QUILM_CU_TOKEN", "t"}}});
  };
  RunSpec s = spec();
  s.memory_bot = "bot-1";
  s.computer_use = true;
  auto r = build("omp", s);
  ASSERT_TRUE(r) << r.error();
  // Both levels of the optional must be filled to match, so a variable that is not changed and one
  // changed without a value would each fail.
  EXPECT_EQ(r->env_change("QUILM_MEMORY_BOT"),
            std::optional<std::optional<std::string>>(std::string("bot-1")));
  // ASSERT, because the next lines index the vector. The computer-use server comes first, whatever
  // order the run's fields were set in.
  ASSERT_EQ(injected.size(), 2u);
  EXPECT_EQ(injected[0].name, "quilm-computer");
  EXPECT_EQ(injected[1].name, "quilm-memory");
  EXPECT_EQ(injected[1].args, V{"--memory-mcp"});
  // Despite its name the field carries every injection of the run, the memory server's included.
  ASSERT_EQ(r->computer_use_injections.size(), 2u);
  EXPECT_EQ(r->computer_use_injections[1].server, "quilm-memory");
  // The token travels in the workspace file's entry, never on the command line.
  for (const auto& a : r->args) EXPECT_EQ(a.find("QUILM_CU_TOKEN"), std::string::npos) << a;
  // Nothing to inject: nothing is written and no injector is needed.
  injected.clear();
  // The injector is still installed, so any entry for this run would show up in injected, which
  // was cleared just before.
  auto plain = build("omp", spec());
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->computer_use_injections.empty());
  EXPECT_TRUE(injected.empty());

  struct Missing {
    const char* what;
    bool computer_use;
    const char* error;
  };
  // Each round takes away one service and asks for a run that needs it. In the injector round the
  // memory server is present, so the build gets as far as the injection.
  for (const Missing& m :
       {Missing{"memory server", false, "the memory MCP server is not available in this build"},
        Missing{"computer-use server", true, "the computer-use MCP server is not available in this build"},
        Missing{"injector", false, "workspace MCP injection is not available in this build"}}) {
    // A copy of the complete set, put back after the build so that the next round again lacks only
    // one service.
    EngineServices full = services;
    // Wrapped in string_view to compare the characters; two char pointers would be compared by
    // address.
    if (std::string_view(m.what) == "memory server") services.memory_server = nullptr;
    if (std::string_view(m.what) == "computer-use server") services.computer_use_server = nullptr;
    if (std::string_view(m.what) == "injector") services.workspace_injector = nullptr;
    RunSpec asks = spec();
    asks.memory_bot = "bot-1";
    asks.computer_use = m.computer_use;
    auto refused = build("omp", asks);
    services = full;
    ASSERT_FALSE(refused) << m.what;
    EXPECT_EQ(refused.error(), m.error) << m.what;
  }
}

TEST_F(PiCommand, EngineValues) {
  auto pi = PiFamilyEngine::new_pi();
  auto omp = PiFamilyEngine::new_omp();
  EXPECT_EQ(pi->id(), "pi");
  EXPECT_EQ(omp->home_dir_name(), ".omp");
  EXPECT_FALSE(pi->reports_served_model());
  // The first file set is kept and the second call changes nothing, so the path cannot move once
  // it has been given out. Having a file is also what makes reports_served_model true.
  pi->set_served_model_file("/a");
  pi->set_served_model_file("/b");
  EXPECT_EQ(pi->served_model_file(), "/a");
  EXPECT_TRUE(pi->reports_served_model());
  // omp has a plan mode and keeps the value. pi falls back to auto, so a plan permission does not
  // reach it as such.
  EXPECT_EQ(omp->resolve_permission(std::string("plan")), "plan");
  EXPECT_EQ(pi->resolve_permission(std::string("plan")), "auto");
  RunSpec s = spec();
  EXPECT_TRUE(pi_family::loads_ask_bridge("pi", s));
  EXPECT_TRUE(pi_family::loads_ask_bridge("omp", s));
  EXPECT_TRUE(pi_family::uses_rpc_mode("omp", s));
  // The same spec is changed step by step from here. Constraints alone remove the bridge but keep
  // RPC mode on pi; the plan permission added next ends RPC mode on omp too.
  s.tool_constraints = V{"read"};
  EXPECT_FALSE(pi_family::loads_ask_bridge("pi", s));
  EXPECT_TRUE(pi_family::uses_rpc_mode("pi", s));
  s.permission = "plan";
  EXPECT_TRUE(pi_family::is_plan_permission(s));
  EXPECT_FALSE(pi_family::loads_ask_bridge("omp", s));
  EXPECT_FALSE(pi_family::uses_rpc_mode("omp", s));
  EXPECT_FALSE(pi_family::loads_ask_bridge("codex", spec()));
}

TEST_F(PiCommand, ServedModelsFile) {
  const stdfs::path dir = paths::app_home() / "served-models";
  EXPECT_EQ(pi_family::served_models_path("run-1"), dir / "run-1.tsv");
  // A run ID becomes a file name, so one with a slash or a parent step gives no path at all
  // instead of a file outside served-models.
  EXPECT_EQ(pi_family::served_models_path("../x"), std::nullopt);
  EXPECT_EQ(pi_family::prepare_served_models_file("a/b"), std::nullopt);
  write_file(dir / "run-1.tsv", "left over\n");
  write_file(dir / "stale.tsv", "old");
  write_file(dir / "stale.txt", "old");
  write_file(dir / "fresh.tsv", "new");
  // Two files are set back by 25 hours while fresh.tsv keeps its time. Of the two, only the .tsv
  // may go, so the sweep has to check both the age and the ending.
  const auto old_time = stdfs::file_time_type::clock::now() - std::chrono::hours(25);
  stdfs::last_write_time(dir / "stale.tsv", old_time);
  stdfs::last_write_time(dir / "stale.txt", old_time);
  pi_family::sweep_served_models();
  EXPECT_FALSE(stdfs::exists(dir / "stale.tsv"));
  EXPECT_TRUE(stdfs::exists(dir / "stale.txt"));
  EXPECT_TRUE(stdfs::exists(dir / "fresh.tsv"));
  // Preparing empties the file that is already there. Without that, a lookup could find a line
  // written by an earlier run with the same ID.
  EXPECT_EQ(pi_family::prepare_served_models_file("run-1"), dir / "run-1.tsv");
  EXPECT_EQ(slurp(dir / "run-1.tsv"), "");  // what an earlier run left is gone
  // The word struct is needed because stat is also the name of the function called on the next
  // line.
  struct ::stat st {};
  ASSERT_EQ(::stat((dir / "run-1.tsv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The first line for an ID wins and its model is trimmed, so resp-1 gives m-one and not later.
  // The blank model of resp-2 counts as none, and the line without a tab is skipped.
  write_file(dir / "run-1.tsv", "resp-0\tm-zero\nresp-1\t  m-one  \nresp-1\tlater\nresp-2\t \nno tab\n");
  EXPECT_EQ(pi_family::served_model_for(dir / "run-1.tsv", "resp-1"), "m-one");
  EXPECT_EQ(pi_family::served_model_for(dir / "run-1.tsv", "resp-2"), std::nullopt);
  // The ID must match in full: resp is only the start of the IDs in the file and finds nothing.
  EXPECT_EQ(pi_family::served_model_for(dir / "run-1.tsv", "resp"), std::nullopt);
  EXPECT_EQ(pi_family::served_model_for(dir / "missing.tsv", "resp-1"), std::nullopt);
}

TEST_F(PiCommand, AskBridgeFileIsRewrittenOnlyWhenItDiffers) {
  auto p = pi_family::write_ask_bridge();
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->string(), bridge);
  EXPECT_EQ(slurp(*p), pi_family::ask_bridge_source());
  // An hour in the past, so that a rewrite would show in the file's time even if the content
  // stayed the same.
  const auto t0 = stdfs::file_time_type::clock::now() - std::chrono::hours(1);
  stdfs::last_write_time(*p, t0);
  ASSERT_TRUE(pi_family::write_ask_bridge());
  EXPECT_EQ(stdfs::last_write_time(*p), t0);
  std::string changed(pi_family::ask_bridge_source());
  // Flips one bit and keeps the length, so a check that compared only sizes would take the changed
  // file for the right one.
  changed[10] ^= 1;
  write_file(*p, changed);
  ASSERT_TRUE(pi_family::write_ask_bridge());
  EXPECT_EQ(slurp(*p), pi_family::ask_bridge_source());
  // The shipped module names the texts the dialogs and the tool show.
  for (const char* text :
       {"ask_user", "Ask user", "Other (type your own)", "Type your answer", "QUILM_SERVED_MODEL_FILE",
        "(no answer)", "(none)", "custom: ", "User answers:", "\"node:fs\""})
    EXPECT_NE(pi_family::ask_bridge_source().find(text), std::string_view::npos) << text;
  // A file in the way of the folder.
  write_file(paths::app_home() / "pi-extensions-blocker", "");
  // The folder has to go first, as a plain file can then take its name and make creating the
  // directory fail.
  stdfs::remove_all(paths::app_home() / "pi-extensions");
  write_file(paths::app_home() / "pi-extensions", "not a folder");
  auto blocked = pi_family::write_ask_bridge();
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("create pi extension dir ")) << blocked.error();
}

TEST_F(PiCommand, ImageBlocks) {
  home.env().set("PI_CODING_AGENT_DIR", (home.root() / "agent").string());
  // Only the form of a digest, 64 hex digits. RAW does not hash to it, yet the case below expects
  // its content, so the name is used to find the file and not to verify it.
  const std::string hash(64, 'a');
  const stdfs::path blobs = home.root() / "agent" / "blobs";
  write_file(blobs / hash, "RAW");
  const std::string hash_b(64, 'b');
  // Stored with an extension, so it is found only when the block's mimeType leads to .jpg.
  write_file(blobs / (hash_b + ".jpg"), "JPG");
  const std::string big(64, 'c');
  // One byte more than 8 MiB, 8388609 in all. The block that refers to it gets no URL, not a
  // shortened image.
  write_file(blobs / big, std::string((8u << 20) + 1, 'x'));
  // The same digits as hash apart from one capital. It is refused, not turned to lower case and
  // found.
  const std::string upper = std::string(63, 'a') + "A";
  struct Case {
    Json block;
    std::optional<std::string> url;
  };
  // A missing mimeType means image/png, both for the URL and for the extension tried. Thus hash_b
  // is found as image/jpeg but not without a type. A blob reference that is not 64 lower-case hex
  // digits, such as ../../etc, gives no URL.
  const Case cases[] = {
      {Json{{"type", "image"}, {"data", "QUJD"}}, "data:image/png;base64,QUJD"},
      {Json{{"type", "image"}, {"data", "QUJD"}, {"mimeType", "image/gif"}}, "data:image/gif;base64,QUJD"},
      {Json{{"type", "image"}, {"data", ""}}, std::nullopt},
      {Json{{"type", "text"}, {"data", "QUJD"}}, std::nullopt},
      {Json{{"type", "image"}, {"data", "blob:sha256:" + hash}},
       "data:image/png;base64," + ids::base64_encode("RAW")},
      {Json{{"type", "image"}, {"data", "blob:sha256:" + hash_b}, {"mimeType", "image/jpeg"}},
       "data:image/jpeg;base64," + ids::base64_encode("JPG")},
      {Json{{"type", "image"}, {"data", "blob:sha256:" + hash_b}}, std::nullopt},  // png looked for
      {Json{{"type", "image"}, {"data", "blob:sha256:" + upper}}, std::nullopt},
      {Json{{"type", "image"}, {"data", "blob:sha256:" + big}}, std::nullopt},
      {Json{{"type", "image"}, {"data", "blob:sha256:../../etc"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::dump(c.block));
    EXPECT_EQ(pi_family::image_block_data_url("pi", c.block), c.url);
  }
}

}  // namespace
}  // namespace quilm::engine
