// The ACP line codec, the client's answers to the agent's requests, the update mapping and the
// engines' pure operations (questions, answers, effort, usage, models, failure texts).
#include "engine/adapters/acp/codec.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/json.h"
#include "engine/adapters/acp/client.h"
#include "engine/adapters/acp/grok_kimi.h"
#include "engine/adapters/acp/minimax.h"
#include "engine/adapters/acp/qoder.h"
#include "engine/adapters/acp/updates.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace quilm::engine {
namespace {

namespace stdfs = std::filesystem;
using namespace acp;

using quilm::testing::J;

// Most expectations here compare dumped text rather than parsed values, so a change in key order
// fails the test even when the JSON means the same.
TEST(AcpCodec, BuildersWriteTheirKeysInOrderOnOneLine) {
  EXPECT_EQ(encode_line(jsonrpc_request(7, "session/new", J(R"({"cwd":"/w"})"))).value(),
            "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"session/new\",\"params\":{\"cwd\":\"/w\"}}\n");
  EXPECT_EQ(json::dump(jsonrpc_notification("session/cancel", J(R"({"sessionId":"s"})"))),
            R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s"}})");
  // The id goes back with its JSON type intact: the string "a-1" keeps its quotes, while the
  // number 3 in the next check stays bare.
  EXPECT_EQ(json::dump(jsonrpc_result(J(R"("a-1")"), J("{}"))),
            R"({"jsonrpc":"2.0","id":"a-1","result":{}})");
  EXPECT_EQ(json::dump(jsonrpc_error(J("3"), -32601, "Method not found")),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found"}})");
  // A line feed inside a string never breaks the frame.
  std::string line = encode_line(jsonrpc_notification("x", Json("a\nb"))).value();
  // find returns the first line feed, so finding it at size - 1 proves that no raw one comes
  // earlier. The one inside "a\nb" has to be written as an escape.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(AcpCodec, IdText) {
  // Integers become decimal text and strings lose their quotes. The other kinds tried below (null,
  // bool, array, object) give no value, so callers must check before using the result.
  EXPECT_EQ(json_id_string(J("42")), "42");
  EXPECT_EQ(json_id_string(J("-3")), "-3");
  EXPECT_EQ(json_id_string(J(R"("x")")), "x");
  for (const char* v : {"null", "true", "[1]", "{}"}) EXPECT_FALSE(json_id_string(J(v))) << v;
}

TEST(AcpCodec, Classification) {
  // index() is the position of the alternative inside the variant, so the numbers below depend on
  // the order in which the alternatives are declared. Reordering them breaks these checks without
  // any change in behaviour.
  auto kind = [](std::string_view text) { return parse_incoming(J(text)).index(); };
  EXPECT_EQ(kind(R"({"method":"m","id":null})"), 1u);  // a null id is a notification
  // With neither a method nor an id, the message lands in alternative 3, apart from the
  // notification above it.
  EXPECT_EQ(kind(R"({"jsonrpc":"2.0","result":{}})"), 3u);
  auto req = std::get<incoming::Request>(parse_incoming(J(R"({"id":5,"method":"fs/read_text_file"})")));
  // Absent params arrive as a JSON null, so a handler can look at them without first asking
  // whether they were sent.
  EXPECT_TRUE(req.params.is_null());
  EXPECT_EQ(req.id, J("5"));
  auto resp = std::get<incoming::Response>(parse_incoming(J(R"({"id":1,"result":null})")));
  // The optional keeps two cases apart: "result":null is a present result holding null, while a
  // message with just an id has no result at all. The ASSERT guards the dereference on the next
  // line.
  ASSERT_TRUE(resp.result);
  EXPECT_TRUE(resp.result->is_null());
  EXPECT_FALSE(std::get<incoming::Response>(parse_incoming(J(R"({"id":1})"))).result);
}

// The expected message is the error's own message, then ": " and a detail taken from data when
// that adds something. Each row isolates one rule of that assembly.
TEST(AcpCodec, ErrorReplies) {
  struct Case {
    const char* error;
    std::int64_t code;
    std::string message;
  };
  const std::string long_detail(600, 'd');
  // A missing code becomes -32603 and a missing message "JSON-RPC error". Just the first line of
  // details is used, with the carriage return dropped too, and it is left out when the message
  // already contains it, so "bad first" does not become "bad first: first". data.message is used,
  // trimmed, when details is absent, but a details of the wrong type, such as 5, does not fall
  // through to it. Key-like text is masked as ***.
  const Case cases[] = {
      {R"({"message":"bad"})", -32603, "bad"},
      {R"({"code":-32602})", -32602, "JSON-RPC error"},
      {R"({"code":1,"message":"bad","data":{"details":"first\r\nsecond"}})", 1, "bad: first"},
      {R"({"code":1,"message":"bad first","data":{"details":"first\nsecond"}})", 1, "bad first"},
      {R"({"code":1,"message":"bad","data":{"message":"  why  "}})", 1, "bad: why"},
      {R"({"code":1,"message":"bad","data":{"details":5,"message":"no"}})", 1, "bad"},
      {R"({"code":1,"message":"key sk-abcdefghijklmnopqrstuvwxyz123456 leaked"})", 1, "key *** leaked"},
  };
  for (const Case& c : cases) {
    Json m = J(R"({"id":1})");
    m["error"] = J(c.error);
    auto r = std::get<incoming::Response>(parse_incoming(m));
    ASSERT_TRUE(r.error) << c.error;
    EXPECT_EQ(r.error->code, c.code) << c.error;
    EXPECT_EQ(r.error->message, c.message) << c.error;
  }
  // The cap applies to the detail and not to the whole text: 600 characters are cut to 512, and
  // "bad: " comes on top, which makes 517.
  Json m = J(R"({"id":1,"error":{"code":1,"message":"bad","data":{}}})");
  m["error"]["data"]["details"] = long_detail;
  auto r = std::get<incoming::Response>(parse_incoming(m));
  EXPECT_EQ(r.error->message, "bad: " + std::string(512, 'd'));
}

TEST(AcpClient, InitializeAndHandshakeReplies) {
  // The reported client version is part of the expected text, so this line has to change together
  // with it.
  EXPECT_EQ(json::dump(initialize_params()),
            R"({"protocolVersion":1,"clientInfo":{"name":"quilm","version":"1.3.23"},)"
            R"("clientCapabilities":{"fs":{"readTextFile":true,"writeTextFile":true}}})");
  // Kimi gets the same file capabilities plus form elicitation, which is the one mode that
  // kimi_acp::form_fields is shown to accept further down.
  EXPECT_EQ(json::dump(kimi_acp::initialize_params()["clientCapabilities"]),
            R"({"fs":{"readTextFile":true,"writeTextFile":true},"elicitation":{"form":{}}})");
  // The snake_case key is accepted and the value is trimmed. In the next check a blank sessionId
  // counts as no id, and the plain "id" key does not stand in for it.
  EXPECT_EQ(session_id_of_reply(J(R"({"session_id":" s1 "})")), "s1");
  EXPECT_FALSE(session_id_of_reply(J(R"({"sessionId":"  ","id":"x"})")));
  EXPECT_EQ(grok_acp::session_id_of_reply(J(R"({"_meta":{"sessionId":"g"}})")), "g");
  // "yolo" counts as a bypass mode, but near misses do not: the capitalised "BypassPermissions"
  // and the short "bypass" are both turned down.
  EXPECT_TRUE(is_bypass_mode_current(J(R"({"modes":{"currentModeId":"yolo"}})")));
  EXPECT_FALSE(is_bypass_mode_current(J(R"({"modes":{"currentModeId":"BypassPermissions"}})")));
  EXPECT_FALSE(is_bypass_mode_current(J(R"({"modes":{"currentModeId":"bypass"}})")));
}

TEST(AcpClient, PermissionRequests) {
  auto answer = [](std::string_view options) {
    return handle_agent_request("/w", Json(9), "session/request_permission", J(options));
  };
  // The reject option stands first in the list and is still passed over; the reply selects the
  // allow_always entry "aa".
  EXPECT_EQ(
      answer(R"({"options":[{"kind":"reject_once","optionId":"r"},{"kind":"allow_always","optionId":"aa"},)"
             R"({"kind":"allow_once","optionId":"a"}]})")["result"],
      J(R"({"outcome":{"outcome":"selected","optionId":"aa"}})"));
  // The kind is matched without regard to case, and "id" serves when "optionId" is absent.
  EXPECT_EQ(answer(R"({"options":[{"kind":"ALLOW_ONCE","id":"up"}]})")["result"]["outcome"]["optionId"],
            "up");
  // When the agent offers nothing but rejections, the client does not pick one of them. It answers
  // with an invalid-params error that names the problem.
  Json none = answer(
      R"({"options":[{"kind":"reject_once","optionId":"r"},{"kind":"reject_always","optionId":"rr"}]})");
  EXPECT_EQ(none["error"],
            J(R"({"code":-32602,"message":"session/request_permission has no allow* option"})"));
  EXPECT_EQ(answer(R"({})")["error"]["message"], "session/request_permission missing options");
  // A method the client does not handle still gets a reply, so the agent is not left waiting for
  // its id. The capabilities in initialize_params do not mention terminals either.
  EXPECT_EQ(handle_agent_request("/w", Json(1), "terminal/create", Json::object())["error"],
            J(R"({"code":-32601,"message":"Method not found"})"));
}

TEST(AcpClient, FileRequestsStayInsideTheWorkspace) {
  quilm::testing::TempDir dir;
  const stdfs::path ws = dir.path() / "ws";
  stdfs::create_directories(ws / "sub");
  { std::ofstream(ws / "a.txt") << "hello"; }
  { std::ofstream(dir.path() / "secret.txt") << "secret"; }
  stdfs::create_symlink(dir.path() / "secret.txt", ws / "link.txt");
  const std::string root = ws.string();
  // Refusal texts name the resolved root. The temp directory may itself be reached through a link,
  // so comparing with the plain path could fail on some systems.
  const std::string canonical_root = stdfs::canonical(ws).string();

  // Goes through the whole request handler instead of the path resolver, so both the content and
  // the error shape are checked as the agent would receive them.
  auto read = [&](const std::string& path) {
    Json p = Json::object();
    p["path"] = path;
    return handle_agent_request(root, Json(1), "fs/read_text_file", p);
  };
  EXPECT_EQ(read("a.txt")["result"]["content"], "hello");
  // From ws/sub the two ".." steps lead to ws and then to its parent, where secret.txt does exist.
  // The refusal therefore comes from the boundary check and not from a missing file. It quotes the
  // path as it was sent.
  EXPECT_EQ(read("sub/../../secret.txt")["error"]["message"],
            "path 'sub/../../secret.txt' escapes workspace root '" + canonical_root + "'");
  EXPECT_EQ(read("link.txt")["error"]["code"], -32602);  // links are followed before the check
  // Paths are trimmed before the check, so blanks alone count as empty instead of naming the root.
  EXPECT_EQ(read("   ")["error"]["message"], "empty path");
  EXPECT_EQ(read("missing.txt")["error"]["code"], -32602);

  // Neither new nor new/deeper exists yet, so the write has to create its parent directories.
  // Success is reported as an empty object.
  Json w = Json::object();
  w["path"] = "new/deeper/file.txt";
  w["content"] = "written";
  EXPECT_EQ(handle_agent_request(root, Json(2), "fs/write_text_file", w)["result"], Json::object());
  std::ifstream f(ws / "new/deeper/file.txt");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "written");
  // By text alone this path would end at x.txt inside the root. It is refused because "nope" does
  // not exist, so the ".." after it cannot be followed on disk.
  EXPECT_EQ(resolve_agent_path(root, "nope/../x.txt", true).error(), "invalid path");
  // An absolute path is judged by the same boundary, even when the target does not exist yet.
  EXPECT_FALSE(resolve_agent_path(root, (dir.path() / "elsewhere.txt").string(), true));
  // A missing content is an error and is not taken as a request to write an empty file.
  Json no_content = Json::object();
  no_content["path"] = "x.txt";
  EXPECT_EQ(handle_agent_request(root, Json(3), "fs/write_text_file", no_content)["error"]["message"],
            "fs/write_text_file missing content");
}

