// One scripted turn of the real `codex app-server`, read by our request channel and by a bare line
// reader.
//
//   bench_codex_channel [deltas=10000] [rounds=5] [both|ours|bare]
//
// "ours" or "bare" runs one side alone (to profile it); the ratio needs both.
// The pinned codex (tests/peers) runs against the scripted model server on 127.0.0.1, each turn one
// message streamed as `deltas` pieces, in a HOME and CODEX_HOME of the benchmark's own. Both sides
// start their own app-server and send the same three requests (initialize, thread/start,
// turn/start). Ours: `spawn_app_server`, `write_request` and `await_reply` with a handler that
// counts the deltas and ends at "turn/completed". Peer: the same process started with plain pipes,
// the same lines written, every line read and discarded until "turn/completed". Timed from the
// turn/start write to the turn's end; rounds alternate; medians. Goal: ours/peer <= 1.05.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../codex_scripted.h"
#include "core/env.h"
#include "core/json.h"
#include "core/runtime_asio.h"
#include "engine/adapters/codex_app/app_server.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace quilm;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Both sides send these same settings, so the two app-servers do the same work. With approvals set
// to "never" the turn does not stop to ask a question that neither reader answers.
Json thread_params(const fs::path& ws) {
  return Json::object({{"cwd", ws.string()},
                       {"sandbox", "workspace-write"},
                       {"approvalPolicy", "never"},
                       {"model", "test-model"}});
}
// The thread must be the id that thread/start returned on the same app-server, as each side starts
// its own.
Json turn_params(const std::string& thread) {
  return Json::object(
      {{"threadId", thread}, {"input", Json::array({Json::object({{"type", "text"}, {"text", "Go."}})})}});
}
Json init_params() {
  return Json::object({{"clientInfo", Json::object({{"name", "bench"}, {"version", "1"}})},
                       {"capabilities", Json::object({{"experimentalApi", false}})}});
}

// Holds one turn that ran to its end; a turn that failed is reported through the Result instead.
struct Timed {
  double ms = 0;
  long deltas = 0;
  double cpu_ms = 0;  // this process's processor time over the timed part (all its threads)
  long switches = 0;  // and its context switches, voluntary and not
};

// This process's processor time and context switches so far.
struct Usage {
  double cpu_ms = 0;
  long switches = 0;
};
// Covers this process alone: the app-server is a child, and its work is not in these figures.
// Seconds and nanoseconds are joined into milliseconds, so 1 s and 500,000,000 ns give 1,500.
Usage usage_now() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  timespec cpu{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
  return {cpu.tv_sec * 1e3 + cpu.tv_nsec / 1e6, ru.ru_nvcsw + ru.ru_nivcsw};
}
// The usage is read before the clock, and both sides end their timing through this function, so
// the small cost of reading it falls on both alike.
Timed timed_since(SteadyClock::time_point t0, const Usage& u0, long deltas) {
  const Usage u1 = usage_now();
  return Timed{std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count(), deltas,
               u1.cpu_ms - u0.cpu_ms, u1.switches - u0.switches};
}

