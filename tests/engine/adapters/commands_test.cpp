// The print and exec mode command lines, as tables of (run spec -> argv, environment).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "engine/adapters/adapters.h"
#include "engine/adapters/fixtures.h"
#include "engine/adapters/image_refs.h"
#include "engine/launch/staging.h"
#include "engine/stream/staging.h"
#include "support/files.h"

namespace quilm::engine {
namespace {

namespace stdfs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;
using Args = std::vector<std::string>;

// A case that names only argv still checks the rest: the defaults require an empty environment
// list and no text for standard input. run_table compares all three fields in full.
struct Expect {
  Args argv;  // program first
  // Compared as a vector, so order and repeats count. A pair without a value stands for a variable
  // to remove, which is how the peer test applies cmd.env.
  Env env = {};
  std::optional<std::string> stdin_text = std::nullopt;
};

// The alternative held in `expect` decides what run_table demands: an Expect requires the build to
// succeed, a string requires it to fail with exactly that text.
struct Case {
  const char* name;
  RunSpec spec;
  std::variant<Expect, std::string> expect;  // the command, or the error text
};

// Each case starts from the same small run and changes only what it is about. The folder
// /work/proj is the source of the --add-dir values and of the resolved relative image paths in the
// tables. `f` is called unconditionally, so a case without changes passes an empty lambda, not an
// empty function.
RunSpec spec_with(std::function<void(RunSpec&)> f) {
  RunSpec s;
  s.cwd = "/work/proj";
  s.prompt = "fix the bug";
  f(s);
  return s;
}

// Without `build`, the adapter's build_cli_command makes the command; with it, `adapter` is not
// consulted at all. That lets a table cover another builder, as the Kimi channel run does with
// build_print_command. Both ways use /opt/bin/agent as the program, which must come back as the
// first element of argv.
void run_table(EngineAdapter& adapter, const std::vector<Case>& cases,
               std::function<Result<EngineCommand>(const RunSpec&)> build = nullptr) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = build ? build(c.spec) : adapter.build_cli_command(c.spec, "/opt/bin/agent");
    if (std::holds_alternative<std::string>(c.expect)) {
      // An ASSERT leaves run_table, so the later cases of the table are not run, while the test
      // that called it goes on. got->argv() in the message is evaluated only when the build
      // unexpectedly succeeded, so reading the value is valid there.
      ASSERT_FALSE(got) << ::testing::PrintToString(got->argv());
      EXPECT_EQ(got.error(), std::get<std::string>(c.expect));
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    const auto& e = std::get<Expect>(c.expect);
    EXPECT_EQ(got->argv(), e.argv);
    EXPECT_EQ(got->env, e.env);
    EXPECT_EQ(got->stdin_text, e.stdin_text);
    // The spec has a working folder, yet the command must not carry one of its own. Whoever starts
    // the process sets the folder, as the peer test does with opts.cwd.
    EXPECT_FALSE(got->cwd);
  }
}

const Args kAgyHead = {"/opt/bin/agent",          "--output-format", "stream-json", "--print-timeout", "60m",
                       "--disable-slash-commands"};
// Works on a copy, so the shared head stays unchanged between cases. The tail spells out the rest
// in the order the adapter must keep: permission, model, effort, folders, conversation, and the
// prompt last.
Args agy(Args tail) {
  Args a = kAgyHead;
  a.insert(a.end(), tail.begin(), tail.end());
  return a;
}

// An unset permission and the unknown "yolo" both give --mode accept-edits, so an unrecognised
// value never widens what the agent may do here. Only "bypass" replaces the --mode pair with
// --dangerously-skip-permissions.
TEST(Commands, Agy) {
  AgyEngine agy_engine;
  const std::vector<Case> cases = {
      {"defaults", spec_with([](RunSpec&) {}),
       Expect{agy({"--mode", "accept-edits", "--add-dir", "/work/proj", "--print", "fix the bug"})}},
      {"bypass", spec_with([](RunSpec& s) { s.permission = "bypass"; }),
       Expect{agy({"--dangerously-skip-permissions", "--add-dir", "/work/proj", "--print", "fix the bug"})}},
      {"plan", spec_with([](RunSpec& s) { s.permission = "plan"; }),
       Expect{agy({"--mode", "plan", "--add-dir", "/work/proj", "--print", "fix the bug"})}},
      {"unknown mode behaves as auto", spec_with([](RunSpec& s) { s.permission = "yolo"; }),
       Expect{agy({"--mode", "accept-edits", "--add-dir", "/work/proj", "--print", "fix the bug"})}},
      {"model and effort", spec_with([](RunSpec& s) {
         // Both values lose their surrounding blanks before they become arguments: " gemini-3-pro
         // " is passed as "gemini-3-pro".
         s.model = " gemini-3-pro ";
         s.effort = " high ";
       }),
       Expect{agy({"--mode", "accept-edits", "--model", "gemini-3-pro", "--effort", "high", "--add-dir",
                   "/work/proj", "--print", "fix the bug"})}},
      {"a model that fixes the effort", spec_with([](RunSpec& s) {
         // The name already ends in an effort, so the "low" below is dropped and no --effort
         // appears. The upper-case suffix is recognised too, and the name is passed on with its
         // case unchanged.
         s.model = "gemini-3-pro-HIGH";
         s.effort = "low";
       }),
       Expect{agy({"--mode", "accept-edits", "--model", "gemini-3-pro-HIGH", "--add-dir", "/work/proj",
                   "--print", "fix the bug"})}},
      {"effort without a model, blank model", spec_with([](RunSpec& s) {
         // A model of blanks counts as none, so --model is left out, but the effort does not
         // depend on it and is still passed.
         s.model = "  ";
         s.effort = "medium";
       }),
       Expect{agy({"--mode", "accept-edits", "--effort", "medium", "--add-dir", "/work/proj", "--print",
                   "fix the bug"})}},
      {"extra folders: trimmed, no repeats, no blanks",
       spec_with([](RunSpec& s) { s.extra_dirs = {" /work/proj ", "", "  ", "/data", "/data", " /more"}; }),
       Expect{agy({"--mode", "accept-edits", "--add-dir", "/work/proj", "--add-dir", "/data", "--add-dir",
                   "/more", "--print", "fix the bug"})}},
      {"session, option-like prompt", spec_with([](RunSpec& s) {
         s.session_id = "conv-1";
         // A prompt that starts with a hyphen gets a space in front, "--help me" becoming " --help
         // me", so that the program cannot take it for an option.
         s.prompt = "--help me";
       }),
       Expect{agy({"--mode", "accept-edits", "--add-dir", "/work/proj", "--conversation", "conv-1", "--print",
                   " --help me"})}},
      {"blank session, file-reference prompt", spec_with([](RunSpec& s) {
         s.session_id = " ";
         // A leading @ gets the same space, which keeps the prompt plain text instead of a
         // reference to a file. The blank session id above yields no --conversation.
         s.prompt = "@file";
       }),
       Expect{agy({"--mode", "accept-edits", "--add-dir", "/work/proj", "--print", " @file"})}},
  };
  run_table(agy_engine, cases);
}

// Fits new runs only. A resumed run puts "resume" after "exec" and the thread id before
// --skip-git-repo-check, so that case writes out its whole argv.
const Args kCodexHead = {"/opt/bin/agent", "exec", "--json", "--skip-git-repo-check"};
// The closing "-" tells Codex to read the prompt from standard input. That is why the cases expect
// "fix the bug" as stdin_text and never among the arguments.
Args codex(Args tail) {
  Args a = kCodexHead;
  a.insert(a.end(), tail.begin(), tail.end());
  a.emplace_back("-");
  return a;
}

TEST(Commands, CodexExec) {
  CodexEngine engine("/opt/quilm/quilm-next");
  quilm::testing::TempDir dir;
  const std::vector<Case> cases = {
      {"defaults", spec_with([](RunSpec&) {}),
       Expect{codex({"-c", "sandbox_mode=\"workspace-write\""}), {}, "fix the bug"}},
      {"resumed", spec_with([](RunSpec& s) { s.session_id = "thread-9"; }),
       Expect{{"/opt/bin/agent", "exec", "resume", "--json", "thread-9", "--skip-git-repo-check", "-c",
               "sandbox_mode=\"workspace-write\"", "-"},
              {},
              "fix the bug"}},
      {"bypass", spec_with([](RunSpec& s) { s.permission = "bypass"; }),
       Expect{codex({"--dangerously-bypass-approvals-and-sandbox"}), {}, "fix the bug"}},
      {"manual", spec_with([](RunSpec& s) { s.permission = "manual"; }),
       Expect{codex({"-c", "sandbox_mode=\"read-only\""}), {}, "fix the bug"}},
      {"model, quoted effort, priority tier, images", spec_with([](RunSpec& s) {
         s.model = "gpt-5.2-codex";
         // The effort holds a quote, a line break and the text of a second setting. Escaped, all
         // of it stays inside one quoted -c value; unescaped, the quote would end the string early
         // and the remainder could be read as a sandbox_mode of its own.
         s.effort = "high\" \nsandbox_mode=\"danger-full-access";
         s.service_tier = "priority";
         s.image_paths = {"shot.png", "file:///abs/a.png", "data:image/png;base64,AAAA", "  "};
       }),
       Expect{codex({"-c", "sandbox_mode=\"workspace-write\"", "-m", "gpt-5.2-codex", "-c",
                     "model_reasoning_effort=\"high\\\" \\nsandbox_mode=\\\"danger-full-access\"", "-c",
                     "service_tier=\"priority\"", "-i", "/work/proj/shot.png", "-i", "/abs/a.png"}),
              {},
              "fix the bug"}},
      {"default tier", spec_with([](RunSpec& s) { s.service_tier = "default"; }),
       Expect{codex({"-c", "sandbox_mode=\"workspace-write\"", "-c", "service_tier=\"default\""}),
              {},
              "fix the bug"}},
      {"other tier", spec_with([](RunSpec& s) { s.service_tier = "flex"; }),
       std::string("Invalid Codex service tier")},
      {"plan", spec_with([](RunSpec& s) { s.permission = "plan"; }),
       std::string("Codex plan approval runs on the local app-server transport; the exec/WSL fallback cannot "
                   "honor it")},
      {"read-only planning", spec_with([](RunSpec& s) { s.permission = "plugin-read-only"; }),
       std::string("Codex read-only planning requires the local app-server; exec/WSL fallback is forbidden")},
      {"computer use", spec_with([](RunSpec& s) { s.computer_use = true; }),
       std::string("操作电脑不支持远程工作区(WSL):注入的是本机驱动")},
      {"memory", spec_with([](RunSpec& s) { s.memory_bot = "bot-1"; }),
       std::string("记忆工具不支持远程工作区(WSL):注入的是本机程序")},
  };
  // The cases that expect a text are settings exec mode cannot honour. The build must refuse them,
  // since a command that silently dropped the setting would run with other rights or tools than
  // were asked for.
  run_table(engine, cases);
}

TEST(Commands, KimiPrint) {
  KimiEngine engine;
  const Args head = {"/opt/bin/agent", "--output-format", "stream-json"};
  auto kimi = [&](Args tail) {
    Args a = head;
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  };
  // The note follows the prompt after an empty line. Numbers count only the images that resolve to
  // a path: the data URL between the two files is skipped without using one up, so b.jpg is 2.
  const std::string note =
      "look\n\n<!-- quilm:kimi-image-attachments -->\nThe user attached the following image file(s). You "
      "MUST call "
      "ReadMediaFile on each path below before answering any question about visual content.\n"
      "1. /work/proj/a.png\n<image path=\"/work/proj/a.png\"></image>\n"
      "2. /tmp/b.jpg\n<image path=\"/tmp/b.jpg\"></image>\n";
  const std::vector<Case> cases = {
      {"defaults", spec_with([](RunSpec&) {}), Expect{kimi({"--prompt", "fix the bug"})}},
      {"bypass passes no permission argument", spec_with([](RunSpec& s) { s.permission = "bypass"; }),
       Expect{kimi({"--prompt", "fix the bug"})}},
      {"model, session, effort", spec_with([](RunSpec& s) {
         s.model = "kimi-k2";
         s.session_id = "s1";
         // The effort travels in the environment, trimmed, and not in argv; kimi() therefore shows
         // no trace of it.
         s.effort = "  high ";
       }),
       Expect{kimi({"--model", "kimi-k2", "--session", "s1", "--prompt", "fix the bug"}),
              {{"KIMI_MODEL_THINKING_EFFORT", "high"}}}},
      {"blank effort sets nothing", spec_with([](RunSpec& s) { s.effort = " "; }),
       Expect{kimi({"--prompt", "fix the bug"})}},
      {"images become a note", spec_with([](RunSpec& s) {
         s.prompt = "look";
         s.image_paths = {"a.png", "data:image/png;base64,AAAA", "file:///tmp/b.jpg"};
       }),
       Expect{kimi({"--prompt", note})}},
      {"only data URLs leave the prompt alone",
       spec_with([](RunSpec& s) { s.image_paths = {"data:image/png;base64,AAAA"}; }),
       Expect{kimi({"--prompt", "fix the bug"})}},
      {"plan", spec_with([](RunSpec& s) { s.permission = "plan"; }),
       std::string("Kimi plan mode requires the local ACP transport; prompt mode cannot enforce it")},
  };
  run_table(engine, cases);
  // A provider-channel run: the channel names the model, so none is passed.
  const std::vector<Case> channel = {
      {"channel run", spec_with([](RunSpec& s) { s.model = "kimi-k2"; }),
       Expect{kimi({"--prompt", "fix the bug"})}},
  };
  // The last argument, false, is what leaves the model out: the spec still says kimi-k2, but the
  // expected argv has no --model. The adapter passed first is unused here, because the lambda
  // calls the engine itself.
  run_table(engine, channel,
            [&](const RunSpec& s) { return engine.build_print_command(s, "/opt/bin/agent", false); });
  // The session command holds only the program and "acp". Even the prompt of the spec stays out of
  // argv.
  auto session = engine.build_session_command(spec_with([](RunSpec&) {}), "/opt/bin/kimi");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->argv(), (Args{"/opt/bin/kimi", "acp"}));
}

