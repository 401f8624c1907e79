/*
 * Tests a proxy that sits between an MCP client and a stdio server and starts the server only when
 * a cached answer will not do. Its core is a state machine: each client line, server line, timeout
 * or exit goes in together with a State, and a list of actions comes out for the caller to carry
 * out. The machine tests therefore compare action lists and their order without running a process.
 * The generation number ties events to one start of the server, so late ones can be ignored. The
 * last test runs the built program with a real server and counts its starts.
 */
#include "mcp/lazy_proxy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/ids.h"
#include "mcp/support.h"
#include "support/child.h"
#include "support/programs.h"

namespace quilm::mcp::lazy {
namespace {

using quilm::testing::J;
using quilm::testing::slurp;
using K = Action::Kind;
namespace stdfs = std::filesystem;

// These three build expected actions, so a test can list them in the order the machine must return
// them.
Action client(std::string line) { return {K::ToClient, std::move(line)}; }
Action server(std::string line) { return {K::ToServer, std::move(line)}; }
Action start(std::uint64_t g) { return {K::Start, {}, g}; }

const char* kInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{}}})";
// Advertises tools and resources but no prompts, which decides the lists the proxy fetches: tools,
// resources and resource templates.
const char* kInitResult =
    R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{},"resources":{}},"serverInfo":{"name":"s"}})";

// A state with a fixed command and directory. Two of them given the same cache directory stand for
// two proxies of the same server, because their cache keys agree.
struct Machine {
  quilm::testing::TempDir dir;
  State s;
  Machine() {
    s.cache_dir = dir.path() / "cache";
    s.command = {"server", "--flag"};
    s.cwd = "/w";
  }
  // Runs the starting handshake of generation g through to Running, answering every list.
  Actions handshake(std::uint64_t g, const std::string& tools = R"({"tools":[{"name":"a"}]})") {
    // Needs a pending start, since it answers the initialize request whose id is in the state.
    // Returns the actions of all steps in one list, so the last element is what the final answer
    // released.
    Actions all;
    auto add = [&](Actions a) { all.insert(all.end(), a.begin(), a.end()); };
    add(on_server_line(s, g,
                       fmt::format(R"({{"jsonrpc":"2.0","id":"{}","result":{}}})", s.init_id, kInitResult)));
    // Copied because each answer passed to the machine may change the pending map, which would
    // upset a loop over it.
    std::map<std::string, std::string> lists = s.pending_lists;
    for (const auto& [id, method] : lists) {
      if (method == "tools/list")
        add(on_server_line(s, g, fmt::format(R"({{"jsonrpc":"2.0","id":"{}","result":{}}})", id, tools)));
      if (method == "resources/list")
        add(on_server_line(s, g,
                           fmt::format(R"({{"jsonrpc":"2.0","id":"{}","result":{{"resources":[]}}}})", id)));
      // Answers with an error, as a server without templates might; the handshake must complete
      // all the same.
      if (method == "resources/templates/list")
        add(on_server_line(
            s, g,
            fmt::format(R"({{"jsonrpc":"2.0","id":"{}","error":{{"code":-32601,"message":"no"}}}})", id)));
    }
    return all;
  }
  // Does the caller's part: the machine only asks for the cache to be written, so without this
  // nothing reaches the disk.
  void write_cache(const Actions& actions) {
    for (const auto& a : actions)
      if (a.kind == K::WriteCache) write_cache_file(a.path, a.line);
  }
};

