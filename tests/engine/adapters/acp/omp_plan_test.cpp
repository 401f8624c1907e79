// OMP plan runs: the handshake checks, the plan-file search and verification against a session
// folder laid out as OMP lays it, and whole runs through send_message against the scripted ACP
// agent, with the user's decision delivered by respond_plan_review.

// g++ 12 pairs the coroutine frames of co_spawn'ed awaitables with the wrong operator delete when
// it inlines them and warns (GCC bug 109224).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "engine/adapters/acp/omp_plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "core/json.h"
#include "core/runtime_asio.h"
#include "engine/adapters/acp/acp_peer.h"
#include "engine/adapters/acp/client.h"
#include "engine/adapters/acp/drivers.h"
#include "engine/adapters/fixtures.h"
#include "engine/adapters/wiring.h"
#include "engine/launch/session_driver.h"
#include "engine/plans/decisions.h"
#include "engine/support.h"
#include "engine/tasks.h"
#include "settings/config.h"
#include "settings/db.h"
#include "settings/paths.h"
#include "support/files.h"
#include "support/wait.h"

namespace quilm::engine {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::J;

// ---- handshake and turn values ----

TEST(OmpPlanChecks, HandshakeAndElicitationShapes) {
  // An empty object is enough to declare the form capability. A null `form`, or capabilities with
  // no `elicitation` at all, count as not declared.
  EXPECT_TRUE(omp_acp::declares_elicitation_form(J(R"({"clientCapabilities":{"elicitation":{"form":{}}}})")));
  EXPECT_FALSE(
      omp_acp::declares_elicitation_form(J(R"({"clientCapabilities":{"elicitation":{"form":null}}})")));
  EXPECT_FALSE(omp_acp::declares_elicitation_form(J(R"({"clientCapabilities":{}})")));

  // `id` is the text expected back, and `nullopt` means the reply gives no usable session id.
  // White space around an id is trimmed, so " s1 " gives "s1", and a blank one counts as none. The
  // number 7 under `sessionId` ends the lookup even though `session_id` holds "good".
  struct IdCase {
    const char* reply;
    std::optional<std::string> id;
  };
  const IdCase ids[] = {
      {R"({"sessionId":" s1 "})", "s1"},
      {R"({"session_id":"s2"})", "s2"},
      {R"({"sessionId":7,"session_id":"good"})", std::nullopt},  // the first key present decides
      {R"({"sessionId":"  "})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const IdCase& c : ids) EXPECT_EQ(omp_acp::session_id_of(J(c.reply)), c.id) << c.reply;

  struct ModeCase {
    const char* reply;
    bool plan;
  };
  // Only a real list without a "plan" entry counts as a refusal, and the empty list is one. A
  // missing `modes`, a missing list or a list of the wrong type is let through. An agent that then
  // rejects `session/set_mode` still ends the run with an error, as the whole-run test for refused
  // sessions checks.
  const ModeCase modes[] = {
      {R"({})", true},
      {R"({"modes":{}})", true},
      {R"({"modes":{"availableModes":"plan"}})", true},
      {R"({"modes":{"availableModes":[{"id":"default"},{"id":"plan"}]}})", true},
      {R"({"modes":{"availableModes":[{"id":"default"},{"id":"yolo"}]}})", false},
      {R"({"modes":{"availableModes":[]}})", false},
  };
  for (const ModeCase& c : modes) EXPECT_EQ(omp_acp::offers_plan_mode(J(c.reply)), c.plan) << c.reply;

  struct FormCase {
    const char* params;
    bool plan;
  };
  // The form must offer exactly the two known labels, in either order. A third choice or the same
  // label twice fails, so a count of two is not sufficient by itself. `mode` must be present and
  // equal to "form".
  const FormCase forms[] = {
      {R"({"mode":"form","requestedSchema":{"properties":{"value":{"enum":["Approve and execute","Refine plan"]}}}})",
       true},
      {R"({"mode":"form","requestedSchema":{"properties":{"value":{"enum":["Refine plan","Approve and execute"]}}}})",
       true},
      {R"({"mode":"form","requestedSchema":{"properties":{"value":{"enum":["Approve and execute","Refine plan","x"]}}}})",
       false},
      {R"({"mode":"form","requestedSchema":{"properties":{"value":{"enum":["Approve and execute","Approve and execute"]}}}})",
       false},
      {R"({"mode":"url","requestedSchema":{"properties":{"value":{"enum":["Approve and execute","Refine plan"]}}}})",
       false},
      {R"({"requestedSchema":{"properties":{"value":{"enum":["Approve and execute","Refine plan"]}}}})",
       false},
  };
  for (const FormCase& c : forms) EXPECT_EQ(omp_acp::is_plan_approval_form(J(c.params)), c.plan) << c.params;
}

TEST(OmpPlanChecks, PromptUsageAndContextWindow) {
  struct Case {
    const char* result;
    std::optional<std::int64_t> window;
    const char* usage;  // nullptr: none
  };
  // A `totalTokens` above zero is what makes usage count: 0 and -4 give nothing, even with
  // `inputTokens` 3 beside the 0. With a good total, a bad part is dropped by itself, so
  // `outputTokens` -1 disappears while 5, 2 and 1 stay. The cached counts are renamed to
  // `cacheRead` and `cacheWrite`, and the window is appended only when it is known.
  const Case cases[] = {
      {R"({"usage":{"totalTokens":0,"inputTokens":3}})", std::nullopt, nullptr},
      {R"({"usage":{"totalTokens":-4}})", std::nullopt, nullptr},
      {R"({"usage":"lots"})", std::nullopt, nullptr},
      {R"({"stopReason":"end_turn"})", std::nullopt, nullptr},
      {R"({"usage":{"totalTokens":9,"inputTokens":5,"outputTokens":-1,"cachedReadTokens":2,"cachedWriteTokens":1}})",
       std::nullopt, R"({"totalTokens":9,"inputTokens":5,"cacheRead":2,"cacheWrite":1})"},
      {R"({"usage":{"totalTokens":9,"outputTokens":4}})", 200000,
       R"({"totalTokens":9,"outputTokens":4,"model_context_window":200000})"},
  };
  for (const Case& c : cases) {
    std::optional<Json> got = omp_acp::prompt_result_usage(J(c.result), c.window);
    if (!c.usage) {
      EXPECT_FALSE(got) << c.result;
    } else {
      ASSERT_TRUE(got) << c.result;
      // The dumped text is compared, so the order of the keys is fixed by this check as well as
      // their values.
      EXPECT_EQ(json::dump(*got), c.usage) << c.result;
    }
  }

  // "usage_update" only moves the window, and only to sizes greater than zero.
  RunContext ctx;
  reader::StreamState state(std::nullopt);
  omp_acp::OmpSessionState session;
  // `size` is pasted in as raw JSON text, so "-5" arrives as a number and not as a string.
  auto update = [&](const char* size) {
    omp_acp::apply_session_update(
        ctx, state, session,
        J(std::string(R"({"update":{"sessionUpdate":"usage_update","used":10,"size":)") + size + "}}"));
  };
  update("200000");
  EXPECT_EQ(session.context_window, 200000);
  // Neither 0 nor -5 may overwrite or clear the 200000 stored before, which is why the same
  // session is used for all three updates.
  update("0");
  update("-5");
  EXPECT_EQ(session.context_window, 200000);
}

TEST(OmpPlanChecks, PromptBlocksFailOnTheFirstBadAttachment) {
  quilm::testing::TempDir dir;
  const stdfs::path ws = dir.path();
  // Four bytes are all the file holds, so the image block has to be built without decoding a
  // picture.
  quilm::testing::write(ws / "a.png", "\x89PNG");
  auto ok = acp::prompt_blocks("look", {"a.png"}, ws.string());
  ASSERT_TRUE(ok) << ok.error();
  // The prompt text comes first and the attachment follows as its own block.
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0], J(R"({"type":"text","text":"look"})"));
  EXPECT_EQ((*ok)[1]["type"], "image");
  EXPECT_EQ((*ok)[1]["mimeType"], "image/png");
  EXPECT_FALSE((*ok)[1]["data"].get<std::string>().empty());
  // The readable a.png does not rescue the call: one missing file fails the whole prompt, so no
  // prompt goes out with part of its attachments.
  EXPECT_FALSE(acp::prompt_blocks("look", {"a.png", "missing.png"}, ws.string()));
}

// ---- names and texts ----

TEST(OmpPlanFiles, SessionFolderNames) {
  struct Case {
    const char* w;
    std::optional<const char*> h;
    const char* t;
    const char* name;
  };
  // A path under the second argument becomes "-" plus the rest with slashes as dashes:
  // "/home/u/src/app" gives "-src-app", and the folder itself gives "-". Under the third argument
  // the result starts with "-tmp". Other paths are written whole between double dashes, with ":"
  // replaced too. "/home/u2/app" shows that whole path parts are compared, since a plain text
  // prefix test would take it for a path under "/home/u". A trailing slash on the second argument
  // changes nothing.
  const Case cases[] = {
      {"/home/u", "/home/u", "/tmp", "-"},
      {"/home/u/src/app", "/home/u", "/tmp", "-src-app"},
      {"/tmp/x/y", "/home/u", "/tmp", "-tmp-x-y"},
      {"/tmp", std::nullopt, "/tmp", "-tmp"},
      {"/home/u2/app", "/home/u", "/tmp", "--home-u2-app--"},
      {"/srv/c:d", std::nullopt, "/tmp", "--srv-c-d--"},
      {"/home/u/a", "/home/u/", "/tmp", "-a"},
  };
  for (const Case& c : cases) {
    std::optional<stdfs::path> h;
    if (c.h) h = stdfs::path(*c.h);
    EXPECT_EQ(omp_acp::session_dir_name(c.w, h, c.t), c.name) << c.w;
  }
}

TEST(OmpPlanFiles, StemsHeadingsAndPaths) {
  struct StemCase {
    const char* title;
    std::optional<std::string> stem;
  };
  // The stem is what precedes "-plan.md" in the file name, so "Refactor Auth Plan.md" loses its
  // extension and its last word and leads to "Refactor-Auth-plan.md". "Plan" alone stays, having
  // no dash before it, and "-plan" loses its leading dash first. Characters outside ASCII letters,
  // digits, "-" and "_" go before white space is joined: in "v2: 新 API!" the two spaces around the
  // dropped character become one dash. A title with nothing left gives no stem.
  const StemCase stems[] = {
      {"Refactor Auth Plan.md", "Refactor-Auth"},
      {"  Add   the  cache ", "Add-the-cache"},
      {"fix - login", "fix--login"},  // a literal "-" is kept beside the one white space gave
      {"Plan", "Plan"},
      {"-plan", "plan"},
      {"a.MD", "a"},
      {".md", std::nullopt},
      {"重构认证", std::nullopt},
      {"v2: 新 API!", "v2-API"},
      {"under_score-Plan", "under_score"},
  };
  for (const StemCase& c : stems) EXPECT_EQ(omp_acp::plan_file_stem(c.title), c.stem) << c.title;

  struct HeadingCase {
    const char* text;
    std::optional<std::string> heading;
  };
  // A heading is a single "#", white space and some text. "## Sub" and the empty "#   " are passed
  // over and the search goes on to later lines, while "#Letter" is plain text. Indentation before
  // the "#" and a trailing carriage return are trimmed.
  const HeadingCase headings[] = {
      {"## Sub\n# Main title \nbody", "Main title"},
      {"#Letter\ntext", std::nullopt},
      {"  \t# Indented\r\n", "Indented"},
      {"#   \n# Second", "Second"},
      {"no heading", std::nullopt},
  };
  for (const HeadingCase& c : headings) EXPECT_EQ(omp_acp::first_heading(c.text), c.heading) << c.text;

  // Dots are resolved, ".." at the root stays at the root, and a relative path is taken from the
  // current folder.
  EXPECT_EQ(omp_acp::absolutize("/a/./b/../c"), stdfs::path("/a/c"));
  EXPECT_EQ(omp_acp::absolutize("/../x"), stdfs::path("/x"));
  EXPECT_EQ(omp_acp::absolutize("rel/.."), stdfs::current_path());
  // A path that cannot be resolved on disk comes back unchanged and is not an error.
  EXPECT_EQ(omp_acp::canonical_or_given("/no/such/place"), stdfs::path("/no/such/place"));
}

std::string numbered_lines(int n, bool final_newline) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + (i < n || final_newline ? "\n" : "");
  return s;
}

