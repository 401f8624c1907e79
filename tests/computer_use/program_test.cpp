// The real program on raw lines: what the SDK never sends (byte-order marks, CR LF, empty lines,
// messages before the handshake, the metadata-only opening), exit codes and the one stderr line,
// and the session reports to the overlay server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support.h"

namespace quilm::computer_use {
namespace {

using namespace testing;

// Every member of `want` is in `got` with the same value (objects compared member-wise).
bool contains(const Json& got, const Json& want) {
  // Only objects are matched loosely. An array or scalar in `want` must equal its counterpart
  // exactly, while an empty object accepts any object: `"result":{}` matches a whole tool listing
  // as well as an empty ping answer.
  if (want.is_object()) {
    if (!got.is_object()) return false;
    for (auto& [k, v] : want.items()) {
      // The key test has to come first: `got` is const, and nlohmann's const operator[] requires
      // the key to exist.
      if (!got.contains(k) || !contains(got[k], v)) return false;
    }
    return true;
  }
  return got == want;
}

struct Outcome {
  std::vector<std::string> lines;
  int code = 0;
  std::string err;
};

// Feeds the whole input at once and collects what is left after the program has ended. Callers put
// the line endings into `input` themselves, which lets a case send CR LF, blank lines or a last
// line with no ending.
Outcome run_program(std::string_view input, const std::map<std::string, std::string>& env = base_env()) {
  Child c({program_path()}, env);
  c.write(input);
  Outcome r;
  r.code = c.finish();
  r.lines = c.stdout_lines();
  r.err = c.stderr_text();
  return r;
}

// A plain pointer, so each use wraps it in std::string before `+`; two C strings cannot be added.
const char* kExitPrefix = "[computer-use] MCP server exited: ";

// A session that opened ends with code 0 and a silent stderr, even when its tool calls failed; an
// opening that failed ends with code 1 and one prefixed line. In the malformed case four lines
// follow the handshake but two answers are due: "not json" and the id 4 line, which lacks
// "jsonrpc" and has a non-MCP method, are dropped without a reply.
TEST(ProgramTest, RawLineSessions) {
  const std::string init = initialize_line(1);
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    const char* name;
    std::string input;
    std::vector<const char*> want;  // each output line contains this JSON
    int code;
    std::string err;
  } cases[] = {
      {"input closed at once",
       "",
       {},
       1,
       std::string(kExitPrefix) + "MCP initialize: connection closed: initialize request\n"},
      {"ping before initialize, CR LF, BOM and empty lines",
       "\n\r\n" + std::string(R"({"jsonrpc":"2.0","id":0,"method":"ping"})") + "\r\n" + bom + init +
           "\r\n\n" + call_line(2, "wait", R"({"ms": 0})") + "\n",
       {R"({"jsonrpc":"2.0","id":0,"result":{}})", R"({"id":1,"result":{"protocolVersion":"2025-06-18"}})",
        R"({"id":2,"result":{"isError":false}})"},
       0,
       ""},
      {"notification before initialize",
       std::string(R"({"jsonrpc":"2.0","method":"notifications/initialized"})") + "\n" + init + "\n",
       {},
       1,
       std::string(kExitPrefix) +
           R"(MCP initialize: expect initialized request, but received: {"jsonrpc":"2.0","method":"notifications/initialized"})" +
           "\n"},
      {"tools/list before initialize",
       std::string(R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})") + "\n" + init + "\n",
       {R"({"id":7,"error":{"code":-32602,"message":"request _meta is missing or has malformed required fields: io.modelcontextprotocol/protocolVersion, io.modelcontextprotocol/clientCapabilities"}})"},
       1,
       std::string(kExitPrefix) +
           R"(MCP initialize: expect initialized request, but received: {"jsonrpc":"2.0","id":7,"method":"tools/list"})" +
           "\n"},
      {"metadata opening",
       R"({"jsonrpc":"2.0","id":"m","method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})"
       "\n",
       {R"({"id":"m","result":{}})"},
       0,
       ""},
      {"malformed lines after the handshake",
       init + "\nnot json\n" + R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{}})" + "\n" +
           R"({"id":4,"method":"vendor/thing"})" + "\n" +
           R"({"jsonrpc":"2.0","id":5,"method":"vendor/thing"})" + "\n",
       {R"({"id":1})", R"({"id":3,"error":{"code":-32600,"message":"Invalid request"}})",
        R"({"id":5,"error":{"code":-32601,"message":"vendor/thing"}})"},
       0,
       ""},
      {"last line without its line feed",
       init + "\n" + R"({"jsonrpc":"2.0","id":2,"method":"ping"})",
       {R"({"id":1})", R"({"id":2,"result":{}})"},
       0,
       ""},
      {"no display",
       init + "\n" + call_line(2, "left_click") + "\n" + call_line(3, "screenshot") + "\n" +
           call_line(4, "list_displays") + "\n" + call_line(5, "type_text", R"({"text":"x"})") + "\n",
       {R"({"id":1})",
        R"({"id":2,"error":{"code":-32603,"message":"init input driver: DISPLAY is not set"}})",
        R"({"id":3,"error":{"code":-32603,"message":"list monitors: DISPLAY is not set"}})",
        R"({"id":4,"error":{"code":-32603,"message":"list monitors: DISPLAY is not set"}})",
        R"({"id":5,"error":{"code":-32603,"message":"init input driver: DISPLAY is not set"}})"},
       0,
       ""},
  };
  for (const Case& c : cases) {
    Outcome r = run_program(c.input);
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    // Fatal on purpose: the loop below indexes r.lines by the size of c.want, so the two sizes
    // must agree first.
    ASSERT_EQ(r.lines.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) {
      // Parsing without exceptions turns a broken output line into a discarded value, which is no
      // object and so fails contains() with the case name instead of throwing out of the test.
      Json got = Json::parse(r.lines[i], nullptr, false);
      EXPECT_TRUE(contains(got, Json::parse(c.want[i]))) << c.name << ": " << r.lines[i];
    }
  }
}