// Calls resolve_agent_path directly, so that the resolved target can be compared and not just
// whether access was granted. Expected targets start from the canonical root because links are
// resolved in the result.
TEST(AcpClient, FileGuardJudgesLinksByWhereTheyPoint) {
  quilm::testing::TempDir dir;
  const stdfs::path ws = dir.path() / "ws";
  const stdfs::path out = dir.path() / "outside";
  stdfs::create_directories(ws / "sub");
  stdfs::create_directories(out);
  { std::ofstream(ws / "sub" / "in.txt") << "in"; }
  { std::ofstream(out / "o.txt") << "o"; }
  stdfs::create_symlink(ws / "sub" / "in.txt", ws / "link_in");
  stdfs::create_symlink(out / "o.txt", ws / "link_out");
  // The target of this link is absent but inside the root, so a write through it is allowed and
  // resolves to sub/later.txt. A plain existence check could not tell it from dangling_out.
  stdfs::create_symlink(ws / "sub" / "later.txt", ws / "dangling_in");
  // Opening this link for writing would create the file outside the root, so the link has to be
  // followed even though its target is missing.
  stdfs::create_symlink(out / "missing.txt", ws / "dangling_out");
  // A relative target counts from the directory that holds the link: ws/../outside/new/deeper.txt,
  // where not even the parent directory exists.
  stdfs::create_symlink("../outside/new/deeper.txt", ws / "dangling_out_rel");
  // Takes two hops to leave the root. Looking at the first target alone would show a name inside
  // ws.
  stdfs::create_symlink("dangling_out", ws / "chain_out");
  // Here the escape is in a middle component: dir_out/new.txt ends in a name that is no link, but
  // its parent leads outside.
  stdfs::create_directory_symlink(out, ws / "dir_out");
  const std::string root = ws.string();
  const std::string canon = stdfs::canonical(ws).string();
  // Each row gives a path, the access wanted and the exact outcome. link_in and dangling_out
  // appear for both reading and writing, because the boundary must hold the same way for both.
  struct Case {
    const char* path;
    bool for_writing;
    std::string want;  // the target, or the refusal text
    bool ok;
  } cases[] = {
      {"link_in", false, canon + "/sub/in.txt", true},
      {"link_in", true, canon + "/sub/in.txt", true},
      {"dangling_in", true, canon + "/sub/later.txt", true},
      {"sub/new/x.txt", true, canon + "/sub/new/x.txt", true},
      {"link_out", false, "path 'link_out' escapes workspace root '" + canon + "'", false},
      {"dangling_out", true, "path 'dangling_out' escapes workspace root '" + canon + "'", false},
      {"dangling_out", false, "path 'dangling_out' escapes workspace root '" + canon + "'", false},
      {"dangling_out_rel", true, "path 'dangling_out_rel' escapes workspace root '" + canon + "'", false},
      {"chain_out", true, "path 'chain_out' escapes workspace root '" + canon + "'", false},
      {"dir_out/new.txt", true, "path 'dir_out/new.txt' escapes workspace root '" + canon + "'", false},
      {"sub/missing/../../x.txt", true, "invalid path", false},
      {" \t ", true, "empty path", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.for_writing ? " (write)" : " (read)"));
    auto r = resolve_agent_path(root, c.path, c.for_writing);
    if (c.ok) {
      // Stops before the dereference below. The refusal text is read just when the assertion
      // fails, which is when an error exists.
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error(), c.want);
    }
  }
}