TEST(OmpPlanFiles, PreviewMatching) {
  const std::string twelve = numbered_lines(12, false);
  // The cut form of a preview: the first twelve lines, then a newline and an ellipsis.
  const std::string cut = twelve + "\n\u2026";
  struct Case {
    const char* name;
    std::string text;
    std::string preview;
    bool match;
  };
  // The text is counted in pieces between newlines. Twelve lines without a final newline are
  // twelve pieces and must equal the preview in full. A final newline adds an empty thirteenth
  // piece, so the same lines now need the cut preview. Each form is refused where the other is
  // due, so a cut preview cannot pass for a complete text or the reverse.
  const Case cases[] = {
      {"short plan, same text", "# T\n\nbody", "# T\n\nbody", true},
      {"short plan, changed", "# T\n\nbody!", "# T\n\nbody", false},
      {"twelve lines, no final newline, uncut", twelve, twelve, true},
      {"twelve lines and a final newline need a cut preview", twelve + "\n", twelve, false},
      {"twelve lines and a final newline, cut", twelve + "\n", cut, true},
      {"a cut preview never matches twelve pieces", twelve, cut, false},
      {"a long plan, cut", numbered_lines(30, true), cut, true},
      {"a long plan, uncut", numbered_lines(30, true), twelve, false},
  };
  for (const Case& c : cases) EXPECT_EQ(omp_acp::matches_preview(c.text, c.preview), c.match) << c.name;
}

