#include "history/edit/native.h"

#include <fmt/format.h>
#include <simdjson.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <span>
#include <vector>

#include "core/beside.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/record.h"
#include "core/text.h"
#include "engine/registry.h"
#include "history/discovery.h"
#include "history/edit/opencode/document.h"
#include "history/edit/shared_bytes.h"
#include "history/history.h"
#include "history/reader.h"
#include "history/scanner.h"
#include "history/text.h"
#include "settings/db.h"

namespace quilm::history::edit {

QUILM_JSON_DEFINE(SessionFileDocument) = {
    {"path", &R::path},
    {"name", &R::name},
    {"text", &R::text},
    {"version", &R::version},
};

namespace stdfs = std::filesystem;

namespace {

Result<std::pair<std::string, std::string>> read_opencode(const std::string& file, std::string_view id) {
  QTRY_VOID(opencode::check_session_id(id));
  auto split = split_compound_path(file);
  if (!split) {
    auto tree = QTRY(opencode::read_storage_tree(file, id));
    return opencode::document_text(tree.document);
  }
  stdfs::path db(std::string(split->first));
  QTRY_VOID(opencode::check_database_address(db, split->second, id));
  auto conn = QTRY(opencode::open_database(db, false));
  auto tx = conn.transaction(sqlite::Transaction::Kind::deferred);
  if (!tx) return fail(tx.error().message);
  Json doc = QTRY(opencode::render_document(conn, id));
  return opencode::document_text(doc);
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool line_family(std::string_view engine) {
  return engine == "claude" || engine == "qoder" || engine == "qoder-cn";
}

std::optional<std::string_view> record_type(std::string_view engine) {
  if (engine == "codex") return "session_meta";
  if (engine == "pi" || engine == "omp" || engine == "dsh") return "session";
  return std::nullopt;
}

std::string mismatch(std::string_view engine, std::string_view id) {
  return fmt::format("native source path does not match {}/{}", engine, id);
}

}  // namespace

Result<std::string> decode_dsh_bytes(std::string_view bytes, std::string_view label) {
  ZSTD_DStream* z = ZSTD_createDStream();
  if (!z) return fail(fmt::format("{}: cannot create a decoder", label));
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> owned(z, &ZSTD_freeDStream);
  std::size_t rc = ZSTD_initDStream(z);
  if (ZSTD_isError(rc)) return fail(fmt::format("{}: {}", label, ZSTD_getErrorName(rc)));
  std::string out;
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  const std::size_t cap = COMPLETE_DOCUMENT_LIMIT + 1;
  std::size_t last = 1;
  while (out.size() < cap) {
    std::size_t old = out.size();
    out.resize(std::min(cap, old + std::max<std::size_t>(ZSTD_DStreamOutSize(), old / 2)));
    ZSTD_outBuffer ob{out.data() + old, out.size() - old, 0};
    last = ZSTD_decompressStream(z, &ob, &in);
    out.resize(old + ob.pos);
    if (ZSTD_isError(last)) return fail(fmt::format("{}: {}", label, ZSTD_getErrorName(last)));
    if (last == 0 && in.pos == in.size) break;
    if (ob.pos == 0 && in.pos == in.size) {
      if (last != 0) return fail(fmt::format("{}: truncated zstd stream", label));
      break;
    }
  }
  return out;
}

namespace {

void mark_changed(const HistoryServices& services, std::string_view engine, std::string_view id,
                  const stdfs::path& loc) {
  if (services.page_cache) reader::invalidate_page_cache(*services.page_cache, loc.string());
  if (!services.db) return;
  auto writer = services.db->writer();
  auto r =
      writer->execute("UPDATE sessions SET file_mtime_ms=-1 WHERE engine=?1 AND session_id=?2", engine, id);
  if (r) {
    auto d = writer->execute("DELETE FROM meta WHERE key='stat_signature'");
    if (!d) r = std::unexpected(d.error());
  }
  if (!r)
    log::line("history", fmt::format("re-index {}/{} after native save: {}", engine, id, r.error().message));
}

}  // namespace

Result<void> require_supported_engine(std::string_view engine) {
  for (std::string_view e :
       {"claude", "qoder", "qoder-cn", "codex", "pi", "omp", "dsh", "kimi", "grok", "minimax", "opencode"})
    if (e == engine) return {};
  return fail(fmt::format("unsupported native session engine: {}", engine));
}

Result<void> validate_session_id(std::string_view id) {
  auto bad = [] { return fail(std::string("invalid native session id")); };
  if (id.empty() || id == "." || id == ".." || !text::is_valid_utf8(id)) return bad();
  std::size_t i = 0;
  bool first = true;
  char32_t c = 0;
  while (i < id.size()) {
    c = text::next_code_point(id, i);
    if (first && unicode_space(c)) return bad();
    first = false;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '/' || c == ':' || c == '\\') return bad();
  }
  if (unicode_space(c)) return bad();
  return {};
}

Result<void> check_expected_version(std::string_view expected, std::string_view current) {
  if (expected.empty() || expected != current) return fail(std::string(kConflict));
  return {};
}

std::string sha256_hex(std::string_view bytes) { return ids::sha256_hex(bytes); }

Result<void> check_native_path_shape(std::string_view engine, std::string_view id, const std::string& path) {
  stdfs::path p(path);
  std::string name = p.filename().string();
  if (line_family(engine)) {
    if (name != std::string(id) + ".jsonl") return fail(mismatch(engine, id));
  } else if (engine == "codex" || engine == "pi" || engine == "omp") {
    if (p.extension() != ".jsonl") return fail(mismatch(engine, id));
  } else if (engine == "dsh") {
    if (!discovery::is_dsh_session_log(name).first) return fail(mismatch(engine, id));
  } else if (engine == "kimi") {
    if (name != "wire.jsonl" || p.parent_path().filename() != "main" ||
        p.parent_path().parent_path().filename() != "agents")
      return fail(std::string("Kimi native transcript must be agents/main/wire.jsonl"));
  } else if (engine == "grok") {
    if (name != "chat_history.jsonl" || p.parent_path().filename() != std::string(id))
      return fail(mismatch(engine, id));
  } else if (engine == "minimax") {
    if (name != "messages.jsonl") return fail(mismatch(engine, id));
  } else if (engine == "opencode") {
    if (!split_compound_path(path) && name != std::string(id) + ".json") return fail(mismatch(engine, id));
  } else {
    return require_supported_engine(engine);
  }
  return {};
}

Result<std::string> resolve_native_path(db::Db& db, std::string_view engine, std::string_view id) {
  std::string path = QTRY(reader::session_file_path(db, engine, id));
  QTRY_VOID(check_native_path_shape(engine, id, path));
  return path;
}

Result<stdfs::path> native_location(std::string_view engine, std::string_view id,
                                    const std::string& file_path) {
  if (engine == "opencode")
    if (auto split = split_compound_path(file_path)) {
      if (split->second != id)
        return fail(std::string("OpenCode source address belongs to a different session"));
      return stdfs::path(std::string(split->first));
    }
  return stdfs::path(file_path);
}

Result<std::string> native_document_name(std::string_view engine, const stdfs::path& path,
                                         std::string_view id) {
  if (engine == "opencode") return std::string(id) + ".json";
  std::string name = path.filename().string();
  if (name.empty() || !text::is_valid_utf8(name))
    return fail(std::string("native source has no valid filename"));
  if (engine == "dsh") {
    if (!name.ends_with(".zstd"))
      return fail(std::string("DSH source is not a native .jsonl.zstd transcript"));
    name.resize(name.size() - 5);
  }
  return name;
}

Result<std::string> decode_native_text(std::string_view engine, std::string bytes) {
  if (engine == "dsh") bytes = QTRY(decode_dsh_bytes(bytes, "decode native DSH source"));
  return owned_native_text(std::move(bytes));
}

Result<std::string> owned_native_text(std::string bytes) {
  QTRY_VOID(check_native_text(bytes));
  return bytes;
}

Result<void> check_native_text(std::string_view bytes) {
  QTRY_VOID(check_document_limit(bytes.size()));
  if (!simdjson::validate_utf8(bytes.data(), bytes.size())) {
    // The first byte index at which the text stops being UTF-8.
    std::size_t at = 0;
    for (std::size_t k = 0; k < bytes.size();) {
      std::size_t start = k;
      unsigned char b = static_cast<unsigned char>(bytes[k]);
      std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
      if (len == 0 || k + len > bytes.size() || !text::is_valid_utf8(bytes.substr(k, len))) {
        at = start;
        break;
      }
      k += len;
    }
    return fail(fmt::format("native session is not valid UTF-8: invalid sequence at byte {}", at));
  }
  return {};
}

Result<std::string> encode_dsh_bytes(std::string_view content, std::string_view label) {
  std::string bytes;
  bytes.resize(ZSTD_compressBound(content.size()));
  std::size_t n = ZSTD_compress(bytes.data(), bytes.size(), content.data(), content.size(), 3);
  if (ZSTD_isError(n)) return fail(fmt::format("{}: {}", label, ZSTD_getErrorName(n)));
  bytes.resize(n);
  return bytes;
}

namespace {

// What the identity rules need of one line.
struct LineFacts {
  bool object = false;
  bool meta = false;  // the line is a metadata record
  // The metadata record's "id" and "cwd" when they are strings.
  std::optional<std::string> meta_id, meta_cwd;
  bool has_cwd = false;
  // The Claude-family session keys: absent, a string, or another value.
  struct Key {
    bool present = false;
    std::optional<std::string> text;
  };
  Key keys[3];
};

constexpr const char* kSessionKeys[3] = {"sessionId", "session_id", "sessionID"};

// Lines simdjson reads are taken from its DOM alone; one it refuses (an integer beyond 64 bits, deep
// nesting) goes to the general reader, whose value and error text count.
thread_local simdjson::dom::parser identity_parser;

std::optional<LineFacts> facts_from_dom(std::string_view engine, std::string_view line,
                                        std::optional<std::string_view> type) {
  namespace dom = simdjson::dom;
  thread_local bool sized = false;
  if (!sized) {
    // Far below the general reader's nesting limit, so whatever simdjson accepts it accepts too.
    if (identity_parser.allocate(1 << 16, 100) != simdjson::SUCCESS) return std::nullopt;
    sized = true;
  }
  // A parser sized for one huge line does not keep its buffers (eight tape bytes per text byte).
  struct Trim {
    std::size_t size;
    ~Trim() {
      if (size > (std::size_t{16} << 20)) {
        identity_parser = dom::parser{};
        sized = false;
      }
    }
  } trim{line.size()};
  dom::element root;
  if (identity_parser.parse(line.data(), line.size(), true).get(root) != simdjson::SUCCESS)
    return std::nullopt;
  LineFacts f;
  if (!root.is_object()) return f;
  f.object = true;
  dom::object obj = root.get_object().value_unsafe();
  // A key met again counts with its last value.
  dom::element type_v, payload_v;
  bool has_type = false, has_payload = false;
  dom::element key_v[3];
  bool family = line_family(engine);
  for (dom::key_value_pair kv : obj) {
    if (kv.key == "type") {
      type_v = kv.value;
      has_type = true;
    } else if (kv.key == "payload") {
      payload_v = kv.value;
      has_payload = true;
    } else if (family) {
      for (int k = 0; k < 3; ++k)
        if (kv.key == kSessionKeys[k]) {
          key_v[k] = kv.value;
          f.keys[k].present = true;
        }
    }
  }
  for (int k = 0; k < 3; ++k)
    if (f.keys[k].present && key_v[k].is_string())
      f.keys[k].text = std::string(key_v[k].get_string().value_unsafe());
  if (type && has_type && type_v.is_string() && type_v.get_string().value_unsafe() == *type) {
    f.meta = true;
    dom::element meta = root;
    bool meta_object = true;
    if (engine == "codex") {
      meta_object = has_payload && payload_v.is_object();
      meta = payload_v;
    }
    if (meta_object) {
      dom::element id_v, cwd_v;
      bool has_id = false;
      dom::object meta_obj = meta.get_object().value_unsafe();
      for (dom::key_value_pair kv : meta_obj) {
        if (kv.key == "id") {
          id_v = kv.value;
          has_id = true;
        } else if (kv.key == "cwd") {
          cwd_v = kv.value;
          f.has_cwd = true;
        }
      }
      if (has_id && id_v.is_string()) f.meta_id = std::string(id_v.get_string().value_unsafe());
      if (f.has_cwd && cwd_v.is_string()) f.meta_cwd = std::string(cwd_v.get_string().value_unsafe());
    }
  }
  return f;
}

LineFacts facts_from_json(std::string_view engine, const Json& v, std::optional<std::string_view> type) {
  LineFacts f;
  if (!v.is_object()) return f;
  f.object = true;
  if (type) {
    auto t = v.find("type");
    if (t != v.end() && t->is_string() && t->get_ref<const std::string&>() == *type) {
      f.meta = true;
      const Json* meta = &v;
      if (engine == "codex") {
        auto pl = v.find("payload");
        meta = pl != v.end() ? &*pl : nullptr;
      }
      if (meta && meta->is_object()) {
        auto id = meta->find("id");
        if (id != meta->end() && id->is_string()) f.meta_id = id->get<std::string>();
        auto cwd = meta->find("cwd");
        f.has_cwd = cwd != meta->end();
        if (f.has_cwd && cwd->is_string()) f.meta_cwd = cwd->get<std::string>();
      }
    }
  }
  if (line_family(engine))
    for (int k = 0; k < 3; ++k) {
      auto it = v.find(kSessionKeys[k]);
      if (it == v.end()) continue;
      f.keys[k].present = true;
      if (it->is_string()) f.keys[k].text = it->get<std::string>();
    }
  return f;
}

constexpr std::size_t kNone = std::string_view::npos;

// The identity rules folded over the lines of a text, in order. Besides the identity it remembers
// where (line starts) the lines that set it, the metadata records and the non-blank lines are, so
// that a second text sharing a prefix and a suffix with this one need only be read in between.
struct IdentityScan {
  std::optional<Json> identity;
  bool any_line = false, any_meta = false;
  std::size_t number = 0;  // lines numbered so far
  std::size_t first_set = kNone, last_set = kNone;
  std::size_t first_meta = kNone, last_meta = kNone;
  std::size_t first_line = kNone, last_line = kNone;
};

void note(std::size_t& first, std::size_t& last, std::size_t at) {
  if (first == kNone) first = at;
  last = at;
}

Result<void> apply_facts(std::string_view engine, std::string_view id, const LineFacts& f, std::size_t number,
                         std::size_t at, IdentityScan& s) {
  if (!f.object) return fail(fmt::format("native JSONL line {} must be an object", number));
  if (f.meta) {
    if (!f.meta_id || *f.meta_id != id)
      return fail(std::string("native session metadata id does not match the selected session"));
    if (!f.meta_cwd || text::trim(*f.meta_cwd).empty())
      return fail(std::string("native session metadata is missing its workspace identity"));
    Json ident = Json::object();
    ident["id"] = *f.meta_id;
    ident["cwd"] = *f.meta_cwd;
    if (s.identity && *s.identity != ident)
      return fail(std::string("native source contains conflicting session metadata"));
    s.identity = std::move(ident);
    s.any_meta = true;
    note(s.first_meta, s.last_meta, at);
    note(s.first_set, s.last_set, at);
  }
  if (line_family(engine)) {
    bool has = false;
    for (int k = 0; k < 3; ++k) {
      if (!f.keys[k].present) continue;
      if (!f.keys[k].text || *f.keys[k].text != id)
        return fail(
            fmt::format("native {} on line {} belongs to a different session", kSessionKeys[k], number));
      has = true;
    }
    if (has) {
      s.identity = Json{{"id", std::string(id)}};
      note(s.first_set, s.last_set, at);
    }
  }
  return {};
}

// The lines of text[begin, end): `end` is the text's end or a line start; at the text's end the
// segment after the last "\n" is a line of its own (possibly empty).
Result<void> scan_lines(std::string_view engine, std::string_view id, std::string_view text,
                        std::size_t begin, std::size_t end, IdentityScan& s) {
  const auto type = record_type(engine);
  const bool to_end = end == text.size();
  std::size_t pos = begin;
  while (pos < end || (to_end && pos == end)) {
    std::size_t nl = text.find('\n', pos);
    if (nl >= end) nl = to_end ? kNone : end - 1;
    std::string_view line = text.substr(pos, nl == kNone ? std::string_view::npos : nl - pos);
    const std::size_t at = pos;
    pos = nl == kNone ? text.size() + 1 : nl + 1;
    const std::size_t number = ++s.number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (text::trim(line).empty()) continue;
    s.any_line = true;
    note(s.first_line, s.last_line, at);
    auto facts = facts_from_dom(engine, line, type);
    if (!facts) {
      auto slow = json::parse(line);
      if (!slow) return fail(fmt::format("invalid native JSONL on line {}: {}", number, slow.error()));
      facts = facts_from_json(engine, *slow, type);
    }
    QTRY_VOID(apply_facts(engine, id, *facts, number, at, s));
  }
  return {};
}

Result<std::optional<Json>> finish_scan(std::string_view engine, const IdentityScan& s) {
  if (!s.any_line || (record_type(engine) && !s.any_meta))
    return fail(std::string("native transcript is empty or missing its required session metadata"));
  return s.identity;
}

// A base text held whole, as the rescan below reads it.
struct WholeBase {
  std::string_view text;
  std::size_t size() const { return text.size(); }
  // Bytes equal at the start of both texts.
  std::size_t prefix(std::string_view changed) const {
    const std::size_t common = std::min(text.size(), changed.size());
    std::size_t p = 0;
    // Eight bytes at a time, then the rest.
    while (p + 8 <= common && std::memcmp(text.data() + p, changed.data() + p, 8) == 0) p += 8;
    while (p < common && text[p] == changed[p]) ++p;
    return p;
  }
  // Bytes equal at the end of both texts, at most `room`.
  std::size_t suffix(std::string_view changed, std::size_t room) const {
    std::size_t tail = 0;
    while (tail + 8 <= room && std::memcmp(text.data() + text.size() - tail - 8,
                                           changed.data() + changed.size() - tail - 8, 8) == 0)
      tail += 8;
    while (tail < room && text[text.size() - tail - 1] == changed[changed.size() - tail - 1]) ++tail;
    return tail;
  }
  char at(std::size_t i) const { return text[i]; }
};

// The scan of `changed`, given the scan of `base`: the lines both texts share at their start and at
// their end passed in `base` and count as they did there (the only rule that looks across lines,
// conflicting metadata, is applied to them again); only the lines in between are read. Of `base`
// only its size, what it shares with `changed` and the byte before its shared end are needed.
template <class Base>
Result<std::optional<Json>> rescan_with(std::string_view engine, std::string_view id, const Base& base,
                                        const IdentityScan& b, std::string_view changed) {
  const std::size_t base_size = base.size();
  const std::size_t common = std::min(base_size, changed.size());
  const std::size_t p = base.prefix(changed);
  // The shared lines at the start end with the last line feed inside the shared bytes (the same
  // bytes in both texts).
  std::size_t head = 0;
  if (p > 0) {
    std::size_t nl = changed.rfind('\n', p - 1);
    head = nl == kNone ? 0 : nl + 1;
  }
  // Shared bytes at the end, not reaching into the shared start.
  std::size_t tail = base.suffix(changed, common - head);
  // Both shared tails must begin at a line start of their own text; inside the shared end both
  // texts hold the same bytes.
  auto starts_line = [&](std::size_t t) {
    return (t == base_size || base.at(base_size - t - 1) == '\n') &&
           (t == changed.size() || changed[changed.size() - t - 1] == '\n');
  };
  while (tail > 0 && !starts_line(tail)) {
    std::size_t nl = changed.find('\n', changed.size() - tail);
    tail = nl == kNone ? 0 : changed.size() - nl - 1;
  }
  const std::size_t base_tail = base_size - tail, changed_tail = changed.size() - tail;

  IdentityScan s;
  s.number = static_cast<std::size_t>(
      std::count(changed.begin(), changed.begin() + static_cast<std::ptrdiff_t>(head), '\n'));
  if (b.first_set != kNone && b.first_set < head) s.identity = b.identity;
  s.any_meta = b.first_meta != kNone && b.first_meta < head;
  s.any_line = b.first_line != kNone && b.first_line < head;
  if (changed_tail > head || tail == 0) QTRY_VOID(scan_lines(engine, id, changed, head, changed_tail, s));
  if (tail > 0) {
    if (b.last_set != kNone && b.last_set >= base_tail) {
      // Every identity line of `base` gave its identity; the first shared one must agree with what
      // the changed lines left.
      if (b.last_meta != kNone && b.last_meta >= base_tail && s.identity && *s.identity != *b.identity)
        return fail(std::string("native source contains conflicting session metadata"));
      s.identity = b.identity;
    }
    s.any_meta = s.any_meta || (b.last_meta != kNone && b.last_meta >= base_tail);
    s.any_line = s.any_line || (b.last_line != kNone && b.last_line >= base_tail);
  }
  return finish_scan(engine, s);
}

Result<std::optional<Json>> rescan_changed(std::string_view engine, std::string_view id,
                                           std::string_view base, const IdentityScan& b,
                                           std::string_view changed) {
  return rescan_with(engine, id, WholeBase{base}, b, changed);
}

// A base text read a piece at a time against the changed text, as the rescan reads it.
struct PiecesBase {
  const SharedBytes& bytes;
  std::size_t size() const { return bytes.size(); }
  std::size_t prefix(std::string_view) const { return bytes.prefix(); }
  std::size_t suffix(std::string_view, std::size_t room) const { return std::min(bytes.suffix(), room); }
  char at(std::size_t i) const { return bytes.at(i); }
};

Result<IdentityScan> full_scan(std::string_view engine, std::string_view id, std::string_view text) {
  QTRY_VOID(check_document_limit(text.size()));
  IdentityScan s;
  QTRY_VOID(scan_lines(engine, id, text, 0, text.size(), s));
  return s;
}

// The identity scans of texts read for editing, by (engine, session id, version). A save whose
// current bytes have the version of a text read here (the version check proves they are that text)
// takes the scan from here instead of reading the whole text again; nothing else differs.
class ScanMemo {
 public:
  void put(std::string_view engine, std::string_view id, std::string_view version, IdentityScan scan) {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [&](const Entry& e) { return e.engine == engine && e.id == id; });
    if (entries_.size() >= 8) entries_.erase(entries_.begin());
    entries_.push_back({std::string(engine), std::string(id), std::string(version), std::move(scan)});
  }
  std::optional<IdentityScan> get(std::string_view engine, std::string_view id, std::string_view version) {
    std::lock_guard lock(mu_);
    for (const Entry& e : entries_)
      if (e.engine == engine && e.id == id && e.version == version) return e.scan;
    return std::nullopt;
  }

