// The stream reader end to end: the fake agent prints a recorded stream, the real reader reads it
// through the engine's adapter, and the envelopes the run's sink received are compared.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/json.h"
#include "core/time.h"
#include "engine/adapters/fixtures.h"
#include "engine/stream/harness.h"
#include "support/files.h"
#include "support/golden.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quilm::engine {
namespace {

namespace fs = std::filesystem;
using quilm::testing::slurp;
using testing::AgentResult;
using testing::AgentRun;
using testing::kinds;
using testing::run_agent;

fs::path streams_dir() { return fs::path(std::getenv("QUILM_TEST_DATA")) / "streams"; }

// Every recorded stream tests/data/streams/<engine>-<name>.jsonl is replayed as a run of <engine>
// and its envelopes (without ts and genMs) must equal <engine>-<name>.expected.json beside it.
// QUILM_REGENERATE=1 rewrites the expected files instead (review the diff).
TEST(StreamGolden, RecordedStreamsGiveTheirEnvelopes) {
  quilm::testing::PrivateHome home;  // no Codex home of the user's is ever looked at
  home.env().set("CODEX_HOME", (home.root() / "codex").string());
  const bool update = quilm::testing::regenerate_golden();
  int compared = 0;
  std::vector<fs::path> scripts;
  for (const auto& e : fs::directory_iterator(streams_dir()))
    if (e.path().extension() == ".jsonl") scripts.push_back(e.path());
  std::sort(scripts.begin(), scripts.end());
  for (const fs::path& script : scripts) {
    SCOPED_TRACE(script.filename().string());
    const std::string stem = script.stem().string();
    AgentRun run;
    run.engine = stem.substr(0, stem.find('-'));
    run.script = script;
    run.model = "m-1";
    const Json got = testing::stable_view(run_agent(run).events);
    const fs::path expected_path = script.parent_path() / (stem + ".expected.json");
    if (update) {
      std::ofstream(expected_path, std::ios::binary | std::ios::trunc) << json::dump_pretty(got) << '\n';
      continue;
    }
    auto expected = json::parse(slurp(expected_path));
    ASSERT_TRUE(expected) << expected_path << ": " << expected.error();
    EXPECT_EQ(json::dump_pretty(got), json::dump_pretty(*expected));
    ++compared;
  }
  if (!update) {
    EXPECT_GE(compared, 3);
  }
}

// Whether this process has `file` open.
bool holds_open(const fs::path& file) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(fd.path(), link_ec) == file) return true;
  }
  return false;
}

