// The memory MCP server as agents meet it: quilm-next --memory-mcp on pipes, raw JSON-RPC lines,
// a real app.db under a temporary home.
#include "memory/mcp_server.h"

#include <gtest/gtest.h>

#include "bots/store.h"
#include "child.h"
#include "memory/pending.h"
#include "memory/store.h"
#include "support.h"

namespace quilm::memory {
namespace {

using testing::base_env;
using testing::Child;
using testing::Home;
using testing::program_path;

// Starts the built program as a server and talks to it line by line, comparing its answers with
// literal JSON. A test makes a Home first and then a Server under it, so bot settings and rows
// written through the Home are what the child process works on. The usual order is open(), then
// request() or memory(), where one message is written and one line is read back, then finish() for
// the exit code. Store and queue checks use the Home's own database handle. The final test needs
// no process: it looks at the launch entries themselves.
constexpr const char* kInit =
    R"j({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})j";
// A notification carries no id and gets no reply, so open() must not read a line after sending it.
// A read there would wait for an answer that JSON-RPC does not provide.
constexpr const char* kInitialized = R"j({"jsonrpc":"2.0","method":"notifications/initialized"})j";

// Keeps the exchange strictly one request, one reply. The next line read is taken as the answer
// and its id is not compared, so a test that sends something by hand through child must also read
// its reply, or later answers shift by one.
struct Server {
  Child child;
  // Starts at 1 because kInit already uses id 0 in the same session.
  int next_id = 1;
  Server(const Home& h, std::vector<std::string> args, std::map<std::string, std::string> env = {})
      : child(with_program(std::move(args)), base_env(h.dir.path(), env)) {}
  // The program path has to be the first element, as in an argv. The list is taken by value, so
  // the insertion leaves the caller's copy alone; the case tables below pass theirs from const
  // rows.
  static std::vector<std::string> with_program(std::vector<std::string> args) {
    args.insert(args.begin(), program_path());
    return args;
  }
  // Waits for the initialize reply before sending the initialized notification, the order MCP asks
  // for. When no line comes the result is a null Json, so the caller's comparisons fail instead of
  // parsing nothing.
  Json open() {
    child.send(kInit);
    auto line = child.read_line();
    child.send(kInitialized);
    return line ? Json::parse(*line) : Json();
  }
  // The id is taken before it is raised: the first request after open() is 1, the next 2. A child
  // that ends without answering gives a null Json here too.
  Json request(const std::string& method, const Json& params) {
    Json msg = {{"jsonrpc", "2.0"}, {"id", next_id++}, {"method", method}, {"params", params}};
    child.send(msg.dump());
    auto line = child.read_line();
    return line ? Json::parse(*line) : Json();
  }
  // The ToolResult text of a memory call, with isError beside it.
  std::pair<std::string, bool> memory(const Json& args) {
    Json r = request("tools/call", {{"name", "memory"}, {"arguments", args}});
    // A protocol error has no "result". The whole reply then stands in for the text with the error
    // flag set, so a failed comparison prints what the server really sent.
    if (!r.contains("result")) return {r.dump(), true};
    return {r["result"]["content"][0]["text"].get<std::string>(), r["result"]["isError"].get<bool>()};
  }
};

TEST(MemoryServer, HandshakeListingAndRefusedMethods) {
  Home h;
  Server s(h, {"--memory-mcp", "--bot-id", "b1"});
  Json init = s.open();
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(init["result"]["serverInfo"], Json::parse(R"j({"name":"quilm-memory","version":"1.3.23"})j"));
  // Equality on the whole object: besides tools, no other capability may be announced, which
  // agrees with the prompts, resources and logging methods being refused below.
  EXPECT_EQ(init["result"]["capabilities"], Json::parse(R"j({"tools":{}})j"));
  Json tools = s.request("tools/list", Json::object());
  // An ASSERT, since the next line takes element 0 and would otherwise index an empty list.
  ASSERT_EQ(tools["result"]["tools"].size(), 1u);
  const Json& tool = tools["result"]["tools"][0];
  EXPECT_EQ(tool["name"], "memory");
  EXPECT_EQ(tool["inputSchema"]["required"], Json::parse(R"j(["action","target"])j"));
  // Null is an allowed value for content, not a type error. The tool call table relies on this: an
  // add with null content comes back as a tool result saying that add requires content.
  EXPECT_EQ(tool["inputSchema"]["properties"]["content"]["type"], Json::parse(R"j(["string","null"])j"));
  // Every method gets well-formed parameters of its own, so the refusal can only be about the
  // method. The code -32601 is JSON-RPC's "method not found", and the message is the bare method
  // name.
  for (const char* m : {"prompts/get", "resources/read", "logging/setLevel"}) {
    Json params = Json::object();
    if (std::string_view(m) == "prompts/get") params = {{"name", "x"}};
    if (std::string_view(m) == "resources/read") params = {{"uri", "x:y"}};
    if (std::string_view(m) == "logging/setLevel") params = {{"level", "info"}};
    Json r = s.request(m, params);
    EXPECT_EQ(r["error"]["code"], -32601) << m;
    EXPECT_EQ(r["error"]["message"], m);
  }
  // An unknown tool is a fault in the parameters of a known method, hence -32602 (invalid params)
  // and not -32601.
  Json other = s.request("tools/call", {{"name", "memories"}, {"arguments", Json::object()}});
  EXPECT_EQ(other["error"]["code"], -32602);
  EXPECT_EQ(other["error"]["message"], "tool not found");
  EXPECT_EQ(s.child.finish(), 0);
}

TEST(MemoryServer, ToolCallsAnswerToolResults) {
  Home h;
  h.bot("b1", 30);
  // The blanks around the id must be trimmed before the bot is looked up. The limit of 30 in the
  // expected answers shows that the settings of b1 were found.
  Server s(h, {"--memory-mcp", "--bot-id", "  b1 "});
  s.open();
  // The rows share one server and one database, so their order matters. Memory use goes 0, 21,
  // then a refused add: 21 + 20 characters + 1 between the entries = 42, over the limit of 30. The
  // replace brings it to 9 and the last remove to 0. A refusal leaves the figure as it was. An
  // unknown target reports the bot's usage (9/30), an unknown action that of the given target
  // (3/1375).
  struct {
    Json args;
    const char* text;
    bool is_error;
  } cases[] = {
      {{{"action", "add"}, {"target", "user"}, {"content", "abc"}, {"reason", "ignored"}},
       R"j({"success":true,"usage":"3/1375"})j",
       false},
      {{{"action", "add"}, {"target", "memory"}, {"content", "uses tabs, not spaces"}},
       R"j({"success":true,"usage":"21/30"})j",
       false},
      {{{"action", "add"}, {"target", "memory"}, {"content", "prefers ninja builds"}},
       R"j({"success":false,"usage":"21/30","error":"memory is full: 42/30 chars; merge or remove entries first","current_entries":["uses tabs, not spaces"]})j",
       true},
      {{{"action", "replace"}, {"target", "memory"}, {"old_text", "tabs"}, {"content", "uses tabs"}},
       R"j({"success":true,"usage":"9/30"})j",
       false},
      {{{"action", "replace"}, {"target", "memory"}},
       R"j({"success":false,"usage":"9/30","error":"replace requires old_text"})j",
       true},
      {{{"action", "add"}, {"target", "memory"}, {"content", nullptr}},
       R"j({"success":false,"usage":"9/30","error":"add requires content"})j",
       true},
      {{{"action", "add"}, {"target", "User"}, {"content", "x"}},
       R"j({"success":false,"usage":"9/30","error":"unknown memory target: User"})j",
       true},
      {{{"action", "Add"}, {"target", "user"}, {"content", "x"}},
       R"j({"success":false,"usage":"3/1375","error":"unknown action \"Add\" (expected add|replace|remove)"})j",
       true},
      {{{"action", "remove"}, {"target", "memory"}, {"old_text", "nothing"}},
       R"j({"success":false,"usage":"9/30","error":"no entry contains \"nothing\""})j",
       true},
      {{{"action", "add"}, {"target", "user"}, {"content", "token sk-abcdefghijklmnopqrstuvwxyz"}},
       R"j({"success":false,"usage":"3/1375","error":"secret: OpenAI-style API key"})j",
       true},
      {{{"action", "remove"}, {"target", "memory"}, {"old_text", "tabs"}},
       R"j({"success":true,"usage":"0/30"})j",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto [text, is_error] = s.memory(c.args);
    // Compared as text and not as parsed JSON, so the order of keys and the absence of optional
    // ones such as "error" are tested too.
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(is_error, c.is_error);
  }
  // Arguments the record cannot read are a protocol error, not a tool result.
  Json missing = s.request("tools/call", {{"name", "memory"}, {"arguments", {{"target", "user"}}}});
  EXPECT_EQ(missing["error"]["code"], -32602);
  // Just the beginning is fixed here. The next call, with no arguments at all, pins a full message
  // and shows that missing arguments fail on the first required field.
  EXPECT_TRUE(
      missing["error"]["message"].get<std::string>().starts_with("failed to deserialize parameters: "));
  Json no_args = s.request("tools/call", {{"name", "memory"}});
  EXPECT_EQ(no_args["error"]["message"], "failed to deserialize parameters: missing field `action`");
  Json wrong_type =
      s.request("tools/call",
                {{"name", "memory"}, {"arguments", {{"action", "add"}, {"target", "user"}, {"content", 5}}}});
  EXPECT_EQ(wrong_type["error"]["code"], -32602);
  EXPECT_EQ(s.child.finish(), 0);
  // Read after the child has ended, through the Home's handle. The entry is the "abc" of the first
  // row, since the later user writes were refused, and writes through the tool carry the source
  // "agent".
  EXPECT_EQ(store::list_entries(*h.db, MemoryTarget::User, std::nullopt).value().at(0).source, "agent");
}