TEST(OmpPlanFiles, SessionRootsFromTheEnvironment) {
  quilm::testing::EnvGuard env;
  quilm::testing::TempDir dir;
  const stdfs::path xdg = dir.path() / "xdg";
  // The `omp` folder has to exist for the XDG root to be listed. The later "no-omp-here" path is
  // never created and drops out of the result.
  stdfs::create_directories(xdg / "omp");
  env.set("HOME", "/h");
  env.set("PI_CODING_AGENT_DIR", "/agent");
  env.set("XDG_DATA_HOME", xdg.string());
  env.set("PI_CONFIG_DIR", std::nullopt);
  // A set `PI_CODING_AGENT_DIR` replaces the other roots, although the XDG folder and `HOME` would
  // both give one here.
  EXPECT_EQ(omp_acp::session_roots(), (std::vector<stdfs::path>{"/agent/sessions"}));
  // A blank value counts as unset, so the search falls back to the XDG root first and the one
  // under `HOME` second.
  env.set("PI_CODING_AGENT_DIR", "  ");
  EXPECT_EQ(omp_acp::session_roots(),
            (std::vector<stdfs::path>{xdg / "omp" / "sessions", "/h/.omp/agent/sessions"}));
  env.set("PI_CONFIG_DIR", ".ompdev");
  env.set("XDG_DATA_HOME", (dir.path() / "no-omp-here").string());
  EXPECT_EQ(omp_acp::session_roots(), (std::vector<stdfs::path>{"/h/.ompdev/agent/sessions"}));
  // The XDG folder still points at a place without `omp`, so with `HOME` gone no root remains. The
  // result is an empty list and not a guessed path.
  env.set("HOME", std::nullopt);
  EXPECT_TRUE(omp_acp::session_roots().empty());
}

// ---- the plan file search, on a session folder as OMP lays it out ----

constexpr const char* kPlanText = "# Refactor auth\n\nMove the checks into one module.\n";
// After the question and a blank line this repeats `kPlanText` exactly. The plan has fewer than
// twelve lines, so the preview is uncut and must equal the whole file. The quoted title leads to
// "Refactor-Auth-plan.md" as the first file name, while the heading inside the text supplies the
// title of the review.
const std::string kMessage =
    "Approve plan \"Refactor Auth Plan.md\" and start implementation?\n\n# Refactor auth\n\nMove the checks "
    "into one "
    "module.\n";

// Lays out a private home with a project folder and the place where OMP keeps the artifacts of
// session "omp-s1". Tests put files into `local` and call `build`, which runs the real search and
// verification on them without any agent.
class OmpPlanFileTest : public ::testing::Test {
 protected:
  // Must stay the first member, because the paths below are initialised from it in order of
  // declaration.
  quilm::testing::PrivateHome home;
  stdfs::path ws = home.home() / "proj";
  // "-proj" is the name `session_dir_name` gives a folder `proj` directly under the home folder.
  // If `ws` is renamed, this has to follow or the search finds nothing.
  stdfs::path sessions = home.home() / ".omp/agent/sessions/-proj";
  // The folder name ends in "_" and the session id, which ties it to the "omp-s1" that `build`
  // passes and the scripted agent reports.
  stdfs::path local = sessions / "2026-01-02T03-04-05_omp-s1" / "local";