// Follows one proxy with no cache through start, handshake, running, server exit and back to idle.
TEST(LazyMachine, FirstStartCollectsListsAndWritesTheCache) {
  Machine m;
  // The server gets the request under the proxy's own id, so its reply can be told from replies to
  // the client. The client's id 1 stays unanswered until the lists are in.
  EXPECT_EQ(
      on_client_line(m.s, kInit),
      (Actions{
          start(1),
          server(
              R"({"jsonrpc":"2.0","id":"quilm-lazy-1","method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{}}})")}));
  // A ping is answered at once in every phase.
  EXPECT_EQ(on_client_line(m.s, R"({"jsonrpc":"2.0","id":"p","method":"ping"})"),
            (Actions{client(R"({"jsonrpc":"2.0","id":"p","result":{}})")}));
  // A call while starting waits in the backlog.
  EXPECT_TRUE(
      on_client_line(m.s, R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"a"}})").empty());
  // Once initialize is answered, the proxy confirms it and asks for each advertised list,
  // numbering its ids onward from 1.
  Actions a = on_server_line(
      m.s, 1, fmt::format(R"({{"jsonrpc":"2.0","id":"quilm-lazy-1","result":{}}})", kInitResult));
  EXPECT_EQ(
      a, (Actions{server(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"),
                  server(R"({"jsonrpc":"2.0","id":"quilm-lazy-2","method":"tools/list"})"),
                  server(R"({"jsonrpc":"2.0","id":"quilm-lazy-3","method":"resources/list"})"),
                  server(R"({"jsonrpc":"2.0","id":"quilm-lazy-4","method":"resources/templates/list"})")}));
  // A stale generation is ignored.
  EXPECT_TRUE(on_server_line(m.s, 9, R"({"jsonrpc":"2.0","id":"quilm-lazy-2","result":{}})").empty());
  // Nothing comes out while a list is still missing, so the client cannot be answered with an
  // incomplete picture.
  EXPECT_TRUE(
      on_server_line(m.s, 1, R"({"jsonrpc":"2.0","id":"quilm-lazy-2","result":{"tools":[]}})").empty());
  // An error counts as an answer: the cache below holds an empty resourceTemplates list for it.
  EXPECT_TRUE(
      on_server_line(m.s, 1, R"({"jsonrpc":"2.0","id":"quilm-lazy-4","error":{"code":-32601,"message":"x"}})")
          .empty());
  // The last outstanding list releases everything at once: the reply to initialize, then the
  // cache, then the waiting call.
  a = on_server_line(m.s, 1, R"({"jsonrpc":"2.0","id":"quilm-lazy-3","result":{"resources":[]}})");
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0], client(fmt::format(R"({{"jsonrpc":"2.0","id":1,"result":{}}})", kInitResult)));
  EXPECT_EQ(a[1].kind, K::WriteCache);
  EXPECT_EQ(
      J(a[1].line)["lists"],
      J(R"({"tools/list":{"tools":[]},"resources/templates/list":{"resourceTemplates":[]},"resources/list":{"resources":[]}})"));
  EXPECT_EQ(a[2], server(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"a"}})"));
  EXPECT_EQ(m.s.phase, Phase::Running);
  // Running: a second initialize is answered with the live result; ping still the proxy's.
  EXPECT_EQ(on_client_line(m.s, R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{}})").size(), 1u);
  EXPECT_EQ(on_client_line(m.s, R"({"jsonrpc":"2.0","id":"q","method":"ping"})"),
            (Actions{client(R"({"jsonrpc":"2.0","id":"q","result":{}})")}));
  // The proxy refuses this method itself; it is not forwarded although the server is running.
  EXPECT_EQ(
      on_client_line(m.s, R"({"jsonrpc":"2.0","id":3,"method":"server/discover"})"),
      (Actions{client(R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found"}})")}));
  // The server exits with the call outstanding.
  EXPECT_EQ(
      on_server_exited(m.s, 1),
      (Actions{client(R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"MCP server exited"}})")}));
  EXPECT_EQ(m.s.phase, Phase::Idle);
  // Now the cache answers the list; a paginated one starts the server.
  EXPECT_EQ(on_client_line(m.s, R"({"jsonrpc":"2.0","id":8,"method":"tools/list"})"),
            (Actions{client(R"({"jsonrpc":"2.0","id":8,"result":{"tools":[]}})")}));
  // The cache holds only a first page, so a cursor cannot be served from it. The generation rises
  // to 2, which sets this start apart from the one that exited.
  Actions paged =
      on_client_line(m.s, R"({"jsonrpc":"2.0","id":9,"method":"tools/list","params":{"cursor":"x"}})");
  ASSERT_EQ(paged.size(), 2u);
  EXPECT_EQ(paged[0], start(2));
  EXPECT_NE(paged[1].line.find(R"("method":"initialize")"), std::string::npos);
}