TEST(AcpClient, AdvertisedModels) {
  // Entries may use modelId or id, and name or displayName. The third entry has no id to select it
  // by and is dropped, so three entries give two models.
  auto models = available_models(J(R"({"models":{"availableModels":[{"modelId":"m1","name":"m1"},)"
                                   R"({"id":"m2","displayName":"Model Two"},{"name":"no id"}]}})"));
  ASSERT_EQ(models.size(), 2u);
  // A name equal to the id adds nothing and is stored as absent. The reply names no current model,
  // so the first one is marked as current.
  EXPECT_EQ(models[0], (AcpAdvertisedModel{"m1", std::nullopt, true}));
  EXPECT_EQ(models[1], (AcpAdvertisedModel{"m2", "Model Two", false}));
  // A current id that matches no entry leaves the model unmarked; the first-entry default applies
  // when no current id is given. The list is also accepted at the top level, without the "models"
  // wrapper.
  auto unmatched = available_models(J(R"({"currentModelId":"zz","availableModels":[{"modelId":"m1"}]})"));
  EXPECT_FALSE(unmatched[0].current);
}

TEST(AcpUpdates, Classification) {
  // Flattens the variant into one string so that the table can cover every outcome. A "-" stands
  // for an absent input or name, which keeps it apart from a JSON null. "nothing" is returned for
  // whatever is none of the four listed types.
  auto text_of = [](std::string_view params) -> std::string {
    AcpUpdate u = map_session_update(J(params));
    if (auto* t = std::get_if<acp_update::Text>(&u)) return "text:" + t->text;
    if (auto* t = std::get_if<acp_update::Thought>(&u)) return "thought:" + t->text;
    if (auto* s = std::get_if<acp_update::ToolStarted>(&u))
      return "start:" + s->id + ":" + s->name + ":" + (s->input ? json::dump(*s->input) : "-");
    if (auto* f = std::get_if<acp_update::ToolFinished>(&u))
      return "finish:" + f->id + ":" + f->name.value_or("-") + ":" + json::dump(tool_result_value(*f));
    return "nothing";
  };
  struct Case {
    const char* params;
    const char* expected;
  };
  // Text pieces are joined, and empty text gives no update. A tool call needs an id, accepted in
  // three spellings and trimmed. Its name comes from the title, or from kind without one, while
  // Qoder's own toolName beats the title. A tool_call that is already completed maps straight to a
  // finish, and an unknown status gives nothing. For a failed call with both rawOutput and
  // content, the raw output is the result.
  const Case cases[] = {
      {R"({"update":{"sessionUpdate":"agent_message_chunk","content":[{"type":"text","text":"a"},{"text":"b"}]}})",
       "text:ab"},
      {R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":""}}})",
       "nothing"},
      {R"({"sessionUpdate":"agent_thought_chunk","content":{"thinking":"hm"}})", "thought:hm"},
      {R"({"update":{"sessionUpdate":"tool_call","title":"Read","rawInput":{"path":"a"}}})", "nothing"},
      {R"({"update":{"sessionUpdate":"tool_call","toolCallId":" t1 ","title":"Read","rawInput":{"path":"a"}}})",
       R"(start:t1:Read:{"path":"a"})"},
      {R"({"update":{"sessionUpdate":"tool_call","toolCallID":"t2","kind":"edit","status":"in_progress"}})",
       "start:t2:edit:-"},
      {R"({"update":{"sessionUpdate":"tool_call","tool_call_id":"t3","status":"weird"}})", "nothing"},
      {R"({"update":{"sessionUpdate":"tool_call","toolCallId":"t4","_meta":{"qoder":{"toolName":"Bash"}},"title":"x",)"
       R"("status":"completed","rawOutput":"ok"}})",
       R"(finish:t4:Bash:"ok")"},
      {R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed"}})",
       "finish:t1:-:null"},
      {R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"failed","rawOutput":{"x":1},)"
       R"("content":"boom"}})",
       R"(finish:t1:-:{"x":1})"},
      {R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"failed","content":[{"text":" boom "}]}})",
       R"(finish:t1:-:[{"text":" boom "}])"},
      {R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"in_progress"}})",
       "nothing"},
      {R"({"update":{"sessionUpdate":"plan","entries":[]}})", "nothing"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(c.params), c.expected) << c.params;
  // Only an error text gives the error object.
  acp_update::ToolFinished f{"t", std::nullopt, "boom", std::nullopt};
  EXPECT_EQ(tool_result_value(f), J(R"({"text":"boom","isError":true})"));
  // Content made of blanks does not count as an error text, so the lookup moves on to
  // rawOutput.text.
  EXPECT_EQ(tool_error_text(J(R"({"content":"  ","rawOutput":{"text":"raw"}})")), "raw");
}