  void SetUp() override {
    // Values from the developer's own shell would move the session root away from
    // `.omp/agent/sessions`, where the files are laid out.
    for (const char* v : {"PI_CODING_AGENT_DIR", "XDG_DATA_HOME", "PI_CONFIG_DIR"})
      home.env().set(v, std::nullopt);
    stdfs::create_directories(ws);
  }

  // Builds the request with only `mode` and `message`. The schema is left out because the form
  // check is a separate function with its own test. `id` is the JSON-RPC id the reply frames must
  // carry, a number by default.
  Result<omp_acp::PlanProposal> build(const std::string& message = kMessage, const Json& id = Json(4)) {
    Json params = Json::object();
    params["mode"] = "form";
    params["message"] = message;
    RunContext ctx;
    ctx.engine = "omp";
    ctx.run_id = "run-1";
    return omp_acp::build_plan_review(ctx, ws.string(), "omp-s1", id, params);
  }
};

TEST_F(OmpPlanFileTest, AMatchingPlanBecomesAReviewWithItsReplyFrames) {
  quilm::testing::write(local / "Refactor-Auth-plan.md", kPlanText);
  auto built = build(kMessage, Json("req-9"));
  ASSERT_TRUE(built) << built.error();
  const PlanReview& r = built->review;
  EXPECT_EQ(r.plan_id, "omp-acp-plan/omp-s1");
  EXPECT_EQ(r.engine, "omp");
  EXPECT_EQ(r.session_id, "omp-s1");
  EXPECT_EQ(r.workspace_path, ws.string());
  EXPECT_EQ(r.run_id, "run-1");
  // The title comes from the heading in the file, not from the "Refactor Auth Plan.md" quoted in
  // the message.
  EXPECT_EQ(r.title, "Refactor auth");
  EXPECT_EQ(r.content, kPlanText);
  EXPECT_EQ(r.content_hash, plan_review::content_hash(kPlanText));
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.review_kind, PlanReviewKind::NativeRequest);
  EXPECT_EQ(r.native_plan_id, "req-9");
  EXPECT_EQ(r.exec_permission, "auto");
  EXPECT_EQ(r.status, PlanReviewStatus::AwaitingReview);
  EXPECT_GT(r.created_at, 0);
  // Both replies are prepared along with the review, so the later decision only has to pick one.
  // Each is an "accept" of the form, and `value` alone tells approval from a request for changes.
  // The id keeps its JSON type, here the string "req-9". The hash ties the frames to the text that
  // was verified.
  EXPECT_EQ(
      json::dump(built->native_context),
      R"({"route":"stdin","contentHash":")" + r.content_hash +
          R"(","frames":{"approve":{"jsonrpc":"2.0","id":"req-9","result":{"action":"accept","content":)"
          R"({"value":"Approve and execute"}}},"changes":{"jsonrpc":"2.0","id":"req-9","result":)"
          R"({"action":"accept","content":{"value":"Refine plan"}}}}})");
  // A number id is its plain text.
  EXPECT_EQ(build(kMessage, Json(4))->review.native_plan_id, "4");
}