TEST(LazyMachine, CachedSecondProxyNeedsNoServerUntilACall) {
  Machine first;
  (void)on_client_line(first.s, kInit);
  // The handshake relies on the initialize sent just before; its cache write is then carried out
  // so that the next machine finds the file.
  first.write_cache(first.handshake(1));

  Machine second;
  second.s.cache_dir = first.s.cache_dir;
  // A single action and no start: the reply comes wholly from the cache file the first machine
  // left.
  EXPECT_EQ(on_client_line(second.s, kInit),
            (Actions{client(fmt::format(R"({{"jsonrpc":"2.0","id":1,"result":{}}})", kInitResult))}));
  // Swallowed, as there is no server to receive it; a later start sends its own.
  EXPECT_EQ(on_client_line(second.s, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), Actions{});
  EXPECT_EQ(on_client_line(second.s, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"),
            (Actions{client(R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"a"}]}})")}));
  EXPECT_EQ(second.s.phase, Phase::Idle);
  // A client with other capabilities gets its own cache.
  Machine third;
  third.s.cache_dir = first.s.cache_dir;
  // Only the capabilities differ from the cached request, and that is enough to miss the cache and
  // start a server.
  Actions own = on_client_line(
      third.s,
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{"sampling":{}}}})");
  EXPECT_EQ(own.front(), start(1));

  // A call starts the server; when its lists differ, the client hears so; the call goes after.
  Actions call =
      on_client_line(second.s, R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"a"}})");
  // Generations count per state, so this is start 1 even though the first machine had one too.
  EXPECT_EQ(call.front(), start(1));
  // The server now offers a second tool, "b", that the cached list lacks.
  Actions ready = second.handshake(1, R"({"tools":[{"name":"a"},{"name":"b"}]})");
  std::vector<std::string> to_client;
  for (const auto& a : ready)
    if (a.kind == K::ToClient) to_client.push_back(a.line);
  // Exactly one line: the resource lists did not change, and initialize was already answered from
  // the cache, so it must not be answered twice.
  EXPECT_EQ(to_client,
            std::vector<std::string>{R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})"});
  // The waiting call goes last, after the client's notice has been queued.
  EXPECT_EQ(ready.back(), server(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"a"}})"));

  // tools/list_changed from the running server: forwarded, and only tools/list is fetched again.
  Actions changed =
      on_server_line(second.s, 1, R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0].kind, K::ToClient);
  // The id is made by the proxy, so it is read from the request instead of being written out here.
  const std::string refresh_id = J(changed[1].line)["id"];
  EXPECT_EQ(J(changed[1].line)["method"], "tools/list");
  // The cache is rewritten whole: the new tools list next to the resources list kept from before.
  Actions stored = on_server_line(
      second.s, 1, fmt::format(R"({{"jsonrpc":"2.0","id":"{}","result":{{"tools":[]}}}})", refresh_id));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].kind, K::WriteCache);
  EXPECT_EQ(J(stored[0].line)["lists"]["tools/list"], J(R"({"tools":[]})"));
  EXPECT_EQ(J(stored[0].line)["lists"]["resources/list"], J(R"({"resources":[]})"));
}

TEST(LazyMachine, PassthroughTimeoutsAndRejectedStarts) {
  Machine p;
  const std::string early = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  // A first line other than initialize puts the proxy into passthrough: it starts the server and
  // hands lines over unread in both directions, even ones that are not JSON.
  EXPECT_EQ(on_client_line(p.s, early), (Actions{start(1), server(early)}));
  EXPECT_EQ(on_client_line(p.s, "not json"), (Actions{server("not json")}));
  EXPECT_EQ(on_server_line(p.s, 1, "anything"), (Actions{client("anything")}));
  // In passthrough the exit of the server ends the proxy, unlike the return to idle elsewhere.
  EXPECT_EQ(on_server_exited(p.s, 1), (Actions{{K::Exit}}));

  Machine t;
  (void)on_client_line(t.s, kInit);
  (void)on_client_line(
      t.s, R"({"jsonrpc":"2.0","method":"notifications/x"})");  // a notification: dropped on failure
  EXPECT_TRUE(on_start_timeout(t.s, 7).empty()) << "another generation's deadline";
  // Only the request gets an error, since a notification has no id to answer. The stop comes
  // after, and the idle phase lets a later request start the server anew.
  EXPECT_EQ(
      on_start_timeout(t.s, 1),
      (Actions{
          client(
              R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"MCP server did not finish starting in time"}})"),
          {K::Stop}}));
  EXPECT_EQ(t.s.phase, Phase::Idle);

  Machine r;
  (void)on_client_line(r.s, kInit);
  // A result that is not an object is treated as a refusal, ending the start as a timeout does.
  EXPECT_EQ(
      on_server_line(r.s, 1, R"({"jsonrpc":"2.0","id":"quilm-lazy-1","result":"no"})"),
      (Actions{
          client(
              R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"MCP server rejected initialize"}})"),
          {K::Stop}}));
}