// Which bot a server serves, and whether its writes wait for approval, as seen from outside. A bot
// without any folder ("ghost") writes at once, while one whose settings exist but do not parse
// ("damaged") is queued: a missing file and an unreadable one are different cases.
TEST(MemoryServer, BotResolutionApprovalAndTheUnboundServer) {
  Home h;
  h.bot("strict", 100, true);
  std::filesystem::create_directories(h.bot_dir("damaged"));
  // The text stops in the middle of a key, so it is no valid JSON. The enabled flag before the cut
  // must not be picked up as if the settings had loaded.
  quilm::testing::write(h.bot_dir("damaged") / "bot.json", R"j({"memory":{"enabled":true,"writeApp)j");
  struct {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* text;
    bool warned;
  } cases[] = {
      // A blank --bot-id falls back to the variable; the command line wins over it.
      {{"--memory-mcp", "--bot-id", "  "},
       {{"QUILM_MEMORY_BOT", "strict"}},
       R"j({"success":true,"usage":"0/1375","pending":true})j",
       false},
      {{"--memory-mcp", "--bot-id", "ghost"},
       {{"QUILM_MEMORY_BOT", "strict"}},
       R"j({"success":true,"usage":"3/1375"})j",
       false},
      // A bot whose settings cannot be read right now does not get its writes through unreviewed.
      {{"--memory-mcp", "--bot-id", "damaged"},
       {},
       R"j({"success":true,"usage":"0/1375","pending":true})j",
       false},
      {{"--memory-mcp"},
       {{"QUILM_MEMORY_BOT", "   "}},
       R"j({"success":false,"usage":"unknown (memory target requires a bot id)","error":"this session is not bound to a bot; the memory tool is unavailable"})j",
       true},
      {{"--memory-mcp", "--bot-id"},
       {},
       R"j({"success":false,"usage":"unknown (memory target requires a bot id)","error":"this session is not bound to a bot; the memory tool is unavailable"})j",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    (void)store::clear_scope(*h.db, MemoryTarget::User, std::nullopt);
    // A new process per row, because arguments and environment are fixed at launch. The profile is
    // cleared before it, so an applied "abc" gives 3/1375 and a queued one, which does not count
    // as used, gives 0/1375.
    Server s(h, c.args, c.env);
    s.open();
    auto [text, is_error] = s.memory({{"action", "add"}, {"target", "user"}, {"content", "abc"}});
    EXPECT_EQ(text, c.text);
    // An unbound server is no failed server: it answers calls with a refusal and still ends with
    // 0.
    EXPECT_EQ(s.child.finish(), 0);
    // Looked at after finish(), when the child can write no more. The test works both ways: a
    // bound server must not print the warning.
    EXPECT_EQ(s.child.stderr_text().find(
                  "[memory] no bot bound (--bot-id / QUILM_MEMORY_BOT); target=memory will be refused") !=
                  std::string::npos,
              c.warned)
        << s.child.stderr_text();
  }
  // The two queued profile writes were the same write: staged once.
  EXPECT_EQ(pending::list_pending(*h.db, "strict").value().size(), 1u);
}

TEST(MemoryServer, ABotSwitchedToApprovalByTheStoreGetsItsWritesQueued) {
  Home h;
  auto made = bots::create_bot(bots::BotCreate{.name = "Careful"});
  ASSERT_TRUE(made) << made.error();
  // Launches a fresh server for each write, so the second one starts after the settings have
  // changed. Whether a running server notices such a change is not tested here.
  auto write_once = [&](const std::string& content) {
    Server s(h, {"--memory-mcp", "--bot-id", made->id});
    s.open();
    auto [text, is_error] = s.memory({{"action", "add"}, {"target", "memory"}, {"content", content}});
    EXPECT_EQ(s.child.finish(), 0);
    return text;
  };
  // Indexing a parsed object with an absent key yields null, so comparing with nullptr means that
  // the answer has no "pending" at all.
  EXPECT_EQ(Json::parse(write_once("first"))["pending"], nullptr) << "a new bot writes at once";
  bots::BotMemoryConfig strict;
  strict.writeApproval = true;
  auto switched = bots::update_bot(made->id, bots::BotPatch{.memory = strict});
  // Two conditions: the update raised no error, and the value it returned is true as well.
  ASSERT_TRUE(switched && *switched);
  EXPECT_EQ(Json::parse(write_once("second"))["pending"], true);
  EXPECT_EQ(pending::list_pending(*h.db, made->id).value().size(), 1u);
  // One entry and one queued row: "first" was stored, and "second" exists in the queue but not
  // among the entries.
  EXPECT_EQ(store::list_entries(*h.db, MemoryTarget::Memory, made->id).value().size(), 1u);
}

TEST(MemoryServer, AWrongOpeningAndAnEarlyEnd) {
  Home h;
  {
    Server s(h, {"--memory-mcp", "--bot-id", "b1"});
    s.child.send(R"j({"jsonrpc":"2.0","id":"p","method":"ping"})j");  // ping before initialize is answered
    EXPECT_EQ(Json::parse(s.child.read_line().value()),
              Json::parse(R"j({"jsonrpc":"2.0","id":"p","result":{}})j"));
    // Input that ends before initialize counts as a failed start: exit code 1 and a reason on
    // stderr. The second block ends its input after a completed handshake and gets 0.
    s.child.close_stdin();
    EXPECT_EQ(s.child.finish(), 1);
    EXPECT_NE(s.child.stderr_text().find("[memory] MCP server exited: MCP initialize: "), std::string::npos)
        << s.child.stderr_text();
  }
  {
    Server s(h, {"--memory-mcp", "--bot-id", "b1"});
    EXPECT_EQ(s.open()["result"]["protocolVersion"], "2025-06-18");
    // A call whose arguments are no object is not a tools/call at all.
    s.child.send(
        R"j({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"memory","arguments":5}})j");
    Json r = Json::parse(s.child.read_line().value());
    // The code -32600 (invalid request) sets this apart from the -32602 given for an arguments
    // object with wrong fields. The server survives it, as the exit code 0 shows.
    EXPECT_EQ(r["error"]["code"], -32600);
    EXPECT_EQ(s.child.finish(), 0);
  }
}

TEST(MemoryServer, LaunchEntries) {
  // An id with a blank in it must stay one argument. The entry is an argument list, not a shell
  // line, so nothing is quoted or split.
  auto bound = mcp::bot_memory_server_spec("b 1");
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->name, "quilm-memory");
  EXPECT_EQ(bound->args, (std::vector<std::string>{"--memory-mcp", "--bot-id", "b 1"}));
  // The bot travels on the command line, which wins over QUILM_MEMORY_BOT, so a variable inherited
  // from the agent cannot change the binding.
  EXPECT_TRUE(bound->env.empty());
  // The agent starts the command from a working folder of its own, where a relative path would
  // point elsewhere.
  EXPECT_TRUE(std::filesystem::path(bound->command).is_absolute());
  EXPECT_EQ(mcp::unbound_memory_server_spec()->args, (std::vector<std::string>{"--memory-mcp"}));
}

}  // namespace
}  // namespace quilm::memory