TEST(AcpUpdates, ContextWindow) {
  // The number is added under model_context_window, converted from the string "128000", and the
  // key the agent sent stays as it was.
  EXPECT_EQ(fill_model_context_window(J(R"({"context_window":"128000"})")),
            J(R"({"context_window":"128000","model_context_window":128000})"));
  EXPECT_EQ(fill_model_context_window(J(R"({"contextWindow":5})"))["model_context_window"], 5);
  // The usage must come back unchanged when the size is zero, negative or not a plain number. An
  // existing model_context_window also wins, so 1 is not replaced by 9.
  for (const char* u : {R"({"context_window":0})", R"({"context_window":"12k"})", R"({"context_window":-4})",
                        R"({"model_context_window":1,"context_window":9})"})
    EXPECT_EQ(fill_model_context_window(J(u)), J(u)) << u;
}

TEST(KimiAcp, EffortAsThinkingValue) {
  // Builds a reply with a single "thinking" option whose choices are the listed values, so that
  // each row below needs just the list.
  auto reply = [](std::string_view values) {
    Json options = Json::array();
    for (const Json& v : J(values)) {
      Json o = Json::object();
      o["value"] = v;
      options.push_back(o);
    }
    Json thinking = Json::object();
    thinking["id"] = "thinking";
    thinking["options"] = options;
    Json r = Json::object();
    r["configOptions"] = Json::array({thinking});
    return r;
  };
  struct Case {
    const char* values;
    const char* effort;
    const char* expected;
  };
  // With an on/off switch, "high" means on and "none" means off. On a scale, a missing level moves
  // to the lower neighbour: medium on low/high gives low, and xhigh on low/high/max gives high,
  // not max. With nothing lower, minimal goes up to low. The unknown "turbo" is treated as medium,
  // and a list without known levels gives its first value, "fast".
  const Case cases[] = {
      {R"(["off","on"])", "high", "on"},
      {R"(["off","on"])", "off", "off"},
      {R"(["off","on"])", "none", "off"},
      {R"(["low","medium","high"])", "xhigh", "high"},
      {R"(["low","medium","high"])", "minimal", "low"},
      {R"(["low","medium","high"])", "turbo", "medium"},
      {R"(["low","high"])", "medium", "low"},
      {R"(["low","high","max"])", "xhigh", "high"},
      {R"(["fast","deep"])", "high", "fast"},
      {R"(["medium"])", "medium", "medium"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kimi_acp::effort_config_value(c.effort, reply(c.values)), c.expected)
        << c.values << " " << c.effort;
  // Without a thinking option to match against, the effort is passed on as it is.
  EXPECT_EQ(kimi_acp::effort_config_value("high", J("{}")), "high");
  EXPECT_EQ(kimi_acp::session_mode_for_permission("plan"), "plan");
  EXPECT_EQ(kimi_acp::session_mode_for_permission("bypass"), "yolo");
  // No permission mode at all is handled like bypass.
  EXPECT_EQ(kimi_acp::session_mode_for_permission(std::nullopt), "yolo");
  EngineCommand c;
  EXPECT_EQ(kimi_acp::env_model_sentinel("k2", c), "k2");
  // The key is set after the first check on purpose of order: a given model is returned as it is,
  // while without a model the key in the command's environment yields the placeholder name.
  c.set_env("KIMI_MODEL_API_KEY", "sk");
  EXPECT_EQ(kimi_acp::env_model_sentinel(std::nullopt, c), "__kimi_env_model__");
}

TEST(KimiAcp, FormsAndAnswers) {
  // The message has one line per field. form_fields pairs them in order, so "Pick a colour" goes
  // to colour and "Pick sizes" to sizes.
  const Json params = J(R"({"mode":"form","message":"Pick a colour\nPick sizes",
    "requestedSchema":{"type":"object","required":["colour","sizes"],"properties":{
      "colour":{"type":"string","title":"Colour","oneOf":[{"const":"red","description":"warm"},{"const":"blue"}]},
      "sizes":{"type":"array","items":{"anyOf":[{"const":"S"},{"const":"M"}]}}}}})");
  Json fields = kimi_acp::form_fields(params).value();
  EXPECT_EQ(
      json::dump(fields[0]),
      R"({"key":"colour","question":"Pick a colour","header":"Colour","multiSelect":false,"allowOther":false,)"
      R"("options":[{"label":"red","description":"warm"},{"label":"blue","description":null}]})");
  // Without a title the header falls back to the property key. The array type is what makes the
  // field multi-select.
  EXPECT_EQ(fields[1]["header"], "sizes");
  EXPECT_TRUE(fields[1]["multiSelect"].get<bool>());

  // One line cannot be shared out between two fields, so each question is built from its number
  // and header instead, "Q1 · Colour" and "Q2 · sizes".
  Json one_line = params;
  one_line["message"] = "Just one line";
  Json templated = kimi_acp::form_fields(one_line).value();
  EXPECT_EQ(templated[0]["question"], "Q1 \u00b7 Colour");
  EXPECT_EQ(templated[1]["question"], "Q2 \u00b7 sizes");

  // A required name with no matching property fails the whole form, since the user could not be
  // asked for it.
  Json missing = params;
  missing["requestedSchema"]["required"].push_back("absent");
  EXPECT_EQ(kimi_acp::form_fields(missing).error(), "Missing Kimi field");
  Json url = params;
  url["mode"] = "url";
  EXPECT_EQ(kimi_acp::form_fields(url).error(), "Unsupported Kimi elicitation mode");

  // answer_question works from this context alone: rpcId addresses the reply, and fields, as made
  // by form_fields, translate question texts back into keys and list the permitted labels.
  Json context = Json::object();
  context["rpcId"] = 12;
  context["fields"] = fields;
  EXPECT_EQ(kimi_acp::answer_question(context, std::nullopt).value()["result"], J(R"({"action":"cancel"})"));
  struct Case {
    const char* answers;
    const char* error;
  };
  // Answers are keyed by question text, so the second row, keyed by colour and sizes, counts as
  // unanswered. A multi-select field needs a non-empty array of declared labels; a bare "S" is
  // refused even though the label exists.
  const Case errors[] = {
      {R"([])", "Kimi answers must be an object"},
      {R"({"colour":"red","sizes":["S"]})", "Answer every Kimi question before submitting"},
      {R"({"Pick a colour":"red","Pick sizes":[]})",
       "Kimi only accepts the declared choices for this question"},
      {R"({"Pick a colour":"green","Pick sizes":["S"]})",
       "Kimi only accepts the declared choices for this question"},
      {R"({"Pick a colour":"red","Pick sizes":"S"})",
       "Kimi only accepts the declared choices for this question"},
  };
  for (const Case& c : errors)
    EXPECT_EQ(kimi_acp::answer_question(context, J(c.answers)).error(), c.error) << c.answers;
  Json reply =
      kimi_acp::answer_question(context, J(R"({"Pick a colour":"red","Pick sizes":["S","M"]})")).value();
  EXPECT_EQ(
      json::dump(reply),
      R"({"jsonrpc":"2.0","id":12,"result":{"action":"accept","content":{"colour":"red","sizes":["S","M"]}}})");
  // The request id is checked even for a cancel, because a reply without one could not be matched
  // to the agent's request.
  EXPECT_EQ(kimi_acp::answer_question(J(R"({"fields":[]})"), std::nullopt).error(),
            "Missing Kimi request id");
}