class ReaderRun : public ::testing::Test {
 protected:
  fs::path script(std::string_view text) {
    fs::path p = dir_ / ("script-" + std::to_string(n_++) + ".txt");
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  AgentResult run(std::string_view text, std::string engine = "grok") {
    AgentRun r;
    r.engine = std::move(engine);
    r.script = script(text);
    return run_agent(r);
  }
  quilm::testing::TempDir dir_;
  int n_ = 0;
};

TEST_F(ReaderRun, HowTheRunEndsFollowsTheExitAndWhatWasSeen) {
  struct Case {
    const char* name;
    const char* script;
    std::vector<std::string> kinds;
    const char* last_data;  // the last event's data as JSON text
  };
  const Case cases[] = {
      {"a clean exit after output ends with done",
       R"({"type":"text","data":"hi"})"
       "\n",
       {"delta", "done"},
       R"({"usage":null})"},
      {"a clean exit without any output is an error", "", {"error"}, R"("grok exited with status 0")"},
      {"blank lines are no output", "   \n\n\t\n", {"error"}, R"("grok exited with status 0")"},
      {"a failed exit shows the stderr tail twice, masked",
       R"({"type":"text","data":"hi"})"
       "\n@stderr boom Bearer abc.def\n@exit 3\n",
       {"delta", "warn", "error"},
       R"("grok exited with status 3: boom ***")"},
      {"without stderr the non-JSON stdout explains the failure",
       "not json at all\n@exit 2\n",
       {"error"},
       R"("grok exited with status 2: not json at all")"},
      {"a turn the agent ended emits no second done",
       R"({"type":"end","sessionId":"s9"})"
       "\n@stderr late\n",
       {"done"},
       R"({"usage":null})"},
      {"an error the agent reported is the end",
       R"({"type":"error","message":"bad"})"
       "\n",
       {"error"},
       R"("bad")"},
      {"a last line without newline is still read",
       R"({"type":"text","data":"tail"})",
       {"delta", "done"},
       R"({"usage":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentResult r = run(c.script);
    EXPECT_EQ(kinds(r.events), c.kinds);
    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(json::dump(r.events.back()["data"]), c.last_data);
    EXPECT_EQ(r.flushes, 1);
    for (std::size_t i = 0; i < r.events.size(); ++i) EXPECT_EQ(r.events[i]["seq"], i + 1);
    EXPECT_FALSE(r.registry->get_run("run-1")) << "the run's entry is removed at its end";
  }
}

// What the adapter is given of a line: invalid UTF-8 replaced, the ends trimmed, then parsed; a
// line between braces that is no JSON (or holds invalid bytes) takes the same road as any other.
TEST_F(ReaderRun, LinesAreDecodedAndTrimmedBeforeTheyAreParsed) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> kinds;
    const char* first_data;  // the first event's data as JSON text
  };
  const Case cases[] = {
      {"an invalid byte in a JSON text is replaced",
       "{\"type\":\"text\",\"data\":\"caf\xff\"}\n",
       {"delta", "done"},
       "\"caf\xef\xbf\xbd\""},
      {"spaces and a carriage return around a JSON text",
       "  {\"type\":\"text\",\"data\":\"pad\"} \r\n",
       {"delta", "done"},
       R"("pad")"},
      {"braces around no JSON are output for the tail",
       "{not json}\n@exit 2\n",
       {"error"},
       R"("grok exited with status 2: {not json}")"},
      {"braces around invalid bytes",
       "{caf\xff}\n@exit 2\n",
       {"error"},
       "\"grok exited with status 2: {caf\xef\xbf\xbd}\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentResult r = run(c.script);
    EXPECT_EQ(kinds(r.events), c.kinds);
    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(json::dump(r.events.front()["data"]), c.first_data);
  }
}

TEST_F(ReaderRun, InterruptedRunEndsWithDoneAfterItsStderrWarning) {
  AgentRun r;
  r.engine = "grok";
  r.script = script("@stderr stopping\n@exit 1\n");
  r.cancel_before_read = true;
  AgentResult got = run_agent(r);
  EXPECT_EQ(kinds(got.events), (std::vector<std::string>{"warn", "done"}));
  EXPECT_EQ(got.events[0]["data"], "engine stderr: stopping");
}

TEST_F(ReaderRun, ExactLimitLineIsReadAndOneByteMoreEndsTheRun) {
  // A JSON text line of exactly 16 MiB: {"type":"text","data":"xxx..."}
  const std::string head = R"({"type":"text","data":")", foot = R"("})";
  std::string exact = head + std::string(16 * 1024 * 1024 - head.size() - foot.size(), 'x') + foot;
  ASSERT_EQ(exact.size(), 16u * 1024 * 1024);
  AgentResult ok = run(exact + "\n");
  ASSERT_EQ(kinds(ok.events), (std::vector<std::string>{"delta", "done"}));
  EXPECT_EQ(ok.events[0]["data"].get_ref<const std::string&>().size(),
            exact.size() - head.size() - foot.size());

  std::string over = head + std::string(16 * 1024 * 1024 + 1 - head.size() - foot.size(), 'x') + foot;
  AgentResult cut = run(over + "\n" +
                        R"({"type":"text","data":"after"})"
                        "\n");
  ASSERT_FALSE(cut.events.empty());
  EXPECT_EQ(cut.events[0]["kind"], "error");
  EXPECT_EQ(cut.events[0]["data"], "grok emitted a line over 16 MiB without a newline; run terminated");
  EXPECT_EQ(cut.events.size(), 1u) << "the run has ended: what follows is dropped";
}

TEST_F(ReaderRun, LaunchEventComesFirstAndStagingGoesAtTheEnd) {
  fs::path staging = dir_ / "staging";
  fs::create_directories(staging / "sub");
  std::ofstream(staging / "sub" / "f.json") << "{}";
  AgentRun r;
  r.engine = "grok";
  r.script = script(R"({"type":"text","data":"x"})"
                    "\n");
  r.staging_paths = {staging, dir_ / "already-gone"};
  r.model = "grok-4";
  r.effort = "  ";
  AgentResult got = run_agent(r);
  ASSERT_EQ(kinds(got.events), (std::vector<std::string>{"launch", "delta", "done"}));
  EXPECT_EQ(json::dump(got.events[0]["data"]), R"({"model":"grok-4"})");
  EXPECT_FALSE(fs::exists(staging));
}

TEST_F(ReaderRun, AGrandchildHoldingTheOutputOpenDoesNotKeepTheRunAlive) {
  // The agent exits while a grandchild of its own session keeps the pipe open: the quiet rule
  // ends the reading once the agent is gone.
  fs::path pidfile = dir_ / "pids";
  AgentRun r;
  r.engine = "grok";
  r.script = script(R"({"type":"text","data":"x"})"
                    "\n@grandchild\n");
  r.extra_args = {"--pidfile", pidfile.string()};
  AgentResult got = run_agent(r);
  EXPECT_EQ(kinds(got.events), (std::vector<std::string>{"delta", "done"}));
  for (pid_t pid : testing::pids_in(pidfile))
    if (pid != got.pid && testing::process_running(pid)) ::kill(pid, SIGKILL);
}

// A recorded Codex stream gives the same envelopes whether the adapter reads the lines in place or
// from their values (the road every line took before): every kind of item, repeated names, lines
// longer than one read, and the lines that must take the value's road (padded, CRLF, not JSON,
// invalid UTF-8, nesting at the limit, integers past 64 bits). The run ends with an exit code, so
// that its error shows which lines joined the output's tail as not JSON.
TEST_F(ReaderRun, LinesReadInPlaceGiveTheEnvelopesOfTheirValues) {
  quilm::testing::PrivateHome home;
  home.env().set("CODEX_HOME", (home.root() / "codex").string());
  const std::string prose = "The cache is read once \\u2014 see \\\"below\\\".\\n";
  std::string text = R"({"type":"thread.started","thread_id":" 0199a0f2-7c1e "})"
                     "\n";
  for (int i = 0; i < 600; ++i) {
    const std::string id = R"("id":"item_)" + std::to_string(i) + R"(",)";
    switch (i % 5) {
      case 0:
        text +=
            R"({"type":"item.completed","item":{)" + id + R"("type":"reasoning","text":")" + prose + "\"}}\n";
        break;
      case 1:
        text += R"({"type":"item.completed","item":{)" + id +
                R"("type":"command_execution","command":"rg -n x","aggregated_output":")" + prose +
                R"(","exit_code":0,"status":"completed"}})"
                "\n";
        break;
      case 2:
        text += R"({"type":"item.started","item":{)" + id +
                R"("type":"agent_message","text":"x"}})"
                "\n";
        break;
      default:
        text += R"({"type":"item.completed","item":{)" + id + R"("type":"agent_message","text":")" + prose +
                std::to_string(i) + "\"}}\n";
    }
  }
  const std::string nested = std::string(125, '[') + std::string(125, ']');
  const std::string deeper = std::string(126, '[') + std::string(126, ']');
  text += R"({"type":"item.completed","item":{"type":"agent_message","text":")" +
          std::string(300 * 1024, 'L') + "\"}}\n";
  text += R"({"type":"item.completed","item":{"type":"agent_message","text":"one","text":"two"}})"
          "\n";
  text += R"({"type":"item.completed","item":{"type":"command_execution","command":"{\"a\":-0}"}})"
          "\n";
  text += R"({"type":"item.completed","item":{"type":"command_execution","command":{"argv":["ls"]}}})"
          "\n";
  text += R"x({"type":"error","message":"Reconnecting... 2/5 (stream disconnected)"})x"
          "\n";
  text += R"({"type":"error","message":"model overloaded"})"
          "\n";
  text += R"({"type":"item.completed","item":{"type":"agent_message","text":"deep","x":)" + nested + "}}\n";
  text += R"({"type":"item.completed","item":{"type":"agent_message","text":"deeper","x":)" + deeper + "}}\n";
  text +=
      R"({"type":"item.completed","item":{"type":"agent_message","text":"big","n":123456789012345678901234567890}})"
      "\n";
  text += "  {\"type\":\"item.completed\",\"item\":{\"type\":\"reasoning\",\"text\":\"padded\"}}\t\n";
  text += "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"crlf\"}}\r\n";
  text += "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"bad \xff\"}}\n";
  text += "\n   \n";
  text += R"({"type":"item.completed",})"
          "\n";
  text += "{not json}\nplain text\n";
  text += "@exit 3\n";
  AgentRun r;
  r.engine = "codex";
  r.script = script(text);
  const Json in_place = testing::stable_view(run_agent(r).events);
  r.read_in_place = false;
  const Json from_values = testing::stable_view(run_agent(r).events);
  ASSERT_GT(in_place.size(), 480u);
  EXPECT_EQ(in_place.back()["kind"], "error");
  EXPECT_EQ(json::dump_pretty(in_place), json::dump_pretty(from_values));
}

