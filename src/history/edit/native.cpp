#include "history/edit/native.h"

#include <fmt/format.h>
#include <zstd.h>

#include "core/ids.h"
#include "core/log.h"
#include "core/record.h"
#include "core/text.h"
#include "engine/registry.h"
#include "history/discovery.h"
#include "history/edit/opencode/document.h"
#include "history/extract/line_json.h"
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
  QTRY_VOID(check_document_limit(bytes.size()));
  if (!text::is_valid_utf8(bytes)) {
    // The first byte index at which the text stops being UTF-8.
    std::size_t at = 0;
    for (std::size_t k = 0; k < bytes.size();) {
      std::size_t start = k;
      unsigned char b = static_cast<unsigned char>(bytes[k]);
      std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
      if (len == 0 || k + len > bytes.size() ||
          !text::is_valid_utf8(std::string_view(bytes).substr(k, len))) {
        at = start;
        break;
      }
      k += len;
    }
    return fail(fmt::format("native session is not valid UTF-8: invalid sequence at byte {}", at));
  }
  return bytes;
}

Result<std::string> encode_dsh_bytes(std::string_view content, std::string_view label) {
  std::string bytes;
  bytes.resize(ZSTD_compressBound(content.size()));
  std::size_t n = ZSTD_compress(bytes.data(), bytes.size(), content.data(), content.size(), 3);
  if (ZSTD_isError(n)) return fail(fmt::format("{}: {}", label, ZSTD_getErrorName(n)));
  bytes.resize(n);
  return bytes;
}

Result<std::optional<Json>> check_session_identity(std::string_view engine, std::string_view id,
                                                   std::string_view text) {
  QTRY_VOID(check_document_limit(text.size()));
  const auto type = record_type(engine);
  std::optional<Json> identity;
  bool any_line = false, any_meta = false;
  std::size_t number = 0, pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (text::trim(line).empty()) continue;
    any_line = true;
    // The transcript line reader gives the general reader's value several times faster; the
    // general reader runs again only for a line it refuses, for the error text.
    auto v = extract::parse_line(line);
    if (!v) {
      auto slow = json::parse(line);
      if (!slow) return fail(fmt::format("invalid native JSONL on line {}: {}", number, slow.error()));
      v = std::move(*slow);
    }
    if (!v->is_object()) return fail(fmt::format("native JSONL line {} must be an object", number));
    if (type) {
      auto t = v->find("type");
      if (t != v->end() && t->is_string() && *t == *type) {
        Json meta = Json::object();
        if (engine == "codex") {
          auto pl = v->find("payload");
          if (pl != v->end()) meta = *pl;
        } else {
          meta = *v;
        }
        const Json* mid = meta.is_object() && meta.contains("id") ? &meta["id"] : nullptr;
        if (!mid || !mid->is_string() || *mid != std::string(id))
          return fail(std::string("native session metadata id does not match the selected session"));
        const Json* cwd = meta.contains("cwd") ? &meta["cwd"] : nullptr;
        if (!cwd || !cwd->is_string() || text::trim(cwd->get_ref<const std::string&>()).empty())
          return fail(std::string("native session metadata is missing its workspace identity"));
        Json ident = Json::object();
        ident["id"] = *mid;
        ident["cwd"] = *cwd;
        if (identity && *identity != ident)
          return fail(std::string("native source contains conflicting session metadata"));
        identity = std::move(ident);
        any_meta = true;
      }
    }
    if (line_family(engine)) {
      bool has = false;
      for (const char* key : {"sessionId", "session_id", "sessionID"}) {
        auto it = v->find(key);
        if (it == v->end()) continue;
        if (!it->is_string() || *it != std::string(id))
          return fail(fmt::format("native {} on line {} belongs to a different session", key, number));
        has = true;
      }
      if (has) identity = Json{{"id", std::string(id)}};
    }
  }
  if (!any_line || (type && !any_meta))
    return fail(std::string("native transcript is empty or missing its required session metadata"));
  return identity;
}

Result<void> check_identity_unchanged(std::string_view engine, std::string_view id, std::string_view old_text,
                                      std::string_view new_text) {
  auto a = QTRY(check_session_identity(engine, id, old_text));
  auto b = QTRY(check_session_identity(engine, id, new_text));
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
  QTRY(check_session_identity(engine, id, text));
  QTRY_VOID(check_document_limit(text.size()));
  std::string name = QTRY(native_document_name(engine, loc, id));
  return SessionFileDocument{loc.string(), std::move(name), std::move(text), std::move(version)};
}

Result<SessionFileDocument> write_native_session(const HistoryServices& services, std::string_view engine,
                                                 std::string_view id, std::string_view content,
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
  auto current = QTRY(read_native_source(loc));
  QTRY_VOID(check_expected_version(expected, sha256_hex(current.bytes)));
  std::string current_text = QTRY(decode_native_text(engine, current.bytes));
  QTRY_VOID(check_identity_unchanged(engine, id, current_text, content));
  std::string bytes;
  if (engine == "dsh") {
    bytes = QTRY(encode_dsh_bytes(content, "compress native DSH transcript"));
  } else {
    bytes = std::string(content);
  }
  std::string version = sha256_hex(bytes);
  QTRY_VOID(replace_with_backup(loc, bytes, current.snapshot, std::move(current.bytes), hook));
  return SessionFileDocument{loc.string(), std::move(name), std::string(content), std::move(version)};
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
  return write_native_session(services, engine, session_id, content, expected_version);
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