// DISPLAY is set here but leads nowhere, unlike the "no display" case above. The handshake is
// still answered, because the display matters only once a tool needs it, and the failed call does
// not change the exit code.
TEST(ProgramTest, UnreachableDisplayIsAnInitError) {
  Outcome r = run_program(initialize_line(1) + "\n" + call_line(2, "press_key", R"({"key":"enter"})") + "\n",
                          base_env({{"DISPLAY", ":65000"}}));
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(Json::parse(r.lines[1])["error"]["message"],
            "init input driver: cannot open X display \":65000\"");
  EXPECT_EQ(r.code, 0);
}

// With both variables set, a normal session makes two reports: active when it opens and inactive
// when it ends. The first is checked in full, the second by its body.
TEST(ProgramTest, ReportsTheSessionToTheOverlay) {
  OverlayServer overlay;
  Outcome r =
      run_program(initialize_line(1) + "\n",
                  base_env({{"QUILM_CU_CONTROL", overlay.base_url()}, {"QUILM_CU_TOKEN", "tok-123"}}));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  // Taken after run_program returned, when the program has exited and the closing report has been
  // made.
  auto hits = overlay.hits();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].method, "POST");
  EXPECT_EQ(hits[0].path, "/session");
  EXPECT_EQ(hits[0].authorization, "Bearer tok-123");
  EXPECT_EQ(hits[0].content_type, "application/json");
  // Compared as text, not as parsed JSON, so added spaces in the body would fail here.
  EXPECT_EQ(hits[0].body, R"({"active":true})");
  EXPECT_EQ(hits[1].body, R"({"active":false})");
}

// One server collects the hits of all the runs, so the order matters: the runs that must stay
// silent come first, and the two hits counted at the end belong to the last run alone.
TEST(ProgramTest, OverlayNeedsBothVariablesAndTakesTheUrlAsGiven) {
  OverlayServer overlay;
  run_program(initialize_line(1) + "\n", base_env({{"QUILM_CU_CONTROL", overlay.base_url()}}));
  run_program(initialize_line(1) + "\n", base_env({{"QUILM_CU_TOKEN", "t"}}));
  EXPECT_TRUE(overlay.hits().empty());
  // A failed opening reports nothing.
  run_program("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n",
              base_env({{"QUILM_CU_CONTROL", overlay.base_url()}, {"QUILM_CU_TOKEN", "t"}}));
  // The session never opened, so there is neither an active nor an inactive report.
  EXPECT_TRUE(overlay.hits().empty());

  // The path is appended to the URL without tidying the slash: a base ending in "/" gives
  // "//session".
  run_program(initialize_line(1) + "\n",
              base_env({{"QUILM_CU_CONTROL", overlay.base_url() + "/"}, {"QUILM_CU_TOKEN", "t"}}));
  auto hits = overlay.hits();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].path, "//session");
}

TEST(ProgramTest, SlowOrMissingOverlayChangesNothing) {
  {
    // The server answers only after a second; each report gives up after 250 ms.
    OverlayServer slow(std::chrono::milliseconds(1000));
    // The ping shows that requests are still answered while the overlay is slow to reply: two
    // requests, two lines.
    Outcome r = run_program(initialize_line(1) + "\n" + R"({"jsonrpc":"2.0","id":2,"method":"ping"})" + "\n",
                            base_env({{"QUILM_CU_CONTROL", slow.base_url()}, {"QUILM_CU_TOKEN", "t"}}));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.lines.size(), 2u);
  }
  // Nothing normally listens on port 1 of the loopback address, so the connection fails instead of
  // timing out.
  Outcome r = run_program(initialize_line(1) + "\n",
                          base_env({{"QUILM_CU_CONTROL", "http://127.0.0.1:1"}, {"QUILM_CU_TOKEN", "t"}}));
  EXPECT_EQ(r.code, 0);
  // A failed report leaves no trace on stderr, which is kept for the exit message.
  EXPECT_EQ(r.err, "");
  // A value that is no URL at all must be survived in the same way as a dead server.
  Outcome garbage = run_program(initialize_line(1) + "\n",
                                base_env({{"QUILM_CU_CONTROL", "::not a url"}, {"QUILM_CU_TOKEN", "t"}}));
  EXPECT_EQ(garbage.code, 0);
}

// Drives the child by hand, because run_program cannot wait for an answer between two lines. The
// input is closed while the 300 ms wait is pending or running, and its answer must still come out
// before a normal exit.
TEST(ProgramTest, AToolCallReadJustBeforeTheEndStillRuns) {
  Child c({program_path()}, base_env());
  c.send(initialize_line(1));
  // Waiting for the initialize answer makes sure the session is open, so that the end of input
  // meets a serving session and not an opening one.
  ASSERT_TRUE(c.read_line());
  c.send(call_line(2, "wait", R"({"ms": 300})"));
  c.close_stdin();
  EXPECT_EQ(c.finish(), 0);
  auto lines = c.stdout_lines();
  // stdout_lines() still includes the line read_line() took, which puts the answer of the wait at
  // index 1.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Json::parse(lines[1])["result"]["content"][0]["text"], "Waited 300 ms.");
  EXPECT_EQ(c.stderr_text(), "");
}

}  // namespace
}  // namespace quilm::computer_use