// The lines of a recorded stream without the fake agent's directives.
std::vector<std::string> recorded_lines(const fs::path& file) {
  std::vector<std::string> out;
  std::istringstream in(slurp(file));
  for (std::string line; std::getline(in, line);)
    if (!line.starts_with('@')) out.push_back(line);
  return out;
}

// The envelopes of one stream read two ways: lines read in place where the adapter can, and every
// line from its value (the road all lines took before). The output comes through cat in large
// writes, so that many lines arrive per read; the program then writes to stderr and exits 3.
Json same_envelopes_every_way(const std::string& engine, const fs::path& script) {
  SCOPED_TRACE(engine + " " + script.filename().string());
  AgentRun r;
  r.engine = engine;
  r.model = "m-1";
  r.argv = {"sh", "-c", "cat \"$0\"; echo 'boom token=abc' >&2; exit 3", script.string()};
  const Json in_place = testing::stable_view(run_agent(r).events);
  r.read_in_place = false;
  const Json from_values = testing::stable_view(run_agent(r).events);
  EXPECT_GT(in_place.size(), 2u);
  EXPECT_EQ(json::dump_pretty(in_place), json::dump_pretty(from_values));
  return in_place;
}

// Lines that arrive many per read give the same envelopes read in place as from their values: every recorded
// engine stream, its lines many times over among hostile ones (blank, padded, CRLF, not JSON,
// JSON that is no object, invalid UTF-8), the last line without its newline; and a large generated
// Codex stream whose lines reach from a few bytes to over one read, cut by a line over the limit.
TEST_F(ReaderRun, LinesManyPerReadGiveTheSameEnvelopesInPlaceAndFromValues) {
  quilm::testing::PrivateHome home;
  home.env().set("CODEX_HOME", (home.root() / "codex").string());
  const std::vector<std::string> hostile = {
      "",
      "   \t",
      "[1,2,3]",
      "\"just a text\"",
      "42",
      "plain output line",
      "{not json}",
      "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"caf\xff\"}}",
      "\xfe\xff binary"};
  std::vector<fs::path> scripts;
  for (const auto& e : fs::directory_iterator(streams_dir()))
    if (e.path().extension() == ".jsonl") scripts.push_back(e.path());
  std::sort(scripts.begin(), scripts.end());
  for (const fs::path& recorded : scripts) {
    const std::string stem = recorded.stem().string();
    const std::vector<std::string> lines = recorded_lines(recorded);
    ASSERT_FALSE(lines.empty()) << recorded;
    std::string text;
    for (int copy = 0; copy < 40; ++copy)
      for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        const std::string& line = lines[i];
        switch ((i + static_cast<std::size_t>(copy)) % 4) {
          case 0:
            text += line + "\r\n";
            break;
          case 1:
            text += "  " + line + " \n";
            break;
          default:
            text += line + "\n";
        }
        text += hostile[(i * 7 + static_cast<std::size_t>(copy)) % hostile.size()] + "\n";
      }
    text += lines.back();  // no newline at the end
    (void)same_envelopes_every_way(stem.substr(0, stem.find('-')), script(text));
  }

  const std::string prose = "The cache is read once \\u2014 see \\\"below\\\".\\n ";
  std::string text = R"({"type":"thread.started","thread_id":"th-9"})"
                     "\n";
  for (int i = 0; i < 6000; ++i) {
    std::string body;
    const int reps = i % 97 == 0 ? 3000 : (i % 13 == 0 ? 40 : i % 3);
    for (int k = 0; k < reps; ++k) body += prose;
    const std::string id = R"("id":"item_)" + std::to_string(i) + R"(",)";
    switch (i % 6) {
      case 0:
        text +=
            R"({"type":"item.completed","item":{)" + id + R"("type":"reasoning","text":")" + body + "\"}}\n";
        break;
      case 1:
        text += R"({"type":"item.completed","item":{)" + id + R"("type":"command_execution","command":"rg )" +
                std::to_string(i) + R"(","aggregated_output":")" + body + "\"}}\n";
        break;
      case 2:
        text += R"({"type":"item.started","item":{)" + id +
                R"("type":"agent_message","text":"x"}})"
                "\n";
        break;
      case 3:
        text += hostile[static_cast<std::size_t>(i / 6) % hostile.size()] + "\n";
        break;
      default:
        text += R"({"type":"item.completed","item":{)" + id + R"("type":"agent_message","text":")" + body +
                std::to_string(i) + "\"}}\r\n";
    }
  }
  text += R"({"type":"item.completed","item":{"type":"agent_message","text":")" +
          std::string(16 * 1024 * 1024, 'L') + "\"}}\n";
  text += R"({"type":"item.completed","item":{"type":"agent_message","text":"after the cut"}})";
  const Json got = same_envelopes_every_way("codex", script(text));
  ASSERT_GT(got.size(), 3000u);
  EXPECT_EQ(got.back()["data"], "codex emitted a line over 16 MiB without a newline; run terminated");
}