TEST(GrokAcp, QuestionsAnswersAndUsage) {
  // The number passed in goes straight into the header, so 2 gives "Q2". A multiSelect that is not
  // a boolean counts as false, and absent options become an empty array.
  EXPECT_EQ(json::dump(grok_acp::parse_question(J(R"({"question":"Q?","multiSelect":"yes"})"), 2)),
            R"({"question":"Q?","header":"Q2","multiSelect":false,"options":[]})");
  Json context = J(R"({"rpcId":"r-1"})");
  EXPECT_EQ(grok_acp::answer_question(J("{}"), J("{}")).error(),
            "grok question answer context is missing the request id");
  EXPECT_EQ(grok_acp::answer_question(context, std::nullopt).value()["result"],
            J(R"({"outcome":"cancelled"})"));
  EXPECT_EQ(grok_acp::answer_question(context, J("[]")).error(),
            "grok question answers must be an object keyed by the question text");
  // Values are checked one by one: "a" passes with a string, and the error names the question
  // whose value has the wrong type.
  EXPECT_EQ(grok_acp::answer_question(context, J(R"({"a":"x","Which?":3})")).error(),
            "grok answer for question `Which?` must be a label or an array of labels");
  // The context holds no option list, so labels are passed through as given; just their shape is
  // checked, unlike in the Kimi and MiniMax answers.
  EXPECT_EQ(grok_acp::answer_question(context, J(R"({"Which?":["a","b"]})")).value()["result"],
            J(R"({"outcome":"accepted","answers":{"Which?":["a","b"]}})"));

  // An input count alone is too little to report usage. With both counts the total is derived as
  // 10 + 5 = 15, and the 2 cached tokens are listed but not added.
  EXPECT_FALSE(grok_acp::usage_from_update(J(R"({"_meta":{"inputTokens":10}})")));
  EXPECT_EQ(json::dump(*grok_acp::usage_from_update(
                J(R"({"_meta":{"inputTokens":10,"outputTokens":5,"cachedReadTokens":2}})"))),
            R"({"totalTokens":15,"inputTokens":10,"outputTokens":5,"cacheRead":2})");
  EXPECT_EQ(json::dump(*minimax_acp::prompt_result_usage(J(R"({"_meta":{"totalTokens":7}})"))),
            R"({"totalTokens":7})");
  EXPECT_EQ(
      minimax_acp::usage_update_tokens(J(R"({"update":{"sessionUpdate":"usage_update","used":3,"size":9}})")),
      J(R"({"input_tokens":3,"model_context_window":9})"));
  // One negative count discards the whole update, including the valid size.
  EXPECT_FALSE(minimax_acp::usage_update_tokens(
      J(R"({"update":{"sessionUpdate":"usage_update","used":-3,"size":9}})")));
}