TEST_F(OmpPlanFileTest, TheSearchPassesOverOtherTextsAndRefusesEveryDoubt) {
  // A heading and eleven numbered lines make twelve lines. The message drops the final newline and
  // adds the ellipsis, which is the preview due for any file that goes on after them.
  const std::string big_head = "# Big\n" + numbered_lines(11, true);
  const std::string big_message = "Approve plan \"Big\" and start implementation?\n\n" +
                                  big_head.substr(0, big_head.size() - 1) + "\n\u2026";
  // Fills up with "x" to exactly `total` bytes. The filling lies after the twelfth line, so the
  // cut preview still matches and size alone decides. `total` must not be below the size of
  // `big_head`, or the unsigned subtraction wraps round.
  auto padded = [&](std::size_t total) { return big_head + std::string(total - big_head.size(), 'x'); };
  // `lay_out` runs on a fresh, empty `local` folder, and `error` is the full text shown to the
  // user. `message` may differ from `kMessage` where the message itself is under test.
  struct Case {
    const char* name;
    std::function<void()> lay_out;
    std::string message;
    std::optional<std::string> error;  // none: accepted
  };
  const std::vector<Case> cases = {
      {"a differing first name, a later match",
       [&] {
         // This is the first name tried and a well-formed plan, but its text is not the previewed
         // one. The search has to go on to PLAN.md and not stop at the mismatch.
         quilm::testing::write(local / "Refactor-Auth-plan.md", "# Refactor auth\n\nsomething else\n");
         quilm::testing::write(local / "PLAN.md", kPlanText);
       },
       kMessage, std::nullopt},
      {"a changed plan", [&] { quilm::testing::write(local / "PLAN.md", "# Refactor auth\n\nedited\n"); },
       kMessage,
       "计划文件与 elicitation 预览不一致（提案后正文被改动？），按失败关闭拒绝批准；请让引擎重新提案"},
      {"no plan file", [&] { quilm::testing::write(local / "notes.md", kPlanText); }, kMessage,
       "OMP 会话 artifacts 目录中没有计划文件（local://*plan.md），按失败关闭拒绝批准"},
      {"no artifacts folder", [&] { stdfs::remove_all(sessions); }, kMessage,
       "在本机 OMP 会话目录中找不到该会话的 artifacts 目录（自定义 session-dir/profile "
       "布局未覆盖），按失败关闭拒绝批准"},
      {"only a transcript named like the session",
       [&] {
         // The text and the file name would both match here. What rules the folder out is its own
         // name, which goes on with ".jsonl" after the session id.
         stdfs::remove_all(sessions);
         quilm::testing::write(sessions / "2026_omp-s1.jsonl" / "local" / "PLAN.md", kPlanText);
       },
       kMessage,
       "在本机 OMP 会话目录中找不到该会话的 artifacts 目录（自定义 session-dir/profile "
       "布局未覆盖），按失败关闭拒绝批准"},
      {"a listed name with ..", [&] { quilm::testing::write(local / "a..plan.md", kPlanText); }, kMessage,
       "计划文件名 `a..plan.md` 不在白名单内"},
      {"a link out of the folder",
       [&] {
         // The target holds the matching text, so the refusal can come only from the link leading
         // out of the artifacts folder.
         quilm::testing::write(home.root() / "outside.md", kPlanText);
         stdfs::create_symlink(home.root() / "outside.md", local / "PLAN.md");
       },
       kMessage, "计划文件 `PLAN.md` 经符号链接逃逸出 OMP 会话 artifacts 目录，拒绝读取"},
      {"a FIFO named like the plan", [&] { ASSERT_EQ(::mkfifo((local / "PLAN.md").c_str(), 0600), 0); },
       kMessage, "计划文件 `PLAN.md` 不是普通文件，拒绝读取"},
      {"a folder named like a plan, the file behind it",
       [&] {
         // A folder under the first name tried does not end the search; the matching PLAN.md after
         // it is still accepted.
         stdfs::create_directories(local / "Refactor-Auth-plan.md");
         quilm::testing::write(local / "PLAN.md", kPlanText);
       },
       kMessage, std::nullopt},
      {"invalid UTF-8", [&] { quilm::testing::write(local / "PLAN.md", "# Refactor auth\n\xff\xfe\n"); },
       kMessage, "计划文件 `PLAN.md` 不是合法 UTF-8，拒绝当作计划正文"},
      {"exactly 1 MiB", [&] { quilm::testing::write(local / "PLAN.md", padded(omp_acp::kMaxPlanFileBytes)); },
       big_message, std::nullopt},
      {"one byte over 1 MiB",
       [&] { quilm::testing::write(local / "PLAN.md", padded(omp_acp::kMaxPlanFileBytes + 1)); }, big_message,
       "计划文件 `PLAN.md` 超过 1 MiB 上限，拒绝读取"},
      {"a message that is not a plan approval", [&] { quilm::testing::write(local / "PLAN.md", kPlanText); },
       "Approve this?", "OMP 计划 elicitation 的 message 不是计划审批格式，拒绝凭摘要批准"},
      {"an empty title", [&] { quilm::testing::write(local / "PLAN.md", kPlanText); },
       "Approve plan \"  \" and start implementation?\n\nx",
       "OMP 计划 elicitation 的 message 不是计划审批格式，拒绝凭摘要批准"},
      {"a Chinese title tries PLAN.md", [&] { quilm::testing::write(local / "PLAN.md", "正文"); },
       "Approve plan \"重构认证\" and start implementation?\n\n正文", std::nullopt},
  };
  for (const Case& c : cases) {
    // Cases leave links, a FIFO or no session folder at all behind, so the whole tree is rebuilt.
    // `local` is made again because an empty artifacts folder and a missing one give different
    // errors.
    stdfs::remove_all(home.home() / ".omp");
    stdfs::create_directories(local);
    c.lay_out();
    auto built = build(c.message);
    if (!c.error) {
      // gtest evaluates the streamed part only when the check fails, so `error()` is not read on a
      // successful result.
      EXPECT_TRUE(built) << c.name << ": " << built.error();
    } else {
      ASSERT_FALSE(built) << c.name;
      EXPECT_EQ(built.error(), *c.error) << c.name;
    }
  }
  // The Chinese title is the message's, having no heading in the file.
  stdfs::remove_all(home.home() / ".omp");
  quilm::testing::write(local / "PLAN.md", "正文");
  auto chinese = build("Approve plan \"重构认证\" and start implementation?\n\n正文");
  ASSERT_TRUE(chinese) << chinese.error();
  EXPECT_EQ(chinese->review.title, "重构认证");

  Json no_message = Json::object();
  // A plan file is still in place from the step above, so the error is about the absent `message`
  // and not about the search.
  auto missing = omp_acp::build_plan_review(RunContext{}, ws.string(), "omp-s1", Json(1), no_message);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "OMP 计划 elicitation 缺少 message，无法核验正文");
}

// ---- whole runs ----

const char* const kPlanElicitation =
    R"({"request":{"method":"elicitation/create","params":{"sessionId":"omp-s1",
  "mode":"form","message":"Approve plan \"Refactor Auth Plan.md\" and start implementation?\n\n# Refactor auth\n\nMove the checks into one module.\n",
  "requestedSchema":{"type":"object","properties":{"value":{"type":"string","enum":["Approve and execute","Refine plan"]}}}}}})";

// Runs the real send path against a scripted agent. `script` writes what the agent will say,
// `send` starts the run, its events gather in `sink`, and what the agent saw is read back from the
// file at `log`. The session folder of the base fixture is the one the run searches for the plan.
class OmpPlanRunTest : public OmpPlanFileTest {
 protected:
  // One path serves all runs of a test. Tests that run several times delete the file first, so
  // that its entries belong to the latest run.
  stdfs::path log = home.root() / "agent.jsonl";
  EngineServices services = adapters::services_with_adapters();
  std::shared_ptr<quilm::engine::testing::CollectingSink> sink =
      std::make_shared<quilm::engine::testing::CollectingSink>();