// The arguments are taken by value because a coroutine can outlive the expression that started it.
// Starting the server and the first two requests happen before the clock, and ending the server
// after it.
runtime::Task<Result<Timed>> ours(std::string codex, fs::path ws) {
  using engine::codex_app::AwaitArgs;
  using engine::codex_app::AwaitOutcome;
  using engine::codex_app::IncomingOutcome;
  engine::EngineCommand command;
  command.program = codex;
  command.args = {"app-server"};
  auto spawned = co_await engine::codex_app::spawn_app_server(command, ws.string());
  if (!spawned) co_return fail(spawned.error());
  engine::codex_app::CodexAppServer server = std::move(*spawned);
  long deltas = 0;
  // One handler serves all the waits below, so a delta is counted whichever wait happens to read
  // it. It refers to the counter in this coroutine's frame, which lives until the last wait is
  // over.
  const engine::codex_app::IncomingHandler handler = [&](const Json& m) {
    const std::string method = m.value("method", "");
    if (method == "item/agentMessage/delta") ++deltas;
    if (method == "turn/completed") return IncomingOutcome::turn_finished();
    return IncomingOutcome::ignore();
  };
  // Nothing here sets the flag; the waits end by a reply, by the handler or by their deadline.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // Sends a request and waits for the reply with its id. A failed write becomes a Failed outcome,
  // so callers have one result to check. The lambda is itself a coroutine that uses its captures
  // after suspending, so the lambda object must outlive each call; here every call is awaited at
  // once.
  auto call = [&](std::string method, Json params) -> runtime::Task<AwaitOutcome> {
    auto id = co_await engine::codex_app::write_request(server, method, std::move(params));
    if (!id) co_return AwaitOutcome{AwaitOutcome::Kind::Failed, Json(), id.error()};
    AwaitArgs args;
    // The deadline is counted from after the write, so each request gets its own 120 seconds.
    args.deadline = SteadyClock::now() + std::chrono::seconds(120);
    args.method = method;
    args.cancelled = cancelled;
    args.awaited_id = *id;
    co_return co_await engine::codex_app::await_reply(server, std::move(args), handler);
  };
  AwaitOutcome init = co_await call("initialize", init_params());
  // Anything but a reply is a failure here, since no turn has been started that could finish.
  if (init.kind != AwaitOutcome::Kind::Replied)
    co_return fail("initialize: " + engine::codex_app::failure_text(init.error));
  AwaitOutcome thread = co_await call("thread/start", thread_params(ws));
  if (thread.kind != AwaitOutcome::Kind::Replied)
    co_return fail("thread/start: " + engine::codex_app::failure_text(thread.error));
  const std::string thread_id = thread.result["thread"]["id"].get<std::string>();
  // The usage is read before the clock starts, and the bare reader keeps the same order.
  const Usage u0 = usage_now();
  const auto t0 = SteadyClock::now();
  AwaitOutcome turn = co_await call("turn/start", turn_params(thread_id));
  if (turn.kind == AwaitOutcome::Kind::Failed)
    co_return fail("turn/start: " + engine::codex_app::failure_text(turn.error));
  // The turn can end before its reply is read, and then the first wait has already finished and
  // there is nothing more to wait for. After a plain reply a second wait goes on, with no awaited
  // id, until the handler sees "turn/completed".
  if (turn.kind == AwaitOutcome::Kind::Replied) {
    AwaitArgs args;
    args.deadline = SteadyClock::now() + std::chrono::seconds(120);
    args.method = "turn";
    args.cancelled = cancelled;
    AwaitOutcome end = co_await engine::codex_app::await_reply(server, std::move(args), handler);
    if (end.kind != AwaitOutcome::Kind::Finished)
      co_return fail("the turn did not end: " + engine::codex_app::failure_text(end.error));
  }
  // Taken before the server is ended, so that the shutdown is not part of the turn.
  Timed t = timed_since(t0, u0, deltas);
  (void)co_await engine::codex_app::terminate_app_server(server);
  co_return t;
}