TEST(MinimaxAcp, PermissionAnswers) {
  // The map leads from the label shown to the user to the option id the agent expects, so choosing
  // "Allow" sends back "allow-1".
  Json context = J(R"({"rpcId":4,"options":{"Allow":"allow-1","reject_once":"r"}})");
  struct Case {
    const char* answers;
    const char* error;
  };
  // Labels match exactly, so "allow" does not find "Allow". A permission takes a single string,
  // and an array is refused even with one valid label in it.
  const Case errors[] = {
      {R"([])", "MiniMax answers must be an object keyed by the question text"},
      {R"({"q":["Allow"]})", "MiniMax answer must carry the chosen option label"},
      {R"({"q":"allow"})", "MiniMax only accepts the declared options for this ask (unknown `allow`)"},
  };
  for (const Case& c : errors)
    EXPECT_EQ(minimax_acp::answer_question(context, J(c.answers)).error(), c.error);
  // The question text used as the key is not checked; the chosen label alone decides.
  EXPECT_EQ(json::dump(minimax_acp::answer_question(context, J(R"({"anything":"Allow"})")).value()),
            R"({"jsonrpc":"2.0","id":4,"result":{"outcome":{"outcome":"selected","optionId":"allow-1"}}})");
  EXPECT_EQ(minimax_acp::answer_question(J(R"({"options":{}})"), std::nullopt).error(),
            "MiniMax permission context is missing the request id");
  EXPECT_EQ(minimax_acp::answer_question(J(R"({"rpcId":1})"), J(R"({"q":"x"})")).error(),
            "MiniMax permission context is missing its option map");
}