TEST(LazyCache, LivesSevenDaysAndMatchesItsKey) {
  Machine m;
  (void)on_client_line(m.s, kInit);
  m.write_cache(m.handshake(1));
  const stdfs::path file = cache_path(m.s);
  ASSERT_TRUE(stdfs::exists(file));
  EXPECT_EQ(file.parent_path(), m.s.cache_dir);
  // The name is the digest of the key in 64 hexadecimal characters plus a suffix of five.
  EXPECT_EQ(file.filename().string().size(), 64u + 5u);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The nanoseconds matter: with whole seconds alone, the row for age zero could lie before the
  // real modification time and be rejected like the row for -1s.
  const auto mtime =
      std::chrono::system_clock::from_time_t(st.st_mtime) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  struct Case {
    std::chrono::system_clock::duration after;
    bool usable;
  };
  using namespace std::chrono_literals;
  // The limit is inclusive: exactly kCacheLife is still usable, one second more is not. A file
  // dated in the future is rejected as well.
  const Case cases[] = {
      {0s, true}, {kCacheLife - 1s, true}, {kCacheLife, true}, {kCacheLife + 1s, false}, {-1s, false}};
  for (const auto& c : cases) {
    // The clock refers to the loop's variables, so it must not be used after the loop; it is
    // replaced right below.
    m.s.now = [&] { return mtime + c.after; };
    EXPECT_EQ(read_cache(m.s).has_value(), c.usable)
        << std::chrono::duration_cast<std::chrono::seconds>(c.after).count();
  }
  m.s.now = [] { return std::chrono::system_clock::now(); };
  // Changing just the client's protocol version or the server's command must give another file, so
  // neither can receive answers meant for the other.
  State other = m.s;
  other.client_version = "2024-11-05";
  EXPECT_NE(cache_path(other), file);
  other = m.s;
  other.command.push_back("x");
  EXPECT_NE(cache_path(other), file);
  // A cache that lacks an advertised list is no cache.
  quilm::testing::write(
      file, fmt::format(R"({{"initialize":{},"lists":{{"tools/list":{{"tools":[]}}}}}})", kInitResult));
  EXPECT_FALSE(read_cache(m.s));
  EXPECT_EQ(empty_list_result("prompts/list"), J(R"({"prompts":[]})"));
}

