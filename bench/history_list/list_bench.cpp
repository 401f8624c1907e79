// `list_sessions` through the IPC socket of a running quilm-next over the index of the corpus
// (about 10k rows), p50/p99, against the sqlite3 program running the same statement on the same
// file (one process per query: what a script without us does), in alternating rounds, once the
// message index's first pass after start-up has ended and the server has gone idle (a few calls are
// timed during the pass as well).
//
//   bench_history_list <home> [queries per round=100] [rounds=5]
//
// <home> holds a corpus indexed by bench_history_scan (<home>/.quilm-bench/app.db); its index is
// copied into the application home that quilm-next is started with (HOME=<home>), unless
// QUILM_BENCH_REUSE is set and that home already holds a database. QUILM_BENCH_PROGRAM, when set,
// is the quilm-next that is started instead of this build's.
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../history_common/bench_common.h"
#include "core/record.h"
#include "history/reader.h"
#include "platform/host/ipc_client.h"
#include "settings/db.h"

extern char** environ;

namespace stdfs = std::filesystem;
using namespace quilm::bench::history;
using namespace std::chrono_literals;

namespace {

// The list statement of the session list, as the body runs it.
const char* kListSql =
    "SELECT s.engine, s.session_id, s.workspace_path, s.file_path, s.file_size, s.file_mtime_ms, "
    "s.title, s.preview, s.created_at, s.updated_at, s.message_count, s.pinned, s.custom_title, "
    "m.model, e.effort, p.provider_id FROM sessions s "
    "LEFT JOIN session_models m ON m.engine = s.engine AND m.session_id = s.session_id "
    "LEFT JOIN session_efforts e ON e.engine = s.engine AND e.session_id = s.session_id "
    "LEFT JOIN session_providers p ON p.engine = s.engine AND p.session_id = s.session_id "
    "WHERE NOT EXISTS (SELECT 1 FROM session_archives a WHERE a.engine = s.engine AND a.session_id = "
    "s.session_id) "
    "ORDER BY COALESCE(s.updated_at, 0) DESC";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_history_list <home> [queries] [rounds]\n");
    return 2;
  }
  const stdfs::path home = stdfs::absolute(argv[1]);
  const int n = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  const stdfs::path index = home / ".quilm-bench" / "app.db", app_home = home / ".quilm-next";
  if (!stdfs::exists(index)) {
    std::fprintf(stderr, "%s is missing: run bench_history_scan on this home first\n", index.c_str());
    return 2;
  }
  stdfs::create_directories(app_home);
  // QUILM_BENCH_REUSE=1 keeps the application database of the last run (with its message index,
  // or as far as that run's pass came) instead of starting from the scan's index again.
  const bool reuse = std::getenv("QUILM_BENCH_REUSE") && stdfs::exists(app_home / "app.db");
  stdfs::remove(app_home / "ipc.sock");
  if (!reuse) {
    for (const char* f : {"app.db-wal", "app.db-shm"}) stdfs::remove(app_home / f);
    stdfs::copy_file(index, app_home / "app.db", stdfs::copy_options::overwrite_existing);
  }

  // In this process, before the server starts: the list's answer bytes written from its records'
  // value tree (as the body answered before) against written straight from the rows, alternating.
  std::vector<double> tree_ms, text_ms, statement_ms;
  {
    auto db = quilm::db::Db::open(app_home / "app.db");
    if (!db) {
      std::fprintf(stderr, "app.db: %s\n", db.error().c_str());
      return 1;
    }
    for (int i = 0; i < 10; ++i) {
      auto t = Steady::now();
      {
        auto records = quilm::history::reader::query_sessions(**db);
        std::string line = quilm::json::to_value(records.value())
                               .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      }
      tree_ms.push_back(ms_since(t));
      t = Steady::now();
      { auto bytes = quilm::history::reader::query_sessions_json(**db).value(); }
      text_ms.push_back(ms_since(t));
      // The list statement as written, its rows stepped and nothing read from them: what SQLite
      // alone spends on the sorted list.
      t = Steady::now();
      {
        auto conn = (*db)->reader();
        auto st = conn->prepare(kListSql).value();
        while (st.step().value()) {
        }
      }
      statement_ms.push_back(ms_since(t));
    }
  }

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("HOME=")) env_text.emplace_back(*e);
  env_text.push_back("HOME=" + home.string());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // QUILM_BENCH_PROGRAM names another build's quilm-next (the old one, for an A/B on one corpus).
  std::string program =
      std::getenv("QUILM_BENCH_PROGRAM") ? std::getenv("QUILM_BENCH_PROGRAM") : QUILM_NEXT_PROGRAM;
  std::vector<char*> args{program.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, args.data(), envp.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", program.c_str());
    return 1;
  }
  std::optional<quilm::host::IpcClient> client;
  for (int i = 0; i < 600 && !client; ++i) {
    if (auto c = quilm::host::IpcClient::connect(app_home / "ipc.sock")) {
      if (auto w = c->call("host", "windows", nlohmann::ordered_json::object(), 10s); w && *w && (*w)->ok)
        client = std::move(*c);
    }
    if (!client) std::this_thread::sleep_for(100ms);
  }
  auto stop = [&] {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  };
  if (!client) {
    std::fprintf(stderr, "quilm-next did not serve its socket\n");
    stop();
    return 1;
  }
  std::size_t rows = 0;
  {
    auto a = client->call("cmd", "list_sessions", nlohmann::ordered_json::object(), 60s);
    if (!a || !*a || !(*a)->ok) {
      std::fprintf(stderr, "list_sessions failed\n");
      stop();
      return 1;
    }
    rows = (*a)->payload.size();
  }
  // The timed calls read the answer line as bytes, as the sqlite3 program's output goes to
  // /dev/null unparsed: the client's own JSON parse of ~10k rows is not part of the command.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (app_home / "ipc.sock").c_str());
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "cannot connect\n");
    stop();
    return 1;
  }
  std::string buf;
  std::size_t scanned = 0;  // `buf` holds no line break before this
  std::uint64_t next_id = 1000;
  auto call = [&] {
    const std::string id = fmt::format("{{\"id\":{},", ++next_id);
    const std::string req = id + "\"cmd\":\"list_sessions\",\"args\":{}}\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) std::exit(1);
    for (;;) {
      // Each byte is looked at once for the line break: a client that searched the whole line
      // again after every read would spend milliseconds of its own on a multi-megabyte answer.
      std::size_t nl;
      while ((nl = buf.find('\n', scanned)) == std::string::npos) {
        scanned = buf.size();
        char chunk[1 << 16];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) std::exit(1);
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      const bool mine = buf.compare(0, id.size(), id) == 0;
      const bool ok = mine && buf.find("\"ok\":true", id.size()) < nl;
      buf.erase(0, nl + 1);
      scanned = 0;
      if (!mine) continue;  // an event line
      if (!ok) {
        std::fprintf(stderr, "list_sessions failed\n");
        std::exit(1);
      }
      return;
    }
  };
  for (int i = 0; i < 5; ++i) call();  // warm, and past the start-up scan

  // The start-up scan is followed by the message index's first pass over every transcript, which
  // shares the two cores and the database with the list. A few calls are timed while it runs; the
  // rounds below start once nothing is pending.
  auto pending = [&]() -> std::int64_t {
    auto a = client->call("cmd", "search_messages", nlohmann::ordered_json::object({{"query", ""}}), 60s);
    if (!a || !*a || !(*a)->ok) return -1;
    return (*a)->payload.value("pending", std::int64_t{-1});
  };
  std::vector<double> during;
  const auto index_started = Steady::now();
  while (during.size() < 20 && pending() > 0) {
    auto t = Steady::now();
    call();
    during.push_back(ms_since(t));
  }
  std::int64_t left = pending();
  while (left != 0 && ms_since(index_started) < 15 * 60 * 1000.0) {
    // Asking the index's state through the socket is all there is to wait on; the pass takes
    // minutes, so a poll twice a second costs it nothing and rounds the figure to 0.5 s.
    std::this_thread::sleep_for(500ms);
    left = pending();
  }
  const double index_ms = ms_since(index_started);
  // Nothing pending does not mean nothing runs: the start-up scan and the calls above may still be
  // finishing, on the same two cores as the timed calls. The rounds start once the server has used
  // at most 2 clock ticks of processor time over half a second.
  auto server_ticks = [&]() -> long long {
    std::FILE* f = std::fopen(fmt::format("/proc/{}/stat", pid).c_str(), "r");
    if (!f) return -1;
    char text[1024];
    const std::size_t got = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[got] = '\0';
    // After the name in parentheses: state, then 10 fields before utime and stime.
    const char* p = std::strrchr(text, ')');
    unsigned long long utime = 0, stime = 0;
    if (!p ||
        std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
      return -1;
    return static_cast<long long>(utime + stime);
  };
  const auto idle_started = Steady::now();
  for (long long before = server_ticks(); before >= 0 && ms_since(idle_started) < 60 * 1000.0;) {
    std::this_thread::sleep_for(500ms);
    const long long now = server_ticks();
    if (now < 0 || now - before <= 2) break;
    before = now;
  }
  const double idle_ms = ms_since(idle_started);

  const std::string peer =
      fmt::format("sqlite3 -json '{}' \"{}\" >/dev/null", (app_home / "app.db").string(), kListSql);
  std::vector<double> ours, theirs;
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < n; ++i) {
      auto t = Steady::now();
      call();
      ours.push_back(ms_since(t));
    }
    for (int i = 0; i < n / 5 + 1; ++i) {
      auto t = Steady::now();
      (void)std::system(peer.c_str());
      theirs.push_back(ms_since(t));
    }
  }
  ::close(fd);
  // The server's peak resident size, read before it ends.
  long server_peak_kib = -1;
  if (FILE* f = std::fopen(fmt::format("/proc/{}/status", pid).c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "VmHWM: %ld kB", &server_peak_kib) == 1) break;
    std::fclose(f);
  }
  stop();
  std::printf("%zu sessions listed; %d rounds of %d calls, the sqlite3 program in between\n", rows, rounds,
              n);
  if (!during.empty())
    std::printf("while the message index's first pass ran: %zu calls, p50 %.2f ms, max %.2f ms\n",
                during.size(), percentile(during, .5), *std::max_element(during.begin(), during.end()));
  std::printf(
      "message index: %s after %.0f ms, the server idle %.0f ms later; the rounds below ran after it\n",
      left == 0 ? "nothing pending" : "still pending", index_ms, idle_ms);
  std::printf("list_sessions over the socket: p50 %.2f ms, p99 %.2f ms (goal p99 <= 50)\n",
              percentile(ours, .5), percentile(ours, .99));
  std::printf("sqlite3 -json, same statement:  p50 %.2f ms, p99 %.2f ms\n", percentile(theirs, .5),
              percentile(theirs, .99));
  std::printf("ratio p50 %.2f, p99 %.2f (goal <= 1.5)\n", percentile(ours, .5) / percentile(theirs, .5),
              percentile(ours, .99) / percentile(theirs, .99));
  std::printf("in process, records' value tree vs text from the rows: median %.2f vs %.2f ms\n",
              median(tree_ms), median(text_ms));
  std::printf("in process, the list statement alone (rows stepped, not read): median %.2f ms\n",
              median(statement_ms));
  std::printf("quilm-next peak RSS %ld MiB\n", server_peak_kib < 0 ? -1 : server_peak_kib / 1024);
  return 0;
}