TEST(MinimaxAcp, ModesModelsAndErrorTexts) {
  EXPECT_EQ(minimax_acp::permission_mode_value("manual"), "default");
  // An unknown mode falls back to "auto" and not to "default".
  EXPECT_EQ(minimax_acp::permission_mode_value("weird"), "auto");
  EXPECT_EQ(minimax_acp::select_mode("plan", J(R"({"availableModes":["default","Plan Mode"]})")),
            "Plan Mode");
  // The match is made on the name "Planning", but the id is returned, since that is what the agent
  // takes. Plain string entries, as above, are returned whole.
  EXPECT_EQ(
      minimax_acp::select_mode("plan", J(R"({"modes":{"availableModes":[{"id":"m2","name":"Planning"}]}})")),
      "m2");
  // With no matching mode the result is empty, and no other mode is put in its place.
  EXPECT_FALSE(minimax_acp::select_mode("plan", J(R"({"availableModes":["default"]})")));

  // Segments are trimmed, and the second and third become provider/model. The last counts as a
  // variant just when the one before it is "v", so the "x" below gives an empty variant.
  EXPECT_EQ(minimax_acp::parse_model_key("m: mm : abab :v: thinking "),
            (std::pair<std::string, std::string>{"mm/abab", "thinking"}));
  EXPECT_EQ(minimax_acp::parse_model_key("m:mm:abab:x:thinking")->second, "");
  for (const char* bad : {"m: :abab", "m:mm", "x:mm:abab"})
    EXPECT_FALSE(minimax_acp::parse_model_key(bad)) << bad;
  // The second "model" option repeats the id. Lookup and listing below both stop at the first one,
  // which is why "x/y" is not found.
  const Json reply = J(R"({"configOptions":[{"id":"model","currentValue":"m:mm:b",
    "options":[{"value":"m:mm:a","name":"A · fast"},{"value":"m:mm:a:v:thinking"},{"value":"m:mm:b","name":"B"}]},
    {"id":"model","options":[{"value":"m:x:y"}]}]})");
  // Case is ignored and the part from "#" is dropped, so "MM/A#1m" matches mm/a. Without an effort
  // the thinking variant is chosen although the plain entry is listed first; "off" selects the
  // plain one.
  EXPECT_EQ(minimax_acp::model_option_value(reply, "MM/A#1m", std::nullopt), "m:mm:a:v:thinking");
  EXPECT_EQ(minimax_acp::model_option_value(reply, "mm/a", "high"), "m:mm:a:v:thinking");
  EXPECT_EQ(minimax_acp::model_option_value(reply, "mm/a", "off"), "m:mm:a");
  EXPECT_FALSE(minimax_acp::model_option_value(reply, "x/y", std::nullopt));
  auto models = minimax_acp::config_options_models(reply);
  // Three values give two models, because m:mm:a and its thinking variant share mm/a. The current
  // model moves to the front, and "A · fast" is shortened to "A".
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0], (minimax_acp::MinimaxProbeModel{"mm/b", "B", true}));
  EXPECT_EQ(models[1], (minimax_acp::MinimaxProbeModel{"mm/a", "A", false}));

  // An error reply keeps its parts; the wire's text is put together only at the edge.
  const acp::RpcFailure reply_error(acp::RpcError{-32601, "session/set_mode", "Method not found"});
  EXPECT_EQ(acp::rpc_failure_text(reply_error), "rpc:-32601:session/set_mode: Method not found");
  EXPECT_EQ(minimax_acp::rpc_error_code(reply_error), -32601);
  // An actual error reply speaks for itself, so the stderr text is not used here.
  EXPECT_EQ(minimax_acp::rpc_error_message(reply_error, "stderr"), "session/set_mode: Method not found");
  // When the error belongs to the request asked about, its bare message is returned. For another
  // request, as in the next check, the full text keeps the failing method visible.
  EXPECT_EQ(minimax_acp::rpc_error_of_request(reply_error, "session/set_mode"),
            (acp::AcpRpcError{"Method not found", -32601}));
  EXPECT_EQ(minimax_acp::rpc_error_of_request(reply_error, "session/new").message,
            "rpc:-32601:session/set_mode: Method not found");
  // A blank message would tell the user nothing, so the full text is used. It still ends in the
  // two blanks after the ": ".
  const acp::RpcFailure blank_message(acp::RpcError{-32000, "session/set_mode", "  "});
  EXPECT_EQ(minimax_acp::rpc_error_of_request(blank_message, "session/set_mode"),
            (acp::AcpRpcError{"rpc:-32000:session/set_mode:   ", -32000}));
  // A closed stdout says nothing about the cause, so the trimmed stderr takes its place. The last
  // check of this kind below shows that keys in stderr are masked.
  EXPECT_EQ(minimax_acp::rpc_error_message("session/prompt ended: ACP stdout closed", "  crashed\n"),
            "crashed");
  EXPECT_EQ(minimax_acp::rpc_error_message("plain", ""), "plain");
  EXPECT_EQ(
      minimax_acp::rpc_error_message("session/new ended: ACP stdout closed", "key sk-abc123def456 refused\n"),
      "key *** refused");
  // A text of ours that looks like the wire's form is still only a text.
  EXPECT_FALSE(minimax_acp::rpc_error_code("rpc:-32601:x: y"));
  // A plain text carries no code, so the result gets -32603, the same default as an error reply
  // without a code.
  EXPECT_EQ(
      minimax_acp::rpc_error_of_request("session/set_config_option timed out", "session/set_config_option"),
      (acp::AcpRpcError{"session/set_config_option timed out", -32603}));
}