// The proxy hashes its cache key itself; the names must stay those of ids::sha256_hex, or every
// cache written so far would miss. Lengths around the 55/56/64-byte padding edges, many blocks,
// NUL and high bytes.
TEST(LazyCache, KeyDigestIsSha256) {
  // The explicit lengths are needed because a string built from a plain pointer would stop at the
  // NUL.
  std::vector<std::string> inputs = {"", "abc", std::string(1, '\0'), std::string("a\0b\xff\x80", 5)};
  // A block is 64 bytes, and padding takes at least 9: 55 bytes still fit one block, 56 need a
  // second, and 119 and 120 repeat that edge one block later. The fill runs 7, 138, 13 and so on,
  // and takes every byte value within 256 steps.
  for (std::size_t n : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u, 100000u}) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 131 + 7) & 0xff));
    inputs.push_back(s);
  }
  for (const auto& in : inputs) EXPECT_EQ(cache_key_digest(in), ids::sha256_hex(in)) << in.size() << " bytes";
  // A known digest ties both functions to the standard; the loop alone would pass if they were
  // wrong in the same way.
  EXPECT_EQ(cache_key_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Through the real program and a real server that marks each of its starts.
TEST(LazyProxy, AnswersFromTheCacheAndStartsTheServerOnlyForCalls) {
  testing::Home h;
  const auto mark = h.dir.path() / "starts";
  // QUILM_SOURCE_DIR must be set in the environment of the test; unlike PATH below, it has no
  // fallback.
  const std::string script =
      std::string(std::getenv("QUILM_SOURCE_DIR")) + "/tests/mcp/data/marked_server.py";
  const std::map<std::string, std::string> env{
      {"HOME", h.home.string()},
      {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
      {"MARK_FILE", mark.string()}};
  const std::vector<std::string> argv{quilm::testing::built_program("src/quilm-next"), "--mcp-lazy", "--",
                                      "python3", script};
  // Each start of the server adds one line to the mark file, so counting newlines counts starts.
  auto starts = [&] {
    std::string t = slurp(mark);
    return std::count(t.begin(), t.end(), '\n');
  };
  // Sends one request and waits for one line, so it suits only messages that get a reply; a
  // notification has to use send. If no line arrives it gives a null value, on which the
  // comparison fails.
  auto ask = [](quilm::testing::PipedChild& p, const std::string& line) {
    p.send(line);
    auto got = p.read_line();
    return got ? J(*got) : Json(nullptr);
  };
  const std::string init =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
  {
    // Fills the cache and ends in its own scope, so the next process can share nothing with it but
    // files.
    quilm::testing::PipedChild first(argv, env);
    EXPECT_EQ(ask(first, init)["result"]["serverInfo"]["name"], "marked");
    EXPECT_EQ(starts(), 1);
    EXPECT_EQ(first.finish(), 0);
  }
  quilm::testing::PipedChild p(argv, env);
  EXPECT_EQ(ask(p, init)["result"]["serverInfo"]["name"], "marked");
  p.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  Json list = ask(p, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_EQ(list["result"]["tools"].size(), 3u);
  EXPECT_EQ(starts(), 1) << "initialize and tools/list came from the cache";
  // Answering from the cache loads none of the libraries the program binds on first use.
  {
    // Read while the process is alive and before its first tool call, so the mappings show what
    // answering from the cache needed.
    const std::string maps = slurp(stdfs::path("/proc") / std::to_string(p.pid()) / "maps");
    ASSERT_FALSE(maps.empty());
    for (const char* lib : {"libcurl.so", "libgit2.so", "libsqlite3.so", "libicuuc.so", "libcrypto.so",
                            "libX11.so", "libgio-2.0.so", "libsecret-1.so", "libzip.so", "libpcre2-8.so"})
      EXPECT_EQ(maps.find(lib), std::string::npos) << lib << " is loaded";
  }
  Json echo = ask(
      p,
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})");
  EXPECT_EQ(echo["result"]["content"][0]["text"], "hi");
  EXPECT_EQ(starts(), 2);
  // The tool ends the server in the middle of a call; the proxy survives and turns the exit into
  // an error for that id.
  Json died = ask(p, R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"die"}})");
  EXPECT_EQ(died["error"], J(R"({"code":-32603,"message":"MCP server exited"})"));
  // The server is gone, yet the list is still answered and the count stays at 2, so it came from
  // the cache.
  EXPECT_EQ(ask(p, R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})")["result"]["tools"].size(), 3u);
  EXPECT_EQ(starts(), 2);
  // The next call brings the server back within the same proxy process, as start 3.
  Json again = ask(
      p,
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo","arguments":{"text":"back"}}})");
  EXPECT_EQ(again["result"]["content"][0]["text"], "back");
  EXPECT_EQ(starts(), 3);
  // A blank line ahead of the request and a stray carriage return after it must be ignored: the
  // one line read back has to be the reply to the ping.
  EXPECT_EQ(ask(p,
                "\r\n"
                R"({"jsonrpc":"2.0","id":6,"method":"ping"})"
                "\r")["result"],
            J("{}"));
  EXPECT_EQ(p.finish(), 0);
}

}  // namespace
}  // namespace quilm::mcp::lazy
