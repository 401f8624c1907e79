// OpenCode keeps a session either in its SQLite database (message and part rows holding JSON) or
// in a JSON storage tree (session/PROJECT/ID.json, message/ID/*.json, part/MESSAGE-ID/*.json).

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <system_error>

#include "core/fs.h"
#include "core/record_values.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "history/extract/messages.h"
#include "history/text.h"

namespace quilm::history::extract {

namespace stdfs = std::filesystem;

namespace {

// Both storages stop at this many messages, but they cut differently. The database query orders by
// time first, so the earliest are kept; the tree cuts the sorted file names before a time has been
// read.
constexpr std::int64_t kMaxMessages = 4096;
constexpr std::int64_t kMaxParts = 512;
// In a summary a part file is read up to this many bytes. A larger one is cut in the middle of its
// JSON, and a part that does not parse is left out.
constexpr std::size_t kSummaryPartCap = 262144;
// No storage file of a sane session comes near this; a larger one is not read at all.
constexpr std::size_t kMaxJsonFile = std::size_t{64} << 20;

// Null stands for anything missing, so lookups nest without a check between them: `oc_at(oc_at(v,
// "time"), "created")` is null when either key is absent. The result points into `v` and lasts no
// longer than it.
const Json* oc_at(const Json* v, const char* key) {
  if (!v || !v->is_object()) return nullptr;
  auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}

std::optional<std::int64_t> oc_int(const Json* v) { return v ? json::int64_of(*v) : std::nullopt; }

std::optional<std::string> oc_str(const Json* v) {
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// The number keeps its own JSON type, which the token total later looks at to choose between an
// integer and a floating sum.
Json count_or_zero(const Json* v) {
  if (v && v->is_number()) return *v;
  return 0;
}

// The common form both storages are brought to, so that the conversion to messages need not know
// where a session came from.
struct OcMessage {
  Json record;
  std::vector<Json> parts;
};

// Message rows are collected in full before the first part query runs. A failure gives what has
// been gathered so far, which may be nothing, and is not reported.
std::vector<OcMessage> from_database(std::string_view db, std::string_view id) {
  std::vector<OcMessage> out;
  auto conn = sqlite::Connection::open(std::string(db), sqlite::open_flags::read_only);
  if (!conn) return out;
  auto st =
      conn->prepare("SELECT id, data FROM message WHERE session_id=?1 ORDER BY time_created, id LIMIT ?2");
  if (!st || !st->bind_all(id, kMaxMessages)) return out;
  // One transaction spans the message query and the part queries, so a session being written to is
  // read as of one moment. If it cannot be opened, the reading goes on without it.
  ReadSnapshot snapshot(*conn);
  std::vector<std::pair<std::string, Json>> rows;
  for (;;) {
    auto more = st->step();
    // An error and the last row end the loop alike; the rows before it are kept.
    if (!more || !*more) break;
    auto mid = st->row().get<std::string>(0);
    auto data = st->row().get<std::string>(1);
    if (!mid || !data) continue;
    auto v = json::parse(*data);
    if (!v) continue;
    rows.emplace_back(std::move(*mid), std::move(*v));
  }
  // The limit here is per message. If this statement cannot be prepared, the messages are still
  // returned, without parts.
  auto parts = conn->prepare("SELECT data FROM part WHERE message_id=?1 ORDER BY time_created, id LIMIT ?2");
  for (auto& [mid, record] : rows) {
    OcMessage m{std::move(record), {}};
    if (parts) {
      // SQLite refuses to bind to a statement that has been stepped and not reset, so this has to
      // come before `bind_all` for each message.
      parts->reset();
      if (parts->bind_all(mid, kMaxParts)) {
        for (;;) {
          auto more = parts->step();
          if (!more || !*more) break;
          auto data = parts->row().get<std::string>(0);
          if (!data) continue;
          if (auto v = json::parse(*data)) m.parts.push_back(std::move(*v));
        }
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

// The session file's path alone is used, its content is not read. For ROOT/session/p1/abc.json the
// messages are sought in ROOT/message/abc and the parts in ROOT/part/MESSAGE-ID.
std::vector<OcMessage> from_tree(const stdfs::path& session_file, bool summary) {
  std::vector<OcMessage> out;
  stdfs::path project = session_file.parent_path();
  stdfs::path session_dir = project.parent_path();
  if (session_dir.filename() != "session") return out;
  stdfs::path root = session_dir.parent_path();
  std::string id = session_file.stem().string();
  struct Loaded {
    std::string name;
    Json record;
    std::int64_t created;
  };
  std::vector<Loaded> records;
  // Shared by all the reads below, so its memory is reused from file to file; each read overwrites
  // it.
  std::string data;
  auto parse = [&](const JsonFolder& folder, const std::string& name, bool capped,
                   std::size_t cap) -> std::optional<Json> {
    if (!folder.read(name, capped, cap, data)) return std::nullopt;
    auto v = json::parse(data);
    if (!v) return std::nullopt;
    return std::move(*v);
  };
  const JsonFolder messages(root / "message" / id);
  for (std::string& name : messages.names(kMaxMessages)) {
    auto v = parse(messages, name, false, 0);
    if (!v) continue;
    // A message without a readable creation time sorts after the dated ones instead of being
    // dropped.
    std::int64_t created = oc_int(oc_at(oc_at(&*v, "time"), "created")).value_or(INT64_MAX);
    records.push_back({std::move(name), std::move(*v), created});
  }
  // (The files of one folder: their names order them as their paths do.)
  std::stable_sort(records.begin(), records.end(), [](const Loaded& a, const Loaded& b) {
    return a.created != b.created ? a.created < b.created : a.name < b.name;
  });
  for (Loaded& r : records) {
    OcMessage m{std::move(r.record), {}};
    // The parts folder is named by the id inside the record, not by the file's name. A message
    // without a string id is kept with no parts.
    if (auto mid = oc_str(oc_at(&m.record, "id"))) {
      const JsonFolder parts(root / "part" / *mid);
      // Parts follow the order of their file names; their times are not looked at, unlike in the
      // database query.
      for (const std::string& name : parts.names(kMaxParts))
        if (auto v = parse(parts, name, summary, kSummaryPartCap)) m.parts.push_back(std::move(*v));
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Called before a reasoning or tool part is added, so that the text gathered ahead of it comes out
// ahead of it. Blank text is not cleared: it stays in `pending` and leads whatever text follows.
void oc_flush(std::vector<ParsedMessage>& out, std::string& pending, const std::optional<std::string>& ts,
              const std::string& role) {
  if (text::trim(pending).empty()) return;
  out.push_back(new_message(role, std::move(pending), ts));
  pending.clear();
}

}  // namespace

// SQLite refuses a BEGIN inside a running transaction. Remembering whether this one succeeded
// keeps the destructor from committing a transaction that somebody else began.
ReadSnapshot::ReadSnapshot(sqlite::Connection& conn) : conn_(conn), open_(conn.exec("BEGIN").has_value()) {}

ReadSnapshot::~ReadSnapshot() {
  if (open_) (void)conn_.exec("COMMIT");
}

namespace {

// `read_json_bytes` of `name`, opened relative to the folder `dir` (AT_FDCWD: as a path).
bool read_json_bytes_at(int dir, const char* name, bool capped, std::size_t cap, std::string& out) {
  auto opened = fs::open_placed_at(dir, name, name);
  if (!opened) return false;
  UniqueFd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return false;
  std::size_t want = static_cast<std::size_t>(st.st_size);
  // The cap is applied before the size limit, so with a cap of 262144 a 100 MiB file is still read
  // for its first 262144 bytes, while an uncapped read of it is refused.
  if (capped) want = std::min(want, cap);
  if (want > kMaxJsonFile) return false;
  // Reserved beyond the size so that the parser's padding is there after the bytes. The later
  // `resize` only shrinks the string, which leaves that room in place.
  out.reserve(want + kJsonBytesPadding);
  out.resize(want);
  std::size_t got = 0;
  while (got < want) {
    ssize_t r = ::read(fd.get(), out.data() + got, want - got);
    if (r < 0 && errno == EINTR) continue;
    // A file that became shorter, or a read error, ends the loop; the bytes read until then are
    // still returned with true, and it is left to the parse to reject them.
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return true;
}

}  // namespace

// A folder that cannot be opened leaves `fd_` negative: `names` then gives an empty list and
// `read` gives false, so callers need no check of their own.
JsonFolder::JsonFolder(const stdfs::path& folder)
    : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

JsonFolder::~JsonFolder() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> JsonFolder::names(std::size_t limit) const {
  std::vector<std::string> out;
  if (fd_ < 0) return out;
  // The listing reads through its own descriptor, so that this one stays open for the files.
  const int listed = ::dup(fd_);
  if (listed < 0) return out;
  // On success the stream owns `listed` and `closedir` closes it; on failure it must be closed
  // here. A duplicate shares its read position with `fd_`, hence the rewind, without which a
  // second listing would begin where the first ended.
  DIR* dir = ::fdopendir(listed);
  if (!dir) {
    ::close(listed);
    return out;
  }
  ::rewinddir(dir);
  while (const dirent* e = ::readdir(dir)) {
    // What has the extension ".json": a name that ends so and is more than the extension alone.
    const std::string_view name(e->d_name);
    if (name.size() > 5 && name.ends_with(".json")) out.emplace_back(name);
  }
  ::closedir(dir);
  // Sorted before the cut, because `readdir` gives no particular order: the limit then keeps the
  // same first names each time.
  std::sort(out.begin(), out.end());
  if (out.size() > limit) out.resize(limit);
  return out;
}

bool JsonFolder::read(const std::string& name, bool capped, std::size_t cap, std::string& out) const {
  return fd_ >= 0 && read_json_bytes_at(fd_, name.c_str(), capped, cap, out);
}

std::vector<stdfs::path> list_json_files(const stdfs::path& folder, std::size_t limit) {
  std::vector<stdfs::path> out;
  for (std::string& name : JsonFolder(folder).names(limit)) out.push_back(folder / name);
  return out;
}

bool read_json_bytes(const stdfs::path& path, bool capped, std::size_t cap, std::string& out) {
  return read_json_bytes_at(AT_FDCWD, path.c_str(), capped, cap, out);
}

std::optional<Json> read_json_file(const stdfs::path& path, bool capped, std::size_t cap) {
  std::string data;
  if (!read_json_bytes(path, capped, cap, data)) return std::nullopt;
  auto v = json::parse(data);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Each message's parts become a run of messages in `produced`: adjacent text is joined in
// `pending`, while reasoning and tool parts stand alone. Usage is attached once the run is
// complete, and `clean_message` then decides what reaches the result.
std::vector<ParsedMessage> parse_opencode_session(const std::string& path, bool summary,
                                                  const std::set<std::string>& accepted) {
  std::vector<OcMessage> messages;
  // A path that splits names a database and a session id in it; any other is taken as a session
  // file of the tree. `summary` shortens reads in the tree alone.
  if (auto split = split_compound_path(path))
    messages = from_database(split->first, split->second);
  else
    messages = from_tree(path, summary);
  std::vector<ParsedMessage> result;
  for (OcMessage& msg : messages) {
    const Json* rec = &msg.record;
    std::string role = oc_str(oc_at(rec, "role")).value_or("");
    if (role != "user" && role != "assistant") continue;
    const Json* time = oc_at(rec, "time");
    auto created = oc_int(oc_at(time, "created"));
    auto completed = oc_int(oc_at(time, "completed"));
    std::optional<std::string> ts =
        created ? std::optional<std::string>(std::to_string(*created)) : std::nullopt;
    std::optional<std::uint64_t> duration;
    // Both times are needed and must be in order: 1000 and 4500 give 3500, while 4500 and 1000
    // give no duration. Subtracting as unsigned avoids signed overflow for extreme values.
    if (created && completed && *completed >= *created)
      duration = static_cast<std::uint64_t>(*completed) - static_cast<std::uint64_t>(*created);
    std::optional<std::string> model = oc_str(oc_at(oc_at(rec, "model"), "modelID"));
    if (!model) model = oc_str(oc_at(rec, "modelID"));
    std::vector<ParsedMessage> produced;
    std::string pending;
    std::vector<std::string> images;
    std::optional<Json> usage;
    for (const Json& part : msg.parts) {
      std::string type = json_type(part);
      std::optional<std::string> pts = ts;
      // A part's own start time wins over the message's, which remains the fallback.
      if (auto s = oc_int(oc_at(oc_at(&part, "time"), "start"))) pts = std::to_string(*s);
      if (type == "text") {
        // Joined with no separator: "Hel" and "lo" become "Hello".
        if (auto t = oc_str(oc_at(&part, "text"))) pending += *t;
      } else if (type == "reasoning") {
        oc_flush(produced, pending, pts, role);
        if (auto t = oc_str(oc_at(&part, "text")); t && !text::trim(*t).empty())
          produced.push_back(new_message("thinking", *t, pts));
      } else if (type == "tool") {
        oc_flush(produced, pending, pts, role);
        const Json* state = oc_at(&part, "state");
        std::string name = oc_str(oc_at(&part, "tool")).value_or("tool");
        ParsedMessage m =
            tool_message(std::move(name), oc_at(state, "input"), oc_str(oc_at(&part, "callID")), pts);
        if (const Json* o = oc_at(state, "output");
            o && o->is_string() && !text::trim(o->get_ref<const std::string&>()).empty())
          m.result = *o;
        produced.push_back(std::move(m));
      } else if (type == "step-finish") {
        const Json* tokens = oc_at(&part, "tokens");
        // A step without a tokens object leaves the usage of an earlier step standing.
        if (!tokens || !tokens->is_object()) continue;
        const Json* cache = oc_at(tokens, "cache");
        Json in = count_or_zero(oc_at(tokens, "input")), outp = count_or_zero(oc_at(tokens, "output")),
             reasoning = count_or_zero(oc_at(tokens, "reasoning"));
        Json u = Json::object();
        u["input_tokens"] = in;
        u["output_tokens"] = outp;
        u["cache_read_input_tokens"] = count_or_zero(oc_at(cache, "read"));
        u["cache_creation_input_tokens"] = count_or_zero(oc_at(cache, "write"));
        // The sum stays an integer as long as all three counts are: 100, 20 and 5 give 125. One
        // fractional count turns it into a double. The cache counts are not added.
        if (in.is_number_integer() && outp.is_number_integer() && reasoning.is_number_integer())
          u["total_tokens"] =
              in.get<std::int64_t>() + outp.get<std::int64_t>() + reasoning.get<std::int64_t>();
        else
          u["total_tokens"] = in.get<double>() + outp.get<double>() + reasoning.get<double>();
        // Replaces the usage of the step before, so the counts are those of the last step and not
        // a sum over the steps.
        usage = std::move(u);
      } else if (type == "file" && !summary) {
        auto mime = oc_str(oc_at(&part, "mime"));
        auto url = oc_str(oc_at(&part, "url"));
        if (mime && mime->starts_with("image/") && url) images.push_back(*url);
      }
    }
    // What is still pending is the text after the last flush. It takes the message's own time, not
    // a part's, and carries the images gathered from all the parts.
    if (!text::trim(pending).empty() || !images.empty()) {
      ParsedMessage m = new_message(role, std::move(pending), ts);
      m.images = std::move(images);
      m.model = model;
      m.duration_ms = duration;
      produced.push_back(std::move(m));
    }
    if (usage) {
      bool placed = false;
      // Searched from the back, passing over tool messages: after text, thinking and tool, the
      // usage goes to the thinking message.
      for (auto it = produced.rbegin(); it != produced.rend(); ++it)
        if (it->role == role || it->role == "thinking") {
          it->usage = usage;
          placed = true;
          break;
        }
      if (!placed) {
        // With nothing but tool messages, or none at all, the usage travels in a carrier message
        // of its own, which the summary's `push` does not count.
        ParsedMessage u = new_message("__usage__", "", ts);
        u.usage = std::move(usage);
        produced.push_back(std::move(u));
      }
    }
    for (ParsedMessage& m : produced)
      if (auto c = clean_message(std::move(m), accepted)) result.push_back(std::move(*c));
  }
  return result;
}

}  // namespace quilm::history::extract