TEST_F(ReaderRun, CodexDoneCarriesTheRolloutContextWindow) {
  quilm::testing::PrivateHome home;
  const fs::path codex = home.root() / "codex";
  home.env().set("CODEX_HOME", codex.string());
  fs::create_directories(codex / "sessions" / "2026" / "12");
  const fs::path rollout = codex / "sessions" / "2026" / "12" / "rollout-2026-12-15T10-00-00-th-7.jsonl";
  std::ofstream(rollout) << R"({"type":"event_msg","payload":{"type":"token_count","info":{"old":1}}})"
                         << '\n';
  // The agent appends its window and a usage record once the reader has found the file, then
  // ends: it waits for a line on its standard input, which the test writes once the reader's poll,
  // on a clock the test moves on, holds the file open.
  const std::string window =
      R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":5},"model_context_window":9000}}})";
  const std::string record =
      R"({"type":"token_usage_record","payload":{"usage":{"last_token_usage":{"input_tokens":5}}}})";
  AgentRun r;
  r.engine = "codex";
  std::string text = R"({"type":"thread.started","thread_id":"th-7"})"
                     "\n@stdin\n";
  r.script = script(text + "@append " + rollout.string() + " " + window + "\n" + "@append " +
                    rollout.string() + " " + record + "\n" +
                    R"({"type":"turn.completed","usage":{"input_tokens":5}})"
                    "\n");
  ManualClock clock;
  r.clock = &clock;
  const fs::path opened_file = fs::canonical(rollout);
  r.meanwhile = [&](InputChannel& agent) {
    const bool found = quilm::testing::wait_until([&] {
      clock.advance(std::chrono::milliseconds(500));  // one period of the reader's poll
      return holds_open(opened_file);
    });
    EXPECT_TRUE(found) << "the reader never opened the rollout file";
    EXPECT_TRUE(agent.write_line(""));
  };
  AgentResult got = run_agent(r);
  ASSERT_EQ(kinds(got.events), (std::vector<std::string>{"session", "usage", "done"}));
  EXPECT_EQ(json::dump(got.events[1]["data"]),
            R"({"last_token_usage":{"input_tokens":5},"model_context_window":9000})");
  EXPECT_EQ(json::dump(got.events[2]["data"]), R"({"usage":{"input_tokens":5,"model_context_window":9000}})");
}

}  // namespace
}  // namespace quilm::engine