TEST(QoderAcp, FailureTexts) {
  using acp::RpcError;
  // Error lines already collected from the agent outrank the reply. They are joined by line feeds
  // with their leading blanks kept.
  EXPECT_EQ(failure_text(RpcError{1, "session/prompt", "x"}, {"[Error] a", "  [Error] b"}, ""),
            "[Error] a\n  [Error] b");
  // Without such lines the failure's own text comes next, and the tail is ignored as long as that
  // text is not blank.
  EXPECT_EQ(failure_text(RpcError{-32000, "session/prompt", "quota"}, {}, "tail"), "session/prompt: quota");
  EXPECT_EQ(failure_text("session/prompt timed out", {}, "tail"), "session/prompt timed out");
  // A blank failure text falls through to the trimmed tail, and the Bearer check below shows that
  // credentials in the tail are masked. With all three sources empty the result is empty, so a
  // caller must be ready for that.
  EXPECT_EQ(failure_text(" ", {}, " tail \n"), "tail");
  EXPECT_EQ(failure_text("", {}, ""), "");
  EXPECT_EQ(failure_text("", {}, "sent Bearer abc.def.ghi\n"), "sent ***");
  EXPECT_EQ(setup_failure_text("model", "m1", "boom"), "Qoder model `m1` setup failed: boom");
}

}  // namespace
}  // namespace quilm::engine
