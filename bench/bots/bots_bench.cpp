// The bot store at 1,000 bots with 20 KB souls, against peers measured in the same run:
//   - bot_list over the IPC socket through the dispatcher, against a python3 reader of the same
//     files (list, read, parse, sort; the interpreter's start is not timed);
//   - bot_create with those bots present, against one bot_list of them (the slug check reads
//     bot.json only);
//   - migrating 1,000 legacy agents, against writing the same 1,000 bots with write_bot_dir alone.
//
//   bench_bots [bots, default 1000] [rounds, default 5] [list: the two rows of the list only]
//
// Medians of the rounds; the ratios and the peak RSS come last.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "../../tests/app/served_host.h"
#include "../common/timing.h"
#include "bots/migrate.h"
#include "bots/store.h"
#include "core/env.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/record.h"
#include "platform/host/ipc_client.h"
#include "settings/db.h"
#include "settings/paths.h"

namespace {

namespace stdfs = std::filesystem;
using namespace quilm;
using bench::median;
using bench::ms_since;
using bench::peak_rss_mib;
using bench::Steady;

// Builds the same bot for the same number and soul, so the peer's folder and the listed store hold
// equal content. The id is padded to five digits and the slug is not: 7 gives id "bot-00007" and
// slug "bot-7".
bots::Bot sample(int i, const std::string& soul) {
  bots::Bot b;
  b.id = fmt::format("bot-{:05}", i);
  b.slug = fmt::format("bot-{}", i);
  b.name = fmt::format("Bot {}", i);
  b.avatar.type = "generated";
  b.soul = soul;
  b.instructions = "# rules\n";
  b.source = "custom";
  // Every tenth bot is pinned, so the sort has both a pinned and an unpinned group to order.
  b.pinned = i % 10 == 0;
  // The stamps repeat after 97 bots. Among 1,000 bots each stamp is shared by 10 or 11 of them, so
  // the order by name has ties to settle.
  b.createdAt = b.updatedAt = 1700000000000 + static_cast<std::uint64_t>(i % 97);
  return b;
}

// The three sorts run from the least to the most important key and rely on Python's sort being
// stable: pinned bots come first, then the newest, then the name by its bytes. The script times
// its own rounds and prints one number, their median.
const char* const kPythonReader = R"py(
import json, os, sys, time
root, rounds = sys.argv[1], int(sys.argv[2])
def read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except (OSError, UnicodeDecodeError):
        return ""
times = []
for _ in range(rounds):
    t = time.perf_counter()
    bots = []
    for name in os.listdir(root):
        d = os.path.join(root, name)
        if not os.path.isdir(d):
            continue
        try:
            with open(os.path.join(d, "bot.json"), encoding="utf-8") as f:
                meta = json.load(f)
        except (OSError, ValueError):
            continue
        meta["soul"] = read(os.path.join(d, "SOUL.md"))
        meta["instructions"] = read(os.path.join(d, "AGENTS.md"))
        bots.append(meta)
    bots.sort(key=lambda b: b["name"].encode())
    bots.sort(key=lambda b: b["updatedAt"], reverse=True)
    bots.sort(key=lambda b: not b["pinned"])
    times.append((time.perf_counter() - t) * 1000)
times.sort()
print(times[len(times) // 2])
)py";

// Returns the median the script prints, or -1 when the shell could not be started or nothing came
// out. A Python error goes to stderr, so it leaves the pipe empty and also ends as -1.
double python_list_ms(const stdfs::path& root, int rounds, const stdfs::path& scratch) {
  const stdfs::path script = scratch / "reader.py";
  (void)fs::write_file_atomic(script, kPythonReader);
  const std::string cmd = "python3 " + script.string() + " " + root.string() + " " + std::to_string(rounds);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[128] = {};
  const bool ok = std::fgets(buf, sizeof buf, p) != nullptr;
  pclose(p);
  return ok ? std::atof(buf) : -1;
}

// bot_list on a plain socket of its own: the time until its answer's line is in, and the time the
// IpcClient's reader then takes to turn that line into a value.
struct RawTimes {
  // -1 marks a point that was not reached.
  double first_ms = -1, line_ms = -1, parse_ms = -1;
};
// The caller passes the buffer in so that its capacity lasts from round to round: the first large
// answer makes it grow, and later ones mostly measure the socket.
RawTimes raw_list(const stdfs::path& socket, std::string& buf) {
  RawTimes out;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return out;
  const std::string request = R"({"id":1,"cmd":"bot_list","args":{}})"
                              "\n";
  buf.clear();
  auto t = Steady::now();
  // MSG_NOSIGNAL turns a closed peer into an error return; without it the SIGPIPE would end the
  // benchmark. A short send counts as a failure too.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return out;
  std::size_t scanned = 0;
  for (;;) {
    // Keeps at least 1 MiB free for the next recv. The capacity more than doubles each time, so a
    // long answer costs few copies.
    if (buf.capacity() - buf.size() < (1 << 20)) buf.reserve(buf.capacity() * 2 + (1 << 20));
    const std::size_t at = buf.size();
    // recv may write only into bytes the string owns, so the string is stretched to its whole
    // capacity first and cut back to what arrived afterwards.
    buf.resize(buf.capacity());
    const ssize_t n = ::recv(fd, buf.data() + at, buf.size() - at, 0);
    // An error returns -1, which would become a huge size without the clamp to 0.
    buf.resize(at + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n <= 0) break;
    if (out.first_ms < 0) out.first_ms = ms_since(t);
    // Only the bytes of this recv are searched for the newline; searching from the start each time
    // would make the cost grow with the square of the answer's length.
    if (std::memchr(buf.data() + scanned, '\n', buf.size() - scanned)) {
      out.line_ms = ms_since(t);
      break;
    }
    scanned = buf.size();
  }
  ::close(fd);
  if (out.line_ms < 0) return out;
  t = Steady::now();
  // With exceptions turned off, bad text gives a discarded value, which is checked once the clock
  // has been read.
  const Json answer = Json::parse(buf, nullptr, false);
  out.parse_ms = ms_since(t);
  // line_ms doubles as the success flag: main looks at it alone, so an answer that is not ok
  // resets it.
  if (answer.is_discarded() || !answer.value("ok", false)) out.line_ms = -1;
  return out;
}

}  // namespace

// Runs the migration rounds first, then fills the store afresh and runs the list and create rounds
// against a served host, all below one temporary home.
int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const bool list_only = argc > 3 && std::string_view(argv[3]) == "list";
  char tmpl[] = "/tmp/quilm-bench-bots-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const stdfs::path home = tmpl;
  // HOME has to point at the temporary folder before the paths are reset and the store is first
  // used, so that the benchmark works on its own files.
  env::set("HOME", home.string());
  paths::reset_for_tests();
  const stdfs::path app_home = home / ".quilm-next";
  stdfs::create_directories(app_home);
  const stdfs::path root = app_home / "bots";
  const std::string soul(20 * 1024, 's');