  void SetUp() override {
    // The base part comes first: it clears the environment variables and creates the folder used
    // as the workspace.
    OmpPlanFileTest::SetUp();
    auto node = quilm::testing::acp_node_program();
    if (!node || !quilm::testing::acp_peer_installed())
      GTEST_SKIP()
          << "@agentclientprotocol/sdk is not installed in tests/peers (scripts/setup installs it) or node "
             "is missing";
    auto opened = db::Db::open(home.root() / "app.db");
    ASSERT_TRUE(opened) << opened.error();
    services.db = *opened;
    services.engine_events = sink;
    // Replaces the provider file sync with a step that succeeds and writes nothing.
    services.hooks.sync_provider_files = [](std::string_view, const config::ProviderSection&) {
      return Result<void>{};
    };
    auto drivers = std::make_shared<launch::SessionDrivers>();
    acp::add_acp_session_drivers(*drivers, services.answer_builders);
    services.session_drivers = drivers;
    const stdfs::path wrapper = home.root() / "bin" / "omp";
    // `exec` lets node take over the shell's process, so the pid the agent logs is that of the
    // process the engine started. The script and log paths are fixed here, which is why `script`
    // only has to change the file's content. "$@" hands on the arguments the engine adds.
    quilm::testing::write_script(wrapper, "exec '" + node->string() + "' '" +
                                              quilm::testing::acp_agent_script().string() + "' --script '" +
                                              (home.root() / "script.json").string() + "' --log '" +
                                              log.string() + "' \"$@\"\n");
    // The application folder has to exist before the settings file is written into it.
    ASSERT_TRUE(paths::ensure_app_home());
    Json settings = Json::object();
    // This setting leads the engine to the wrapper instead of an installed `omp`.
    settings["ompBin"] = wrapper.string();
    quilm::testing::write_file(paths::settings_json_path(), json::dump(settings));
  }
  // gtest calls this after a skipped `SetUp` or a failed assertion too, so a test that stops while
  // a run waits for a decision still has that run ended.
  void TearDown() override { services.runs->kill_all_runs(); }

  // Call it before `send`, which starts the agent that follows this text.
  void script(const std::string& text) { quilm::testing::write_file(home.root() / "script.json", text); }

  // Engine, workspace and run id are overwritten whatever the caller set; prompt and permission
  // are filled in only when missing. Success means that the run was started, not that it ended, so
  // callers go on to wait on `sink`.
  Result<SendResult> send(const std::string& run_id, SendMessageArgs args = {}) {
    args.engine = "omp";
    args.workspace_path = ws.string();
    if (args.prompt.empty()) args.prompt = "plan the refactor";
    if (!args.permission) args.permission = "plan";
    args.run_id = run_id;
    return runtime::block_on(send_message_task(services, args));
  }

  std::vector<std::pair<std::string, Json>> events(const std::string& run_id) const {
    return quilm::testing::acp_run_events(*sink, run_id);
  }
  // Gives the data of the earliest event of that kind, or nothing, which lets tests use it for
  // polling.
  std::optional<Json> first(const std::string& run_id, const std::string& kind) const {
    for (auto& [k, d] : events(run_id))
      if (k == kind) return d;
    return std::nullopt;
  }
  std::vector<Json> log_entries(const char* key) const {
    std::vector<Json> out;
    std::ifstream f(log);
    // Lines that do not parse or lack the key are skipped, so the log can be read while the agent
    // is still writing to it. A log that does not exist gives an empty list.
    for (std::string line; std::getline(f, line);)
      if (auto v = json::parse(line); v && v->contains(key)) out.push_back((*v)[key]);
    return out;
  }
  std::vector<Json> received(const std::string& method) const {
    std::vector<Json> out;
    // Messages without a `method`, such as replies, compare as an empty name and drop out. The
    // order of arrival is kept, which the option checks rely on.
    for (const Json& m : log_entries("in"))
      if (m.value("method", "") == method) out.push_back(m);
    return out;
  }
  pid_t agent_pid() const {
    auto pids = log_entries("pid");
    // 0 stands for an agent that has not logged a pid. Check for it before waiting on the process.
    return pids.empty() ? 0 : pids[0].get<pid_t>();
  }

  // Runs the script to its end, which must be the error `text`, with the agent gone.
  void expect_failed_run(const std::string& run_id, const std::string& script_text, const std::string& text,
                         const char* name, SendMessageArgs args = {}) {
    // Without this, `agent_pid` would return the pid of an earlier run, as it takes the first
    // entry in the log.
    stdfs::remove(log);
    script(script_text);
    ASSERT_TRUE(send(run_id, std::move(args))) << name;
    ASSERT_TRUE(sink->wait_terminal(run_id)) << name;
    auto ev = events(run_id);
    ASSERT_FALSE(ev.empty()) << name;
    // The error has to be the last event, so nothing may follow it, and its data is the bare text.
    EXPECT_EQ(ev.back().first, "error") << name;
    EXPECT_EQ(ev.back().second, text) << name;
    EXPECT_TRUE(quilm::testing::wait_gone(agent_pid())) << name;
  }
};