TEST(Commands, MinimaxPrint) {
  MinimaxEngine engine;
  // The permission is a parameter because each accepted run passes one: unset and "auto" become
  // "smart", "bypass" becomes "full".
  auto mm = [](const char* perm, Args tail) {
    Args a = {"/opt/bin/agent", "exec", "--output-format", "stream-json", "--permission", perm};
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  };
  const std::vector<Case> cases = {
      {"no permission is smart", spec_with([](RunSpec&) {}), Expect{mm("smart", {"fix the bug"})}},
      {"bypass is full", spec_with([](RunSpec& s) { s.permission = "bypass"; }),
       Expect{mm("full", {"fix the bug"})}},
      {"everything", spec_with([](RunSpec& s) {
         s.permission = "auto";
         s.model = " MiniMax-M2 ";
         s.effort = "high";
         s.session_id = "sess";
         s.image_paths = {"img/x.webp"};
         // The prompt is a bare last argument here, with no option before it, so "-v" also needs
         // the leading space.
         s.prompt = "-v";
       }),
       Expect{mm("smart", {"--model", "MiniMax-M2", "--effort", "high", "--session", "sess", "--file",
                           "/work/proj/img/x.webp", " -v"})}},
      {"manual", spec_with([](RunSpec& s) { s.permission = "manual"; }),
       std::string(
           "MiniMax manual/plan modes require the local ACP transport; remote workspaces only support "
           "auto/bypass")},
      {"plan", spec_with([](RunSpec& s) { s.permission = "plan"; }),
       std::string(
           "MiniMax manual/plan modes require the local ACP transport; remote workspaces only support "
           "auto/bypass")},
  };
  run_table(engine, cases);
}