  // The peer of the migration first: the same bots written by the store's writer alone.
  std::vector<double> write_ms, migrate_ms;
  // With "list" there are no rounds here and both vectors stay empty; the report below skips their
  // medians for the same reason.
  for (int r = 0; r < (list_only ? 0 : rounds); ++r) {
    const stdfs::path plain = home / "plain";
    auto t = Steady::now();
    for (int i = 0; i < n; ++i) (void)bots::write_bot_dir(plain, sample(i, soul));
    write_ms.push_back(ms_since(t));
    (void)fs::remove_tree(plain);

    Json agents = Json::array();
    for (int i = 0; i < n; ++i)
      agents.push_back(
          {{"id", fmt::format("bot-{:05}", i)}, {"name", fmt::format("Bot {}", i)}, {"prompt", soul}});
    (void)fs::write_file_atomic(app_home / "agents.json", Json{{"agents", agents}}.dump());
    (void)fs::remove_tree(root);
    // The backup, the database and the bots of the round before are removed, so that each
    // migration starts from agents.json alone. This and the opening of the database stay outside
    // the timed part.
    stdfs::remove(app_home / "agents.json.migrated.bak");
    stdfs::remove(app_home / "app.db");
    auto db = db::Db::open(app_home / "app.db").value();
    t = Steady::now();
    auto migrated = bots::migrate_agents_json(*db);
    migrate_ms.push_back(ms_since(t));
    // A migration that brought over fewer bots would look fast, so the count must match exactly.
    if (!migrated || *migrated != static_cast<std::size_t>(n)) {
      std::fprintf(stderr, "migration failed\n");
      return 1;
    }
  }
  // The listed bots: the store's own files, some pinned.
  (void)fs::remove_tree(root);
  // Written anew in both modes, so the list rows start from the same bots whether or not a
  // migration ran.
  for (int i = 0; i < n; ++i) (void)bots::write_bot_dir(root, sample(i, soul));