// The session id must be the one in the folder name of `local`. The window of 200000 arrives as an
// update and the token counts with the prompt result; the engine has to join them in the final
// usage. The proposal sits between two text chunks, so the turn has to continue after the
// decision.
const std::string kPlanScript = std::string(R"({"sessionId":"omp-s1",
  "newSession":{"modes":{"currentModeId":"default","availableModes":[{"id":"default","name":"Default"},{"id":"plan","name":"Plan"}]}},
  "prompt":[{"update":{"sessionUpdate":"usage_update","used":100,"size":200000}},
            {"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Here is the plan."}}},
            )") + kPlanElicitation +
                                R"(,
            {"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":" Going on."}}}],
  "promptResult":{"stopReason":"end_turn","usage":{"totalTokens":30,"inputTokens":20,"outputTokens":10}}})";

TEST_F(OmpPlanRunTest, TheDecisionReachesOmpAsTheParkedFrame) {
  struct Case {
    PlanDecision decision;
    const char* value;
  };
  const Case cases[] = {{PlanDecision::Approve, "Approve and execute"},
                        {PlanDecision::RequestChanges, "Refine plan"}};
  int n = 0;
  for (const Case& c : cases) {
    // Clearing the log each round also means that the checks after the loop see the second round
    // alone, hence exactly one "initialize" there.
    stdfs::remove(log);
    quilm::testing::write(local / "Refactor-Auth-plan.md", kPlanText);
    script(kPlanScript);
    // The sink is shared by both rounds, so each needs its own run id to keep the events apart.
    const std::string run_id = "run-p" + std::to_string(n++);
    SendMessageArgs args;
    args.model = "anthropic/claude";
    args.effort = "high";
    ASSERT_TRUE(send(run_id, args)) << c.value;
    std::optional<Json> review;
    ASSERT_TRUE(quilm::testing::wait_until([&] {
      // The assignment inside the condition keeps the event that ended the wait for the checks
      // below.
      return (review = first(run_id, "plan_review")).has_value();
    })) << c.value;
    EXPECT_EQ((*review)["planId"], "omp-acp-plan/omp-s1");
    EXPECT_EQ((*review)["title"], "Refactor auth");
    EXPECT_EQ((*review)["content"], kPlanText);
    // Parked under the run with its stdin route, and nothing sent to OMP yet.
    std::optional<RunEntry> entry = services.runs->get_run(run_id);
    ASSERT_TRUE(entry);
    std::optional<Json> parked = entry->plan_reviews->get("omp-acp-plan/omp-s1");
    ASSERT_TRUE(parked);
    EXPECT_EQ((*parked)["route"], "stdin");
    EXPECT_TRUE(log_entries("reply").empty());

    std::optional<std::string> feedback;
    // The feedback goes to the engine only. The frame expected below holds just the chosen label,
    // the same shape as for approval.
    if (c.decision == PlanDecision::RequestChanges) feedback = "split it in two";
    // The revision is taken from the event, so the decision names the proposal that was shown.
    RespondPlanReviewArgs decision{"omp-acp-plan/omp-s1", (*review)["revision"].get<std::int64_t>(),
                                   c.decision, feedback};
    auto outcome = runtime::block_on(respond_plan_review_task(services, std::move(decision)));
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->outcome, "applied");
    ASSERT_TRUE(sink->wait_terminal(run_id));
    std::vector<Json> replies = log_entries("reply");
    ASSERT_EQ(replies.size(), 1u) << c.value;
    // "agent-1" is the id of the agent's own request. The text has to equal the prepared frame
    // exactly, with the label as the sole difference between the two cases.
    EXPECT_EQ(json::dump(replies[0]),
              std::string(R"({"jsonrpc":"2.0","id":"agent-1","result":{"action":"accept",)") +
                  R"("content":{"value":")" + c.value + R"("}}})");
    auto ev = events(run_id);
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().first, "done");
    // The three counts come from the prompt result and the last field from the earlier
    // "usage_update".
    EXPECT_EQ(json::dump(ev.back().second["usage"]),
              R"({"totalTokens":30,"inputTokens":20,"outputTokens":10,"model_context_window":200000})");
    EXPECT_TRUE(quilm::testing::wait_gone(agent_pid()));
  }

  // What OMP was told, in order and shape.
  auto init = received("initialize");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0]["params"]["clientCapabilities"]["elicitation"], J(R"({"form":{}})"));
  auto news = received("session/new");
  ASSERT_EQ(news.size(), 1u);
  EXPECT_EQ(json::dump(news[0]["params"]), R"({"cwd":")" + ws.string() + R"(","mcpServers":[]})");
  auto options = received("session/set_config_option");
  // The model is set before the effort, and the effort travels under the config id "thinking".
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(json::dump(options[0]["params"]),
            R"({"sessionId":"omp-s1","configId":"model","value":"anthropic/claude"})");
  EXPECT_EQ(json::dump(options[1]["params"]),
            R"({"sessionId":"omp-s1","configId":"thinking","value":"high"})");
  auto modes = received("session/set_mode");
  ASSERT_EQ(modes.size(), 1u);
  EXPECT_EQ(json::dump(modes[0]["params"]), R"({"sessionId":"omp-s1","modeId":"plan"})");
  EXPECT_EQ(received("session/prompt").at(0)["params"]["prompt"],
            J(R"([{"type":"text","text":"plan the refactor"}])"));
}