// Grok's print mode: the build chooses a new run's session id, and a prompt with images goes into a
// private file of the run.
TEST(Commands, GrokPrint) {
  quilm::testing::PrivateHome home;
  GrokEngine grok;
  const Args head = {"/opt/bin/agent", "--output-format", "streaming-json", "--always-approve"};
  const Env env = {{"GROK_DISABLE_AUTOUPDATER", "1"}};
  // run_table does not fit, since a new run's session id differs with each build and cannot stand
  // in a table. The cases hold the parts around it, and the loop puts the expected argv together
  // with the id it got back.
  struct GrokCase {
    const char* name;
    RunSpec spec;
    Args middle;  // after the head, before the session arguments
    bool resumes;
    Args prompt_args;  // empty: a prompt file
  };
  const std::vector<GrokCase> cases = {
      {"defaults", spec_with([](RunSpec&) {}), {}, false, {"-p", "fix the bug"}},
      {"model and trimmed effort",
       spec_with([](RunSpec& s) {
         s.model = "grok-4";
         s.effort = " high ";
       }),
       {"-m", "grok-4", "--effort", "high"},
       false,
       {"-p", "fix the bug"}},
      {"blank effort and a hyphen in the prompt",
       spec_with([](RunSpec& s) {
         s.effort = "  ";
         s.prompt = "-rf";
       }),
       {},
       false,
       {"-p", " -rf"}},
      {"resumed", spec_with([](RunSpec& s) { s.session_id = "g-1"; }), {}, true, {"-p", "fix the bug"}},
      {"blank image paths are no images",
       spec_with([](RunSpec& s) {
         // Blank paths are discarded before the choice between -p and a prompt file. Were they
         // counted as images, this run would leave a file in staging_paths.
         s.image_paths = {" ", ""};
       }),
       {},
       false,
       {"-p", "fix the bug"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = grok.build_cli_command(c.spec, "/opt/bin/agent");
    ASSERT_TRUE(got) << got.error();
    Args want = head;
    want.insert(want.end(), c.middle.begin(), c.middle.end());
    // The id is fixed to that of the one resuming case, so another such case must use "g-1" too.
    // The command reports no session id of its own when the spec already named one.
    if (c.resumes) {
      want.insert(want.end(), {"-r", "g-1"});
      EXPECT_FALSE(got->session_id);
    } else {
      ASSERT_TRUE(got->session_id);
      EXPECT_EQ(got->session_id->size(), 36u) << *got->session_id;
      want.insert(want.end(), {"-s", *got->session_id});
    }
    want.insert(want.end(), c.prompt_args.begin(), c.prompt_args.end());
    EXPECT_EQ(got->argv(), want);
    EXPECT_EQ(got->env, env);
    EXPECT_TRUE(got->staging_paths.empty());
  }
  // Both builds get equal specs, so a difference between the ids can only come from the build
  // itself.
  auto a = grok.build_cli_command(spec_with([](RunSpec&) {}), "/opt/bin/agent");
  auto b = grok.build_cli_command(spec_with([](RunSpec&) {}), "/opt/bin/agent");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a->session_id, *b->session_id) << "every new run gets its own session";

  // Images: the content blocks go into a new owner-only file in the private staging folder, on the
  // run's list.
  const stdfs::path ws = home.root() / "ws";
  stdfs::create_directories(ws);
  // The PNG signature and some filler, enough for the build to accept the file as image/png. The
  // stream is a temporary that closes at the end of the statement, so the bytes are on disk before
  // the build reads them.
  std::ofstream(ws / "shot.png", std::ios::binary) << "\x89PNG\r\n\x1a\n....";
  // Unlike the tables, this build reads the image, so the folder must be real: "shot.png" is
  // looked up in it.
  RunSpec with_image = spec_with([&](RunSpec& s) {
    s.cwd = ws;
    s.prompt = "what is this";
    s.image_paths = {"shot.png"};
  });
  auto img = grok.build_cli_command(with_image, "/opt/bin/agent");
  ASSERT_TRUE(img) << img.error();
  // Must stop the test on a mismatch, because the next line reads the first element.
  ASSERT_EQ(img->staging_paths.size(), 1u);
  const stdfs::path file = img->staging_paths[0];
  EXPECT_EQ(file.parent_path(), launch::grok_staging_dir());
  EXPECT_TRUE(file.filename().string().starts_with("grok-prompt-")) << file;
  EXPECT_EQ(file.extension(), ".json");
  const Args tail(img->args.end() - 2, img->args.end());
  EXPECT_EQ(tail, (Args{"--prompt-file", file.string()}));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
  // the owner, nothing for group or others. The folder below adds only the owner's right to enter
  // it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto blocks = json::parse(quilm::testing::slurp(file));
  ASSERT_TRUE(blocks);
  EXPECT_EQ((*blocks)[0]["text"], "what is this");
  EXPECT_EQ((*blocks)[1]["type"], "image");
  EXPECT_EQ((*blocks)[1]["mimeType"], "image/png");
  // The prompt file outlives the build, and whoever runs the command removes it through this list.
  // The check for an empty folder further down also relies on this removal.
  remove_staging_paths(img->staging_paths);
  EXPECT_FALSE(stdfs::exists(file));

  // A missing image fails the build with the image step's text and leaves no file.
  with_image.image_paths = {"missing.png"};
  auto missing = grok.build_cli_command(with_image, "/opt/bin/agent");
  ASSERT_FALSE(missing);
  // is_empty throws for a path that does not exist, so this also needs the folder itself to have
  // survived the removal and the failed build.
  EXPECT_TRUE(stdfs::is_empty(launch::grok_staging_dir()));

  // A staging folder that cannot be made fails with its text.
  stdfs::remove_all(launch::grok_staging_dir());
  std::ofstream(launch::grok_staging_dir()) << "a file in the way";
  // Back to the image that exists, so that the failure can only come from the staging folder. Only
  // the start of its text is compared below.
  with_image.image_paths = {"shot.png"};
  auto blocked = grok.build_cli_command(with_image, "/opt/bin/agent");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("create grok staging dir: ")) << blocked.error();
}