  auto served = std::make_unique<app::testing::ServedHost>(home);
  served->start();
  auto client = host::IpcClient::connect(served->socket());
  if (!client) return 1;
  auto call = [&](std::string_view cmd, const Json& args) {
    // Three things must hold: the call went through, an answer is there, and the answer says ok.
    auto a = client->call("cmd", cmd, args, std::chrono::seconds(120), nullptr);
    return a && *a && (*a)->ok;
  };
  std::vector<double> list_ms, create_ms, python_ms, store_ms, write_json_ms, line_ms, parse_ms, first_ms;
  std::string raw_buf;
  for (int r = 0; r < rounds; ++r) {
    // Each round's figure is already the median of three passes inside the script; the report
    // takes the median of those.
    python_ms.push_back(python_list_ms(root, 3, home));
    auto t = Steady::now();
    auto listed = bots::list_bots();
    store_ms.push_back(ms_since(t));
    t = Steady::now();
    const std::string answer = json::write_compact(*listed);
    write_json_ms.push_back(ms_since(t));
    t = Steady::now();
    // A refused call returns early and would pull the median down, so it ends the run.
    if (!call("bot_list", Json::object())) return 1;
    list_ms.push_back(ms_since(t));
    const RawTimes raw = raw_list(served->socket(), raw_buf);
    if (raw.line_ms < 0) return 1;
    line_ms.push_back(raw.line_ms);
    first_ms.push_back(raw.first_ms);
    parse_ms.push_back(raw.parse_ms);
    t = Steady::now();
    // The name is that of sample bot 1, so the new bot meets a taken slug. It comes last in the
    // round, after every reader has listed the same bots; each round leaves one bot more for the
    // next.
    if (!call("bot_create", {{"input", {{"name", "Bot 1"}}}})) return 1;
    create_ms.push_back(ms_since(t));
  }
  const double list = median(list_ms), py = median(python_ms), create = median(create_ms);
  std::printf("bot_list of %d bots over IPC: %.1f ms; python3 reader: %.1f ms; ratio %.2fx (target <= 1.0)\n",
              n, list, py, list / py);
  std::printf("bot_create among them: %.1f ms; one bot_list: %.1f ms; ratio %.2fx (target <= 1.0)\n", create,
              list, create / list);
  if (!list_only) {
    const double write = median(write_ms), migrate = median(migrate_ms);
    std::printf("migrating %d agents: %.1f ms; write_bot_dir alone: %.1f ms; ratio %.2fx (target <= 1.5)\n",
                n, migrate, write, migrate / write);
  }
  std::printf("  bot_list: of which the store's read and sort: %.1f ms, the answer's JSON text: %.1f ms\n",
              median(store_ms), median(write_json_ms));
  std::printf("  over a plain socket the answer's first bytes come after %.1f ms, ", median(first_ms));
  std::printf("the line is in after %.1f ms, then its parse by the client's reader: %.1f ms\n",
              median(line_ms), median(parse_ms));
  std::printf("peak RSS %ld MiB\n", peak_rss_mib());
  // Assigning an error destroys the client, so its connection is gone before the host stops; the
  // folder goes last, when nothing is serving from it.
  client = fail("closed");
  served.reset();
  (void)fs::remove_tree(home);
  return 0;
}