 private:
  struct Entry {
    std::string engine, id, version;
    IdentityScan scan;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;
};

ScanMemo& scan_memo() {
  static ScanMemo* memo = new ScanMemo;  // outlives static destruction: a save may still run at exit
  return *memo;
}

// One save of a transcript file. The pieces that run beside the save on the blocking pool share
// it, so whatever they read lives as long as they run, whichever thread ends last.
struct FileSave {
  std::string engine, id;
  stdfs::path loc;
  std::string content;
  SourceSnapshot snap;  // taken before anything is read
  // The scan of the text read for editing under the expected version. When the current bytes turn
  // out to have another version, the version check refuses the save before this counts.
  std::optional<IdentityScan> known;
  bool dsh = false;
  bool early = false;                 // the staging began against `snap`, before the read
  SourceRead current;                 // the current bytes; only their snapshot when they were read in pieces
  std::optional<SharedBytes> shared;  // the current bytes read a piece at a time against `content`
};

// The pieces of one save that run beside it. Each handle waits for its piece when it goes, and a
// staging that is never committed removes its staging file then.
struct SavePieces {
  runtime::Beside<std::string> new_digest, current_digest;
  runtime::Beside<Result<StagedSave>> staging;
  runtime::Beside<void> dropping;
};

// What needs nothing read: the new text's digest, the backup's cached pages and, with no text known
// under the expected version, the staging of the new bytes against the snapshot just taken (each
// pass reads up to 64 MiB).
void start_pieces(const std::shared_ptr<FileSave>& s, SavePieces& p) {
  if (!s->dsh) p.new_digest = runtime::beside([s] { return sha256_hex(s->content); });
  // The backup this save overwrites is rarely read again: its cached pages go beforehand, beside
  // the other work, so the rename that retires it at the end has none left to drop.
  p.dropping = runtime::beside([s] { drop_cached_backup(s->loc); });
  s->early = !s->dsh && !s->known && s->snap.file.size <= COMPLETE_DOCUMENT_LIMIT;
  if (s->early) p.staging = runtime::beside([s] { return StagedSave::stage(s->loc, s->content, s->snap); });
}

// Reads the current bytes. With the text known they are read a piece at a time against the
// content: what the checks and the final comparison need is the digest, the bytes both share and
// the few in between. A file found at another length than its snapshot said is read again whole.
Result<void> read_current(const std::shared_ptr<FileSave>& s, SavePieces& p) {
  if (!s->dsh && s->known) {
    s->shared.emplace(s->content, s->snap.file.size);
    auto got =
        QTRY(read_native_source_in_pieces(s->loc, [&](std::string_view piece) { s->shared->feed(piece); }));
    if (s->shared->complete() && got.file.size == s->snap.file.size)
      s->current.snapshot = got;
    else
      s->shared.reset();
  }
  if (!s->shared) {
    s->current = QTRY(read_native_source(s->loc));
    p.current_digest = runtime::beside([s] { return sha256_hex(s->current.bytes); });
  }
  return {};
}

// Stages the new bytes (again) against the read's snapshot when none began, or when the read found
// the file in another state than the early staging was made against; the staging then takes the
// bytes both share from the file. The digest of bytes read in pieces begins here.
void stage_against_read(const std::shared_ptr<FileSave>& s, SavePieces& p) {
  const SourceSnapshot& read = s->current.snapshot;
  if (!s->dsh && (!s->early || !same_snapshot(s->snap, read) || s->snap.read_only != read.read_only)) {
    p.staging.reset();  // dropped: its staging file goes
    SharedEnds runs;
    if (s->shared) {
      runs.prefix = s->shared->prefix();
      runs.suffix =
          std::min({s->shared->suffix(), s->shared->size() - runs.prefix, s->content.size() - runs.prefix});
    }
    p.staging = runtime::beside(
        [s, runs] { return StagedSave::stage(s->loc, s->content, s->current.snapshot, runs); });
  }
  if (s->shared) p.current_digest = runtime::beside([s] { return s->shared->sha256_hex(); });
}

// The checks of the two texts: the current one is a transcript, and the new one keeps the
// session's identity. A text read for editing under the expected version was checked whole then;
// only what changed is read now.
Result<void> check_texts(const FileSave& s) {
  std::string decoded;
  std::string_view current_text = s.current.bytes;
  if (s.dsh) {
    decoded = QTRY(decode_dsh_bytes(s.current.bytes, "decode native DSH source"));
    current_text = decoded;
  }
  if (!s.known) {
    QTRY_VOID(check_native_text(current_text));
    return check_identity_unchanged(s.engine, s.id, current_text, s.content);
  }
  auto before = finish_scan(s.engine, *s.known);
  QTRY_VOID(check_document_limit(s.content.size()));
  auto after = QTRY(s.shared ? rescan_with(s.engine, s.id, PiecesBase{*s.shared}, *s.known, s.content)
                             : rescan_changed(s.engine, s.id, current_text, *s.known, s.content));
  if (!before || *before != after)
    return fail(std::string("native session identity/workspace metadata cannot be changed or removed"));
  return {};
}

// The version check, then the checks' answer, then the swap; answers the new version. Results are
// taken in the order of the steps, so the first failing step is the one reported.
Result<std::string> commit_save(FileSave& s, SavePieces& p, std::string_view expected, Result<void> checked,
                                const StageHook& hook) {
  QTRY_VOID(check_expected_version(expected, p.current_digest.get()));
  QTRY_VOID(checked);
  std::string new_version, packed;
  if (s.dsh) {
    packed = QTRY(encode_dsh_bytes(s.content, "compress native DSH transcript"));
    new_version = sha256_hex(packed);
  } else {
    new_version = p.new_digest.get();
  }
  auto staged = QTRY(s.dsh ? StagedSave::stage(s.loc, packed, s.current.snapshot) : p.staging.get());
  p.dropping.get();
  // The swapped-out file must hold exactly the bytes read.
  const std::array<std::string_view, 3> read_pieces =
      s.shared ? s.shared->pieces() : std::array<std::string_view, 3>{s.current.bytes, {}, {}};
  QTRY_VOID(std::move(staged).commit(true, hook, std::span<const std::string_view>(read_pieces)));
  return new_version;
}

}  // namespace

Result<std::optional<Json>> check_session_identity(std::string_view engine, std::string_view id,
                                                   std::string_view text) {
  auto s = QTRY(full_scan(engine, id, text));
  return finish_scan(engine, s);
}

Result<void> check_identity_unchanged(std::string_view engine, std::string_view id, std::string_view old_text,
                                      std::string_view new_text) {
  auto base = QTRY(full_scan(engine, id, old_text));
  auto a = QTRY(finish_scan(engine, base));
  QTRY_VOID(check_document_limit(new_text.size()));
  auto b = QTRY(rescan_changed(engine, id, old_text, base, new_text));
  if (a != b)
    return fail(std::string("native session identity/workspace metadata cannot be changed or removed"));
  return {};
}

Result<SessionFileDocument> read_native_session(db::Db& db, std::string_view engine, std::string_view id) {
  QTRY_VOID(require_supported_engine(engine));
  QTRY_VOID(validate_session_id(id));
  std::string file = QTRY(resolve_native_path(db, engine, id));
  stdfs::path loc = QTRY(native_location(engine, id, file));
  QTRY(check_native_source(loc));
  if (engine == "opencode") {
    auto [text, version] = QTRY(read_opencode(file, id));
    QTRY_VOID(check_document_limit(text.size()));
    return SessionFileDocument{loc.string(), std::string(id) + ".json", std::move(text), std::move(version)};
  }
  auto read = QTRY(read_native_source(loc));
  std::string version = sha256_hex(read.bytes);
  std::string text = QTRY(decode_native_text(engine, std::move(read.bytes)));
  auto scan = QTRY(full_scan(engine, id, text));
  QTRY(finish_scan(engine, scan));
  QTRY_VOID(check_document_limit(text.size()));
  scan_memo().put(engine, id, version, std::move(scan));
  std::string name = QTRY(native_document_name(engine, loc, id));
  return SessionFileDocument{loc.string(), std::move(name), std::move(text), std::move(version)};
}

Result<SessionFileDocument> write_native_session(const HistoryServices& services, std::string_view engine,
                                                 std::string_view id, std::string content,
                                                 std::string_view expected, const StageHook& hook) {
  std::string file = QTRY(resolve_native_path(*services.db, engine, id));
  stdfs::path loc = QTRY(native_location(engine, id, file));
  std::string name = QTRY(native_document_name(engine, loc, id));
  // From here on, whatever happens, the next scan re-reads the session and its pages are dropped.
  struct Invalidate {
    const HistoryServices& s;
    std::string_view engine, id;
    const stdfs::path& loc;
    ~Invalidate() { mark_changed(s, engine, id, loc); }
  } invalidate{services, engine, id, loc};

  QTRY_VOID(require_supported_engine(engine));
  if (expected.empty()) return fail(std::string(kConflict));
  auto snap = QTRY(check_native_source(loc));
  if (snap.read_only) return fail(fmt::format("native source is read-only: {}", loc.string()));
  if (engine == "opencode") {
    auto [text, version] = QTRY(opencode::save_session(file, id, content, expected));
    return SessionFileDocument{loc.string(), std::move(name), std::move(text), std::move(version)};
  }
  auto save = std::make_shared<FileSave>();
  save->engine = std::string(engine);
  save->id = std::string(id);
  save->loc = loc;
  save->content = std::move(content);
  save->snap = snap;
  save->known = scan_memo().get(engine, id, expected);
  save->dsh = engine == "dsh";
  // Declared after the save, so that every piece has ended before the save may go.
  SavePieces pieces;
  start_pieces(save, pieces);
  QTRY_VOID(read_current(save, pieces));
  stage_against_read(save, pieces);
  Result<void> checked = check_texts(*save);
  std::string version = QTRY(commit_save(*save, pieces, expected, std::move(checked), hook));
  // Every piece has been taken: nothing reads the content any more.
  return SessionFileDocument{loc.string(), std::move(name), std::move(save->content), std::move(version)};
}

Result<stdfs::path> open_in_editor(db::Db& db, std::string_view engine, std::string_view id) {
  QTRY_VOID(require_supported_engine(engine));
  QTRY_VOID(validate_session_id(id));
  if (engine == "dsh" || engine == "opencode")
    return fail(
        std::string("native session uses compressed or database storage; use software supporting its format, "
                    "not a text editor"));
  std::string file = QTRY(resolve_native_path(db, engine, id));
  QTRY(check_native_source(file));
  return stdfs::path(file);
}

Result<SessionFileDocument> read_session_file(const HistoryServices& services, std::string engine,
                                              std::string session_id) {
  return read_native_session(*services.db, engine, session_id);
}

Result<SessionFileDocument> write_session_file(const HistoryServices& services, std::string engine,
                                               std::string session_id, std::string content,
                                               std::string expected_version) {
  QTRY_VOID(require_supported_engine(engine));
  QTRY_VOID(validate_session_id(session_id));
  QTRY_VOID(check_document_limit(content.size()));
  if (expected_version.empty()) return fail(std::string(kConflict));
  if (!services.runs) return fail(std::string("native session edit registry is unavailable"));
  auto claim = QTRY(services.runs->begin_native_edit(session_id));
  return write_native_session(services, engine, session_id, std::move(content), expected_version);
}

Result<void> open_session_file_in_default_editor(const HistoryServices& services, std::string engine,
                                                 std::string session_id) {
  if (!services.runs) return fail(std::string("native session edit registry is unavailable"));
  QTRY_VOID(require_supported_engine(engine));
  QTRY_VOID(validate_session_id(session_id));
  auto claim = QTRY(services.runs->begin_native_edit(session_id));
  stdfs::path file = QTRY(open_in_editor(*services.db, engine, session_id));
  if (!services.open_text_editor)
    return fail(std::string("opening the default text editor is not available in this build"));
  return services.open_text_editor(file.string());
}

}  // namespace quilm::history::edit
