/*
 * Serves files from previewed folders to a web view over a custom scheme, with a random token in
 * the URL standing for the folder. preview_open checks a path against the workspace and registers
 * its folder in a shared, bounded table. Later requests arrive at scheme_entry, which posts
 * handle_request to the runtime; that looks the token up, confines the path to the folder and
 * answers with headers plus an open descriptor or an error. Registration and lookup both rely on
 * the table's mutex, which register_file expects its caller to hold.
 */
#include "workspace/preview_protocol.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/mime.h"
#include "core/record.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "settings/workspace_guard.h"

namespace quilm::preview_protocol {

namespace stdfs = std::filesystem;

QUILM_JSON_DEFINE(PreviewTarget, {"token", &R::token}, {"name", &R::name});

// Created on first use and shared from then on; readers and writers of its entries must hold `mu`.
PreviewTable& preview_table() {
  static PreviewTable table;
  return table;
}

const std::string& preview_csp() {
  static const std::string csp = [] {
    // The same content can be addressed by the custom scheme or by an http origin under
    // .localhost, so the policy has to list both forms.
    const std::string o = "http://" + std::string(kPreviewScheme) + ".localhost";
    const std::string self = "'self' quilm-preview: " + o;
    // default-src 'none' refuses whatever kind of load is not listed. Scripts may run inline and
    // through eval, but connect-src 'none' denies them fetch, XHR and WebSocket.
    return fmt::format(
        "default-src 'none'; script-src {0} 'unsafe-inline' 'unsafe-eval' blob:; style-src {0} "
        "'unsafe-inline' "
        "data: blob:; img-src {0} data: blob:; font-src {0} data:; media-src {0} data: blob:; worker-src {0} "
        "blob:; connect-src 'none'; form-action 'none'; frame-src 'none'; object-src 'none'; base-uri 'none'",
        self);
  }();
  return csp;
}

namespace {

// The real path as the system resolves it, or the errno of the failure.
std::expected<stdfs::path, int> real_path(const stdfs::path& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::unexpected(errno);
  return stdfs::path(buf);
}

}  // namespace

// Does not lock: the caller holds table.mu when the table is shared. Files of one folder share a
// token, so opening /a/x.html and then /a/y.html returns the same one with different names.
Result<PreviewTarget> register_file(const stdfs::path& path, PreviewTable& table) {
  // The folder must be stored as a real path, because handle_request compares it with the real
  // path of each requested file.
  auto real = real_path(path);
  if (!real) return fail(fmt::format("preview: {}", fs::errno_text(real.error())));
  struct ::stat st {};
  if (::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("preview: not a file");
  const std::string name = real->filename().string();
  // The name goes out as JSON and comes back in a URL, where decode_segment refuses invalid UTF-8.
  if (!text::is_valid_utf8(name)) return fail("preview: file name is not valid UTF-8");
  if (!real->has_relative_path()) return fail("preview: file has no directory");
  const stdfs::path folder = real->parent_path();
  auto& entries = table.entries;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->folder == folder) {
      // Moving a reused entry to the back keeps the table ordered from least to most recently
      // opened, which the eviction below depends on. The erase invalidates `it`, so the loop must
      // end here.
      PreviewEntry kept = std::move(*it);
      entries.erase(it);
      entries.push_back(std::move(kept));
      return PreviewTarget{entries.back().token, name};
    }
  }
  // Drops the folder opened longest ago; requests with its token get a 404 from then on.
  if (entries.size() >= kMaxPreviewEntries) entries.erase(entries.begin());
  // handle_request accepts only tokens of 32 characters from 0-9 and a-f, so the generator has to
  // keep to that form.
  entries.push_back({ids::uuid_v4_simple(), folder});
  return PreviewTarget{entries.back().token, name};
}

Result<PreviewTarget> preview_open(db::Db& db, const std::string& path) {
  // The guard runs before the lock is taken, so its work does not hold up requests waiting for the
  // table.
  const stdfs::path real = QTRY(files::resolve_workspace_path(path, db));
  auto& table = preview_table();
  std::lock_guard lock(table.mu);
  return register_file(real, table);
}