// The bare reader: lines written by hand, every line read and dropped.
Result<Timed> bare(const std::string& codex, const fs::path& ws) {
  platform::SpawnOptions opts;
  opts.argv = {codex, "app-server"};
  opts.cwd = ws;
  opts.in = platform::Stdio::pipe();
  opts.out = platform::Stdio::pipe();
  // Nobody reads the child's errors here; a pipe left unread could fill up and stall it.
  opts.err = platform::Stdio::null();
  auto child = platform::spawn(opts);
  if (!child) return fail(child.error().text());
  // Taking the two ends over means that they are closed on every return, the early ones included.
  UniqueFd in = child->take_stdin(), out = child->take_stdout();
  auto write_line = [&](const Json& m) {
    // The protocol is one JSON value per line, so the newline is what completes a message.
    const std::string line = json::dump(m) + "\n";
    return ::write(in.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
  };
  // The same pipe size as our channel asks for, so that only the reading differs.
  (void)::fcntl(out.get(), F_SETPIPE_SZ, 1024 * 1024);
  // Holds what was read but not yet handed out, and it outlives each search: lines that arrive
  // together with a reply are still there for the next one.
  std::string pending;
  std::size_t from = 0;  // pending[from..] is not looked at yet
  char buf[1 << 16];
  // The next line that holds `needle`; every other line is dropped.
  auto until = [&](std::string_view needle, long* count,
                   std::string_view counted) -> std::optional<std::string> {
    for (;;) {
      // Goes through the complete lines only. For "a\nb\nc" it takes "a" and "b" and leaves from
      // at 4; the erase below then keeps "c" until the rest of that line is read.
      for (std::size_t nl; (nl = pending.find('\n', from)) != std::string::npos;) {
        const std::string_view line(pending.data() + from, nl - from);
        from = nl + 1;
        // The lines are searched as plain text and not parsed, which keeps the peer's work per
        // line as small as it can be.
        if (count && line.find(counted) != std::string_view::npos) ++*count;
        if (line.find(needle) != std::string_view::npos) return std::string(line);
      }
      // The used part is dropped once per read and not once per line, so the tail is moved only
      // once for a whole block.
      pending.erase(0, from);
      from = 0;
      const ssize_t n = ::read(out.get(), buf, sizeof buf);
      // End of output and a read error both end the search without a line; the caller turns that
      // into its own message.
      if (n <= 0) return std::nullopt;
      pending.append(buf, static_cast<std::size_t>(n));
    }
  };
  // The ids are fixed by hand, and the searches below look for the same numbers in the replies'
  // text, so the two must be changed together.
  auto request = [](int id, const char* method, Json params) {
    return Json::object({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
  };
  write_line(request(1, "initialize", init_params()));
  if (!until("\"id\":1", nullptr, "")) return fail("initialize got no reply");
  write_line(request(2, "thread/start", thread_params(ws)));
  auto started = until("\"id\":2", nullptr, "");
  if (!started) return fail("thread/start got no reply");
  // The whole line is parsed here, so the id lies under "result"; the channel's outcome hands over
  // the result itself.
  const std::string thread_id = Json::parse(*started)["result"]["thread"]["id"].get<std::string>();
  long deltas = 0;
  const Usage u0 = usage_now();
  const auto t0 = SteadyClock::now();
  write_line(request(3, "turn/start", turn_params(thread_id)));
  // Deltas are counted on the way to the end line, in the same pass that looks for it.
  if (!until("\"turn/completed\"", &deltas, "item/agentMessage/delta")) return fail("the turn did not end");
  Timed t = timed_since(t0, u0, deltas);
  // Closing the input, killing the child and waiting for it come after the timing; the wait
  // collects the process, so that rounds do not leave dead children behind.
  in.reset();
  (void)child->kill();
  (void)child->wait();
  return t;
}

}  // namespace

// Prepares private folders and a scripted model server, runs the rounds, cleans up and then
// prints. A wrong side returns 2, a failed setup or round 1.
int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1, here and for the rounds, so there is
  // at least one round to take a median of.
  const int deltas = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::string side = argc > 3 ? argv[3] : "both";
  if (side != "both" && side != "ours" && side != "bare") {
    std::fprintf(stderr, "the side is both, ours or bare\n");
    return 2;
  }
  const fs::path peers = QUILM_BENCH_PEERS;
  const fs::path codex = bench_codex::codex_program(peers);
  if (!fs::exists(codex)) {
    std::fprintf(stderr, "the pinned codex is not installed in tests/peers (scripts/setup)\n");
    return 1;
  }
  // The process id in the name keeps two benchmarks running at once out of each other's folders.
  const fs::path dir =
      fs::temp_directory_path() / ("quilm-bench-codex-channel-" + std::to_string(::getpid()));
  const fs::path home = dir / "home", codex_home = dir / "codex-home", ws = dir / "ws";
  for (const auto& d : {home, codex_home, ws}) fs::create_directories(d);
  bench_codex::private_homes(home, codex_home);

  Json turn = Json::object();
  turn["output"] = Json::array({Json::object({{"type", "message"}, {"deltas", Json::array()}})});
  // The pieces are "d0 ", "d1 " and so on, all in one message, so each turn streams the same text.
  for (int i = 0; i < deltas; ++i) turn["output"][0]["deltas"].push_back(fmt::format("d{} ", i));
  turn["usage"] = Json::parse(R"({"input_tokens":11,"output_tokens":7,"total_tokens":18})");
  Json script = Json::object();
  script["turns"] = Json::array();
  // Each round uses one turn per side, so 5 rounds need 10 of the 14 scripted here; the other four
  // are spare.
  for (int i = 0; i < 2 * rounds + 4; ++i) script["turns"].push_back(turn);
  bench_codex::ModelServer server;
  // The server must be up before the first round, as every app-server started below gets its
  // answers from it.
  if (!bench_codex::start_model_server(server, peers, dir, script["turns"], codex_home)) return 1;

  std::vector<double> our_ms, bare_ms, our_cpu, bare_cpu, our_sw, bare_sw;
  long our_deltas = 0, bare_deltas = 0;
  for (int r = 0; r < rounds; ++r) {
    if (side != "bare") {
      auto mine = runtime::block_on(ours(codex.string(), ws));
      if (!mine) {
        std::fprintf(stderr, "our channel failed: %s\n", mine.error().c_str());
        return 1;
      }
      our_ms.push_back(mine->ms);
      our_cpu.push_back(mine->cpu_ms);
      our_sw.push_back(static_cast<double>(mine->switches));
      // Only the last round's count is kept; it is printed as a check and takes no part in the
      // medians.
      our_deltas = mine->deltas;
    }
    if (side != "ours") {
      auto theirs = bare(codex.string(), ws);
      if (!theirs) {
        std::fprintf(stderr, "the bare reader failed: %s\n", theirs.error().c_str());
        return 1;
      }
      bare_ms.push_back(theirs->ms);
      bare_cpu.push_back(theirs->cpu_ms);
      bare_sw.push_back(static_cast<double>(theirs->switches));
      bare_deltas = theirs->deltas;
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  // Comes after the last block_on, when no coroutine needs the runtime any more.
  runtime::stop();

  const double o = bench_codex::median(our_ms), b = bench_codex::median(bare_ms);
  using bench_codex::median;
  // With one side alone there is nothing to divide by, so its own figures are printed and the
  // ratio is left out.
  if (side != "both") {
    const bool mine = side == "ours";
    std::printf("turn of %d deltas, %d rounds, %s alone: median %.1f ms, cpu %.1f ms, %.0f switches\n",
                deltas, rounds, side.c_str(), mine ? o : b, median(mine ? our_cpu : bare_cpu),
                median(mine ? our_sw : bare_sw));
    return 0;
  }
  std::printf(
      "this process during the turn: ours cpu %.1f ms, %.0f switches | bare cpu %.1f ms, %.0f switches\n",
      median(our_cpu), median(our_sw), median(bare_cpu), median(bare_sw));
  // The two counts stand beside the number asked for, so that a reader can see whether both sides
  // read the same stream before trusting the ratio.
  std::printf("turn of %d deltas (%ld seen by ours, %ld by the bare reader), %d rounds\n", deltas, our_deltas,
              bare_deltas, rounds);
  // The ratio is our median over the bare one: 105 ms against 100 ms gives 1.050, just at the
  // goal.
  std::printf(
      "ours (channel): median %.1f ms | bare line reader: median %.1f ms | ours/bare %.3f (goal <= 1.05)\n",
      o, b, o / b);
  return 0;
}
