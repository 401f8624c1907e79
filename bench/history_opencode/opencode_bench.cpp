// The OpenCode session document: render and save of a session of 5,000 messages in a real
// opencode.db, against `opencode export` of the same session, in alternating rounds; medians.
//
//   bench_history_opencode <data home> [messages=5000] [rounds=3] [opencode program]
//
// <data home> is an XDG_DATA_HOME in which the real program wrote at least one session
// (<data home>/opencode/opencode.db, for instance from the peer test's `opencode run`): the
// database is copied, and its first session is grown to the given number of messages by cloning
// its own user and assistant rows (text parts of corpus words), so every row has the program's own
// shape and schema.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "../corpus/corpus.h"
#include "../history_common/bench_common.h"
#include "core/sqlite.h"
#include "history/edit/opencode/document.h"

namespace stdfs = std::filesystem;
using namespace quilm::bench::history;
namespace oc = quilm::history::edit::opencode;
namespace sqlite = quilm::sqlite;

namespace {

// Since this never returns, callers may use a result right after the check that calls it.
// std::exit does not unwind main, so its closing remove_all is not reached and the temporary
// directory stays on disk.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Unwraps a result by moving the value out, or ends the program with `what` and the error's text.
// E must convert explicitly to std::string.
template <class T, class E>
T must(std::expected<T, E> r, const char* what) {
  if (!r) die(std::string(what) + ": " + std::string(r.error()));
  return std::move(*r);
}

struct Row {
  std::string id, data;
  std::int64_t created = 0;
};

// Binds `key` to ?1. The query must select id, data and creation time in that order, since the
// columns are read by position.
std::vector<Row> rows(sqlite::Connection& c, const std::string& sql, const std::string& key) {
  std::vector<Row> out;
  auto st = c.prepare(sql);
  if (!st || !st->bind(1, key)) die("query: " + sql);
  for (;;) {
    auto more = st->step();
    if (!more || !*more) break;
    out.push_back({st->row().get<std::string>(0).value(), st->row().get<std::string>(1).value(),
                   st->row().get<std::int64_t>(2).value()});
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: bench_history_opencode <data home> [messages] [rounds] [opencode]");
  const stdfs::path source = stdfs::absolute(argv[1]) / "opencode" / "opencode.db";
  // atoi gives 0 for text that is no number, so "abc" becomes 2 here: room for one user and one
  // assistant message.
  const int messages = argc > 2 ? std::max(2, std::atoi(argv[2])) : 5000;
  // At least one round, so each median has a sample.
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const std::string program =
      argc > 4 ? argv[4]
               : std::string(QUILM_SOURCE_DIR) + "/tests/peers/node_modules/opencode-linux-x64/bin/opencode";
  const stdfs::path dir = stdfs::temp_directory_path() / fmt::format("quilm-bench-opencode-{}", ::getpid());
  // The peer gets `data` as its XDG_DATA_HOME and looks for opencode/opencode.db below it, so both
  // sides work on this same copy.
  const stdfs::path data = dir / "share", db = data / "opencode" / "opencode.db";
  stdfs::create_directories(db.parent_path());
  stdfs::create_directories(dir / "config" / "opencode");
  {
    // Read-only, so the user's own database stays as it was.
    auto src =
        must(sqlite::Connection::open(source.string(), sqlite::open_flags::read_only), "open the source");
    // VACUUM INTO writes one self-contained file, including content still in the write-ahead log,
    // which a plain file copy could miss.
    if (!src.execute("VACUUM INTO ?1", db.string())) die("copy the database");
  }
  std::string id;
  {
    auto c = must(sqlite::Connection::open(db.string(), sqlite::open_flags::read_write), "open the copy");
    id = must(c.query_row("SELECT id FROM session ORDER BY time_created LIMIT 1",
                          [](const sqlite::Row& r) { return r.get<std::string>(0); }),
              "a session");
    auto ms = rows(
        c, "SELECT id, data, time_created FROM message WHERE session_id=?1 ORDER BY time_created, id", id);
    // These point into `ms`, which must not be resized while they are in use.
    const Row* user = nullptr;
    const Row* reply = nullptr;
    for (const Row& m : ms) {
      auto role = nlohmann::json::parse(m.data).value("role", "");
      if (role == "user" && !user) user = &m;
      if (role == "assistant" && !reply) reply = &m;
    }
    // Also ensures that `ms` is not empty, which ms.back() below relies on.
    if (!user || !reply) die("the session needs a user and an assistant message");
    auto user_parts =
        rows(c, "SELECT id, data, time_created FROM part WHERE message_id=?1 ORDER BY id", user->id);
    auto reply_parts =
        rows(c, "SELECT id, data, time_created FROM part WHERE message_id=?1 ORDER BY id", reply->id);
    // The fixed seed gives the same words on every run.
    std::mt19937_64 rng(5);
    quilm::bench::corpus::Words words(rng);
    // One transaction for all inserts, which saves a commit per row.
    if (!c.exec("BEGIN")) die("begin");
    std::int64_t t = ms.back().created + 1000;
    std::string last_user;
    // Counts on from the messages already there: with 2 present and 6 wanted, i runs from 2 to 5
    // and adds user, assistant, user, assistant. Times start one second after the newest message
    // and advance by a second, so clones sort last.
    for (int i = static_cast<int>(ms.size()); i < messages; ++i, t += 1000) {
      const bool is_user = i % 2 == 0;
      const Row& proto = is_user ? *user : *reply;
      // The zero-padded hex time makes ids sort by time as text: t=1000 and i=2 give
      // msg_0000000003e8bench000002.
      std::string mid = fmt::format("msg_{:012x}bench{:06}", t, i);
      auto md = nlohmann::json::parse(proto.data);
      if (md.contains("time") && md["time"].is_object()) md["time"]["created"] = t;
      // Points the reply at the latest cloned prompt instead of the prototype's parent.
      if (!is_user) md["parentID"] = last_user;
      if (is_user) last_user = mid;
      if (!c.execute(
              "INSERT INTO message(id, session_id, time_created, time_updated, data) VALUES(?1,?2,?3,?3,?4)",
              mid, id, t, md.dump()))
        die("insert a message");
      // Keeps the part ids of one message distinct, as they share t and i.
      int k = 0;
      for (const Row& p : is_user ? user_parts : reply_parts) {
        auto pd = nlohmann::json::parse(p.data);
        if (pd.value("type", "") == "text") pd["text"] = words.text(is_user ? 200 : 1500);
        if (!c.execute("INSERT INTO part(id, message_id, session_id, time_created, time_updated, data) "
                       "VALUES(?1,?2,?3,?4,?4,?5)",
                       fmt::format("prt_{:012x}bench{:06}{}", t, i, k++), mid, id, t, pd.dump()))
          die("insert a part");
      }
    }
    if (!c.exec("COMMIT")) die("commit");
  }
  // The save call takes the database path and the session id joined by the 0x1f separator.
  const std::string compound = db.string() + "\x1f" + id;
  // env -i drops the caller's environment, so personal settings cannot affect the peer; its
  // config, cache and state go below the temporary directory.
  const std::string env = fmt::format(
      "env -i HOME='{0}' PATH=/usr/bin:/bin XDG_DATA_HOME='{1}' XDG_CONFIG_HOME='{0}/config' "
      "XDG_CACHE_HOME='{0}/cache' "
      "XDG_STATE_HOME='{0}/state' OPENCODE_DISABLE_MODELS_FETCH=1 OPENCODE_DISABLE_DEFAULT_PLUGINS=1 "
      "OPENCODE_DISABLE_AUTOUPDATE=1 OPENCODE_DISABLE_LSP_DOWNLOAD=1 OPENCODE_DISABLE_SHARE=1",
      dir.string(), data.string());
  const std::string peer = fmt::format("cd '{}' && {} '{}' export {} >'{}/export.json' 2>/dev/null",
                                       dir.string(), env, program, id, dir.string());

  std::vector<double> render, save, exported;
  std::size_t text_bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t = Steady::now();
    // The time covers the shell, the program's start and writing the export to a file.
    if (std::system(peer.c_str()) != 0) die("opencode export failed: " + peer);
    exported.push_back(ms_since(t));

    t = Steady::now();
    // Opening the database counts towards the render, as the export must open it too.
    auto conn = must(oc::open_database(db, false), "open");
    auto doc = must(oc::render_document(conn, id), "render");
    auto [text, version] = must(oc::document_text(doc), "text");
    render.push_back(ms_since(t));
    text_bytes = text.size();

    // One text part changed per save.
    const std::string mark = fmt::format("edited in round {}", r);
    // The pattern is 9 characters long, so at + 9 is the first character of the value. The mark
    // holds only letters, digits and spaces and needs no JSON escaping.
    auto at = text.find("\"text\": \"");
    if (at == std::string::npos) die("no text part");
    std::string edited = text;
    edited.insert(at + 9, mark + " ");
    // The clock restarts here so that the search and the string copy are not charged to the save.
    t = Steady::now();
    (void)must(oc::save_session(compound, id, edited, version), "save");
    save.push_back(ms_since(t));
  }
  std::printf("OpenCode session of %d messages, document %.1f MiB; %d alternating rounds (medians)\n",
              messages, static_cast<double>(text_bytes) / 1048576.0, rounds);
  std::printf("render: %.0f ms   save of one changed part: %.0f ms   opencode export: %.0f ms\n",
              median(render), median(save), median(exported));
  std::printf("render / export %.3f (goal < 1)   peak RSS %ld MiB\n", median(render) / median(exported),
              peak_rss_mib());
  // With an error code, a failed removal does not throw and leaves the exit status at 0.
  std::error_code ec;
  stdfs::remove_all(dir, ec);
  return 0;
}