TEST(Commands, ImageNotes) {
  EXPECT_EQ(images::minimax_image_note("p", {"/a.png"}, "/w"),
            "p\n\n<!-- quilm:minimax-image-attachments -->\nThe user attached the following image file(s). "
            "Read each "
            "path below with your file tools before answering any question about visual content.\n1. /a.png\n"
            "<image path=\"/a.png\"></image>\n");
  EXPECT_EQ(images::resolve_image_path("file://file:///x.png", "/w"), std::filesystem::path("/x.png"));
  EXPECT_EQ(images::resolve_image_path(" rel/y.png ", "/w"), std::filesystem::path("/w/rel/y.png"));
  // Blank text and data URLs give no path at all, the same entries that the command tables above
  // expect to be skipped.
  EXPECT_FALSE(images::resolve_image_path("   ", "/w"));
  EXPECT_FALSE(images::resolve_image_path("data:image/png;base64,AA", "/w"));
}

TEST(Commands, JsonQuote) {
  EXPECT_EQ(json_quote("plain"), "\"plain\"");
  EXPECT_EQ(json_quote("a\tb\nc\rd\"e\\f"), "\"a\\tb\\nc\\rd\\\"e\\\\f\"");
  EXPECT_EQ(json_quote(std::string("\x01\x1f", 2)), "\"\\u0001\\u001f\"");
  EXPECT_EQ(json_quote("中文 é"), "\"中文 é\"");
  // The result reads back as a JSON string.
  std::string nasty = "x\"\\\n\x02\x7f";
  // Checks the meaning and not the spelling: whatever form the escapes take, a JSON parser must
  // give back the same bytes, here with a quote, a backslash, a line break and two control
  // characters.
  EXPECT_EQ(Json::parse(json_quote(nasty)).get<std::string>(), nasty);
}

}  // namespace
}  // namespace quilm::engine