TEST_F(OmpPlanRunTest, AProposalThatFailsVerificationIsNeverAnswered) {
  struct Case {
    const char* name;
    const char* plan;  // nullptr: no plan file
    const char* error;
  };
  // The changed plan keeps the heading and differs only in its body, so a matching title is not
  // enough to pass.
  const Case cases[] = {
      {"changed", "# Refactor auth\n\nMove everything.\n",
       "计划文件与 elicitation 预览不一致（提案后正文被改动？），按失败关闭拒绝批准；请让引擎重新提案"},
      {"missing", nullptr, "OMP 会话 artifacts 目录中没有计划文件（local://*plan.md），按失败关闭拒绝批准"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Removes the PLAN.md of the case before; otherwise "missing" would find that file and report
    // a mismatch.
    stdfs::remove_all(home.home() / ".omp");
    stdfs::create_directories(local);
    if (c.plan) quilm::testing::write(local / "PLAN.md", c.plan);
    const std::string run_id = "run-v" + std::to_string(n++);
    expect_failed_run(run_id, kPlanScript, c.error, c.name);
    // The user is shown nothing and OMP gets no reply, neither approval nor refusal. The run ends
    // with the error instead.
    EXPECT_FALSE(first(run_id, "plan_review")) << c.name;
    EXPECT_TRUE(log_entries("reply").empty()) << c.name;
  }
}

TEST_F(OmpPlanRunTest, InterruptingAWaitingRunEndsItCleanly) {
  quilm::testing::write(local / "Refactor-Auth-plan.md", kPlanText);
  script(kPlanScript);
  ASSERT_TRUE(send("run-i"));
  // The interrupt must hit a run that already waits for the decision, so the review event has to
  // come first.
  ASSERT_TRUE(quilm::testing::wait_until([&] { return first("run-i", "plan_review").has_value(); }));
  const pid_t pid = agent_pid();
  // Rules out the 0 of an empty log, with which the later wait for the process would prove
  // nothing.
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(runtime::block_on(interrupt_session_task(services, "run-i")));
  ASSERT_TRUE(sink->wait_terminal("run-i"));
  auto ev = events("run-i");
  // An interrupt counts as a normal end. Usage is null because the prompt result carrying the
  // counts has not arrived while the proposal is open.
  EXPECT_EQ(ev.back().first, "done");
  EXPECT_TRUE(ev.back().second["usage"].is_null());
  for (auto& [k, d] : ev) EXPECT_NE(k, "error") << json::dump(d);
  std::optional<Json> settled = first("run-i", "plan_review_settled");
  ASSERT_TRUE(settled);
  // The open review is settled too, so it does not stay on offer for a run that is gone.
  EXPECT_EQ((*settled)["status"], "expired");
  EXPECT_EQ(received("session/cancel").size(), 1u);
  EXPECT_TRUE(quilm::testing::wait_gone(pid));
  EXPECT_TRUE(log_entries("reply").empty());
  // The run's entry may be removed a little after its final event, so this waits instead of
  // checking once.
  EXPECT_TRUE(quilm::testing::wait_until([&] { return !services.runs->get_run("run-i"); }));
}

TEST_F(OmpPlanRunTest, UnsafeSessionsAreRefusedBeforeAnyPrompt) {
  struct Case {
    const char* name;
    std::string script;
    const char* error;
    // True means that the agent must not have seen "session/prompt" by the time the run fails. The
    // elicitation case sets it to false, because that request is made during the prompt.
    bool before_prompt = true;
    std::optional<std::string> model;
  };
  // The first three fail while the session is set up. In the last, the "url" form is no plan
  // approval, so it is answered with "cancel" and the turn goes on until the scripted prompt
  // failure ends it.
  const Case cases[] = {
      {"no plan mode",
       R"({"newSession":{"modes":{"currentModeId":"default","availableModes":[{"id":"default","name":"Default"}]}}})",
       "OMP 会话未提供 plan 模式（plan.enabled 被关闭），无法进入人工计划审批"},
      {"plan mode refused", R"({"fail":{"session/set_mode":{"code":-32000,"message":"no plan here"}}})",
       "OMP 进入 plan 模式失败: rpc:-32000:session/set_mode: no plan here"},
      {"a model refused",
       R"({"fail":{"session/set_config_option":{"code":-32602,"message":"unknown model"}}})",
       "OMP 应用选定模型 `m1` 失败: rpc:-32602:session/set_config_option: unknown model", true, "m1"},
      {"an elicitation that is not a plan proposal is cancelled",
       R"({"prompt":[{"request":{"method":"elicitation/create","params":{"sessionId":"s-1","mode":"url","message":"x","url":"http://127.0.0.1/"}}}],
           "fail":{"session/prompt":{"code":-32000,"message":"stopped"}}})",
       "session/prompt: stopped", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SendMessageArgs args;
    args.model = c.model;
    expect_failed_run("run-u" + std::to_string(n++), c.script, c.error, c.name, std::move(args));
    EXPECT_EQ(received("session/prompt").empty(), c.before_prompt) << c.name;
  }
  // The log holds the last case only, as each run deletes the one before, so the single reply is
  // the answer to the "url" request.
  std::vector<Json> replies = log_entries("reply");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["result"], J(R"({"action":"cancel"})"));

  // A stored session cannot be resumed: no agent starts.
  stdfs::remove(log);
  SendMessageArgs resume;
  resume.session_id = "old-session";
  auto sent = send("run-r", resume);
  // The refusal may come back from `send` itself or as the error event of a started run. Both are
  // accepted, and the opening words must be the same either way.
  if (sent) {
    ASSERT_TRUE(sink->wait_terminal("run-r"));
    auto ev = events("run-r");
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().first, "error");
    EXPECT_TRUE(ev.back().second.get<std::string>().starts_with("OMP ACP 计划会话必须从全新会话开始"))
        << json::dump(ev.back().second);
  } else {
    EXPECT_TRUE(sent.error().starts_with("OMP ACP 计划会话必须从全新会话开始")) << sent.error();
  }
  // The log was deleted above and an agent would have written its pid there, so its absence shows
  // that none was started.
  EXPECT_FALSE(stdfs::exists(log));
}

}  // namespace
}  // namespace quilm::engine