// Shared by file answers and errors, so both carry the policy. "nosniff" holds the browser to the
// declared type, and "no-store" makes a reload fetch the file again after an edit.
void response_headers(host::SchemeResponse& response) {
  response.headers.emplace_back("content-security-policy", preview_csp());
  response.headers.emplace_back("x-content-type-options", "nosniff");
  response.headers.emplace_back("referrer-policy", "no-referrer");
  response.headers.emplace_back("cache-control", "no-store");
}

host::SchemeResponse error_response(int status, const std::string& message) {
  log::line("preview", message);
  host::SchemeResponse r;
  r.status = status;
  response_headers(r);
  r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  r.body = message;
  return r;
}

namespace {

// The path of a request URI ("quilm-preview://localhost/a/b?q" or "http://quilm-preview.localhost/a/b"),
// without query and fragment.
std::string uri_path(const std::string& uri) {
  // Both example forms yield "/a/b". The host is skipped unchecked, and a URI with nothing after
  // it yields an empty path, which handle_request answers with 400. Escapes stay in place, so an
  // encoded "?" in a file name is not taken for the start of a query.
  std::string_view rest = uri;
  if (const auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    rest.remove_prefix(scheme_end + 3);
    const auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  const auto cut = rest.find_first_of("?#");
  return std::string(rest.substr(0, cut));
}

// Works on one segment after the split at "/", so "a%2Fb" cannot smuggle in a separator: it
// decodes to "a/b" and is refused, as "%2e%2e" is. Empty segments fail too, which rules out "a//b"
// and a trailing slash.
std::optional<std::string> decode_segment(std::string_view seg) {
  auto decoded = ids::percent_decode_strict(seg);
  if (!decoded) return std::nullopt;
  std::string& out = *decoded;
  if (!text::is_valid_utf8(out) || out.empty() || out == "." || out == "..") return std::nullopt;
  if (out.find_first_of("/\\:") != std::string::npos) return std::nullopt;
  return std::move(out);
}

std::optional<uint64_t> parse_u64(std::string_view s) {
  s = text::trim_ascii(s);
  uint64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text has to be digits: "12x", "-1", an empty string and a number beyond 64 bits all
  // give none.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Both ends are inclusive, so the length is end - start + 1.
struct ByteRange {
  uint64_t start, end;
};

// None means that the whole file is sent, whether the header is missing, malformed, lists several
// ranges or cannot be met.
std::optional<ByteRange> requested_range(const host::SchemeRequest& request, uint64_t size) {
  // Without this, size - 1 would wrap around below.
  if (size == 0) return std::nullopt;
  const std::string* value = nullptr;
  for (const auto& [k, v] : request.headers)
    if (text::ascii_lower(k) == "range") {
      value = &v;
      break;
    }
  if (!value || !value->starts_with("bytes=") || value->find(',') != std::string::npos) return std::nullopt;
  const std::string_view spec = text::trim_ascii(std::string_view(*value).substr(6));
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view a = text::trim_ascii(spec.substr(0, dash)),
                         b = text::trim_ascii(spec.substr(dash + 1));
  // For a size of 1000, "200-" and "200-5000" both give 200 to 999, while "1000-" and "300-200"
  // give none.
  if (!a.empty()) {
    auto start = parse_u64(a);
    if (!start || *start >= size) return std::nullopt;
    uint64_t end = size - 1;
    if (!b.empty()) {
      auto e = parse_u64(b);
      if (!e) return std::nullopt;
      end = std::min(*e, size - 1);
    }
    if (end < *start) return std::nullopt;
    return ByteRange{*start, end};
  }
  // No start means the last n bytes: for a size of 1000, "-300" gives 700 to 999 and "-5000" gives
  // the whole file. A lone "-" fails in parse_u64.
  auto n = parse_u64(b);
  if (!n || *n == 0) return std::nullopt;
  return ByteRange{*n > size ? 0 : size - *n, size - 1};
}

}  // namespace

host::SchemeResponse handle_request(const host::SchemeRequest& request, PreviewTable& table) {
  const std::string path = uri_path(request.uri);
  if (!path.starts_with('/')) return error_response(400, "invalid preview path");
  const std::string_view rest = std::string_view(path).substr(1);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return error_response(400, "invalid preview path");
  const std::string_view token = rest.substr(0, slash);
  if (token.size() != 32) return error_response(400, "invalid preview path");
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return error_response(400, "invalid preview path");
  std::vector<std::string> segments;
  std::string_view remainder = rest.substr(slash + 1);
  // Runs at least once, so a path that ends right after the token's slash yields an empty segment
  // and a 400.
  for (size_t pos = 0;;) {
    const auto next = remainder.find('/', pos);
    auto seg = decode_segment(
        remainder.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
    if (!seg) return error_response(400, "invalid preview path");
    segments.push_back(std::move(*seg));
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }

  stdfs::path folder;
  {
    // The folder is copied out, so no file work happens under the lock and an eviction afterwards
    // does not disturb this request.
    std::lock_guard lock(table.mu);
    for (const auto& e : table.entries)
      if (e.token == token) folder = e.folder;
  }
  if (folder.empty()) return error_response(404, "unknown or expired preview");

  stdfs::path target = folder;
  for (const auto& s : segments) target /= s;
  auto real = real_path(target);
  if (!real)
    return error_response(real.error() == ENOENT ? 404 : 403, real.error() == ENOENT
                                                                  ? "preview file not found"
                                                                  : "preview path leaves its directory");
  // Checked on the resolved path, as a link inside the folder may point outside it even though no
  // segment is "..".
  if (!fs::is_within(folder, *real)) return error_response(403, "preview path leaves its directory");
  // Never waiting on a FIFO, never through a link swapped in after the check.
  UniqueFd fd(::open(real->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct ::stat st {};
  if (!fd) {
    // Saved first, because the stat below may overwrite errno.
    const int err = errno;
    if (::stat(real->c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      return error_response(404, "preview file not found");
    if (err == EACCES || err == EPERM) return error_response(403, "preview file not readable");
    if (err == ELOOP) return error_response(403, "preview path leaves its directory");
    if (err == ENOENT) return error_response(404, "preview file not found");
    return error_response(500, fmt::format("preview open failed: {}", fs::errno_text(err)));
  }
  // Looks at the opened descriptor, not the path: a folder or a FIFO opens without error with
  // these flags, and the size must belong to the file that will be read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return error_response(404, "preview file not found");
  const uint64_t size = uint64_t(st.st_size);

  host::SchemeResponse r;
  response_headers(r);
  r.headers.emplace_back("content-type", mime::type_for_path(real->filename()));
  r.headers.emplace_back("accept-ranges", "bytes");
  // Answered before the Range header is looked at, so HEAD reports the full size.
  if (request.method == "HEAD") {
    r.headers.emplace_back("content-length", std::to_string(size));
    return r;
  }
  // The bytes are read while the answer is sent, in pieces, from this descriptor.
  auto body = std::make_shared<host::SchemeFileBody>();
  body->fd = std::move(fd);
  if (auto range = requested_range(request, size)) {
    r.status = 206;
    // Bytes 200 to 999 of 1000 read "bytes 200-999/1000" with a length of 800.
    r.headers.emplace_back("content-range", fmt::format("bytes {}-{}/{}", range->start, range->end, size));
    r.headers.emplace_back("content-length", std::to_string(range->end - range->start + 1));
    body->offset = range->start;
    body->length = range->end - range->start + 1;
    body->on_read_failure = [] { return error_response(500, "preview range read failed"); };
  } else {
    r.headers.emplace_back("content-length", std::to_string(size));
    body->length = size;
    body->on_read_failure = [] { return error_response(500, "preview read failed"); };
  }
  // An empty file is answered with headers only, and its length is given as 0.
  if (size > 0) r.file = std::move(body);
  return r;
}

// Resolving and opening files can block, so the work goes to the runtime's blocking tasks. The
// request and responder are moved into the task, which calls `respond` once, from there.
void scheme_entry(host::SchemeRequest request, host::SchemeResponder respond) {
  runtime::post_blocking([request = std::move(request), respond = std::move(respond)]() mutable {
    respond(handle_request(request));
  });
}

}  // namespace quilm::preview_protocol
