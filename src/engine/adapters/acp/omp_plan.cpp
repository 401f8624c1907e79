/*
 * Handles an OMP agent's messages during a turn and turns its plan approval form into a review for
 * the user. handle_agent_request sorts the messages: updates feed the session state, a plan form
 * goes to build_plan_review, and other requests are answered directly. build_plan_review finds the
 * session's artifacts folders, tries the plan files in them in order and takes the first whose
 * opening lines equal the preview in the form's message. Text, hash and two prepared reply frames
 * then leave as a PlanReady event. When no file can be matched, an Error event goes out and no
 * approval frame is made.
 */
#include "engine/adapters/acp/omp_plan.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/fs.h"
#include "core/text.h"
#include "core/time.h"
#include "engine/adapters/acp/client.h"
#include "engine/adapters/acp/grok_kimi.h"
#include "engine/adapters/acp/minimax.h"
#include "engine/json_util.h"
#include "engine/stream/dispatcher.h"
#include "engine/timeline.h"

namespace quilm::engine::omp_acp {

namespace stdfs = std::filesystem;

namespace {

// Compared with the form's choices and sent back as the answer, so both labels must match the
// agent's text exactly.
constexpr std::string_view kApprove = "Approve and execute";
constexpr std::string_view kRefine = "Refine plan";
constexpr std::string_view kMessagePrefix = "Approve plan \"";
constexpr std::string_view kMessageMarker = "\" and start implementation?";
constexpr std::string_view kPlanSuffix = "plan.md";
// A line break and an ellipsis, four bytes in UTF-8, which close a preview that shows only part of
// the plan.
constexpr std::string_view kCutEnding = "\n\u2026";
constexpr std::size_t kPreviewLines = 12;

// Gives none for a missing, fractional or negative value, so a bad count is left out instead of
// wrapping to a huge number: -1 gives none, 7 gives 7.
std::optional<std::uint64_t> omp_count(const Json& obj, const char* key) {
  const Json* v = json_util::member(obj, key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  const auto i = v->get<std::int64_t>();
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

bool set_not_blank(const std::optional<std::string>& v) { return v && !text::trim(*v).empty(); }

// The components of `path` after those of `base`, joined with "/"; none when `path` is not `base`
// or below it.
std::optional<std::string> relative_below(const stdfs::path& path, const stdfs::path& base) {
  // Compares whole components, so /home/al is no base of /home/alice. /home/al/x/y below /home/al
  // gives "x/y", and the base itself gives an empty string, which is still a match. The disk is
  // not consulted: links must be resolved beforehand.
  auto p = path.begin();
  for (const stdfs::path& b : base) {
    if (b.empty()) continue;  // a trailing separator of the base
    if (p == path.end() || *p != b) return std::nullopt;
    ++p;
  }
  std::string rest;
  for (; p != path.end(); ++p) {
    if (p->empty()) continue;
    if (!rest.empty()) rest += '/';
    rest += p->string();
  }
  return rest;
}

// Counts the base itself as within, and holds only for paths that are already canonical.
bool lies_within(const stdfs::path& path, const stdfs::path& base) {
  return relative_below(path, base).has_value();
}

// Flattens a path to a single folder name: "src/app" becomes "src-app".
std::string dashed(std::string s) {
  std::replace_if(
      s.begin(), s.end(), [](char c) { return c == '/' || c == '\\' || c == ':'; }, '-');
  return s;
}

// The "local" folders of this session's artifacts entries, root by root.
std::vector<stdfs::path> artifact_candidates(const std::vector<stdfs::path>& roots,
                                             const std::string& dir_name, const std::string& session_id) {
  std::vector<stdfs::path> out;
  // The underscore makes the id match whole: session "12" finds "x_12" but not "x_312".
  const std::string ending = "_" + session_id;
  for (const stdfs::path& root : roots) {
    std::error_code ec;
    stdfs::directory_iterator it(root / dir_name, ec);
    // A root without this folder is normal, since the roots are only places to look.
    if (ec) continue;
    // Stepping with an error code means a folder that fails midway ends its own listing without an
    // exception; entries found so far are kept.
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      if (!name.ends_with(ending) || name.ends_with(".jsonl")) continue;
      const stdfs::path local = it->path() / "local";
      std::error_code dir_ec;
      if (stdfs::is_directory(local, dir_ec)) out.push_back(local);
    }
  }
  return out;
}

// Case doesn't matter: "PLAN.md" and "auth-plan.md" pass, "plan.md.bak" doesn't.
bool plan_named(std::string_view name) { return text::ascii_lower(name).ends_with(kPlanSuffix); }

// The regular files (not links) of the folder named like plans, newest first.
std::vector<std::string> plan_listing(const stdfs::path& folder) {
  std::vector<std::pair<stdfs::file_time_type, std::string>> found;
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return {};
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code st_ec;
    // symlink_status looks at the entry itself; a plain status call would follow a link and report
    // its target as a regular file.
    const stdfs::file_status st = it->symlink_status(st_ec);
    if (st_ec || !stdfs::is_regular_file(st)) continue;
    std::string name = it->path().filename().string();
    if (!plan_named(name)) continue;
    std::error_code t_ec;
    const stdfs::file_time_type t = it->last_write_time(t_ec);
    // A file whose time can't be read gets the oldest possible time, so it is tried last instead
    // of being lost.
    found.emplace_back(t_ec ? stdfs::file_time_type::min() : t, std::move(name));
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> names;
  for (auto& [t, n] : found) names.push_back(std::move(n));
  return names;
}

// The order decides which file wins when several fit the preview. With stem "auth" and listing
// {x-plan.md, PLAN.md} it is auth-plan.md, x-plan.md, PLAN.md; add drops repeats.
std::vector<std::string> names_to_try(const stdfs::path& folder, const std::optional<std::string>& stem) {
  std::vector<std::string> names;
  auto add = [&](const std::string& n) {
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  };
  if (stem) add(*stem + "-plan.md");
  const std::vector<std::string> listing = plan_listing(folder);
  // When the listing has no PLAN.md, the name is still tried, right after the stem's. When it has
  // one, PLAN.md keeps its place by age.
  if (std::find(listing.begin(), listing.end(), "PLAN.md") == listing.end()) add("PLAN.md");
  for (const std::string& n : listing) add(n);
  add("PLAN.md");
  return names;
}

// One name's outcome: accepted text, passed over (missing, a folder, another text), or a refusal.
struct Tried {
  std::optional<std::string> accepted;
  // Set when a readable plan was there, matching or not, so the caller can tell a differing plan
  // from a missing one.
  bool seen_plan = false;
};

// An error result ends the caller's whole search, while an empty Tried only moves it on to the
// next name. What may be passed over and what must refuse is decided here.
Result<Tried> try_plan_file(const stdfs::path& folder, const std::string& name, const std::string& preview) {
  // Checked before the disk is touched: the name must be a single component without "..", ending
  // in plan.md.
  if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.find("..") != std::string::npos || !plan_named(name))
    return fail(fmt::format("计划文件名 `{}` 不在白名单内", name));
  std::error_code ec;
  const stdfs::path dir = stdfs::canonical(folder, ec);
  if (ec) return fail(fmt::format("计划目录 {} 不可读: {}", folder.string(), ec.message()));
  // Resolves links, so a missing file or a dangling link fails here and is passed over.
  const stdfs::path file = stdfs::canonical(folder / name, ec);
  if (ec) return Tried{};
  // A link to another place inside the folder is accepted; one that leads out is refused.
  if (!lies_within(file, dir))
    return fail(fmt::format("计划文件 `{}` 经符号链接逃逸出 OMP 会话 artifacts 目录，拒绝读取", name));
  // What was checked is what is read: the canonical file is opened without following a link and
  // judged by its descriptor, and O_NONBLOCK keeps a FIFO named like a plan from blocking the run.
  auto fd = fs::open_within(dir, file, O_RDONLY);
  if (!fd) {
    // The path can change between the check above and the open, so an escape is judged again from
    // the open's own result.
    if (fd.error().kind == fs::PathError::Kind::escapes)
      return fail(fmt::format("计划文件 `{}` 经符号链接逃逸出 OMP 会话 artifacts 目录，拒绝读取", name));
    if (fd.error().kind == fs::PathError::Kind::not_found) return Tried{};
    // ENXIO is what opening a socket gives, so it is reported as not being a regular file.
    if (fd.error().error_number == ENXIO)
      return fail(fmt::format("计划文件 `{}` 不是普通文件，拒绝读取", name));
    if (!fd.error().error_number) return fail(fd.error().text);
    return fail(std::error_code(fd.error().error_number, std::generic_category()).message());
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(std::error_code(errno, std::generic_category()).message());
  if (S_ISDIR(st.st_mode)) return Tried{};
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("计划文件 `{}` 不是普通文件，拒绝读取", name));
  const std::string too_big = fmt::format("计划文件 `{}` 超过 1 MiB 上限，拒绝读取", name);
  // Refuses a large file before any of it is read.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxPlanFileBytes) return fail(too_big);
  // One byte past the limit tells a file that grew since its size was read.
  auto read = fs::read_regular(fd->get(), kMaxPlanFileBytes + 1);
  if (!read) return fail(read.error().text);
  std::string bytes = std::move(read->bytes);
  if (bytes.size() > kMaxPlanFileBytes) return fail(too_big);
  // Refuses outright, so a broken plan file ends the search even if a later name would have
  // matched.
  if (!text::is_valid_utf8(bytes))
    return fail(fmt::format("计划文件 `{}` 不是合法 UTF-8，拒绝当作计划正文", name));
  if (matches_preview(bytes, preview)) return Tried{std::move(bytes), true};
  return Tried{std::nullopt, true};
}

// Builds {action: "accept", content: {value}}; "value" is the property whose choices
// is_plan_approval_form looks at in the form's schema.
Json accept_frame(const Json& request_id, std::string_view value) {
  Json content = Json::object();
  content["value"] = value;
  Json result = Json::object();
  result["action"] = "accept";
  result["content"] = std::move(content);
  return acp::jsonrpc_result(request_id, std::move(result));
}

}  // namespace

// ---- handshake checks ----

bool declares_elicitation_form(const Json& initialize_params) {
  // Only presence counts: an empty object declares the form as well, while null or a missing key
  // doesn't.
  const Json& form = json_util::pointer_or_null(initialize_params, "/clientCapabilities/elicitation/form");
  return !form.is_null();
}

std::optional<std::string> session_id_of(const Json& reply) {
  return acp::session_id_in(reply, acp::engine_traits("omp"));
}

// Says no only when the reply has a proper list of modes without "plan", an empty list included. A
// reply that has no such list is taken as offering it.
bool offers_plan_mode(const Json& reply) {
  const Json* modes = json_util::member(reply, "modes");
  if (!modes) return true;
  const Json* available = json_util::member(*modes, "availableModes");
  if (!available || !available->is_array()) return true;
  return std::any_of(available->begin(), available->end(), [](const Json& m) {
    const std::string* id = json_util::text_at(m, "id");
    return id && *id == "plan";
  });
}

// ---- the turn ----

std::optional<Json> prompt_result_usage(const Json& result, std::optional<std::int64_t> context_window) {
  const Json* usage = json_util::member(result, "usage");
  if (!usage || !usage->is_object()) return std::nullopt;
  const std::optional<std::uint64_t> total = omp_count(*usage, "totalTokens");
  // Without a total above zero there is no reading at all, even if the other counts are present.
  if (!total || *total == 0) return std::nullopt;
  Json out = Json::object();
  out["totalTokens"] = *total;
  // Renames the cache counts on the way. {totalTokens: 120, inputTokens: 100, cachedReadTokens:
  // 30} gives totalTokens 120, inputTokens 100 and cacheRead 30; absent counts are left out, not
  // set to zero.
  for (auto [from, to] :
       {std::pair{"inputTokens", "inputTokens"}, std::pair{"outputTokens", "outputTokens"},
        std::pair{"cachedReadTokens", "cacheRead"}, std::pair{"cachedWriteTokens", "cacheWrite"}})
    if (auto n = omp_count(*usage, from)) out[to] = *n;
  if (context_window && *context_window > 0) out["model_context_window"] = *context_window;
  return out;
}

// A "usage_update" only sets the context window and goes no further; every other update is left to
// the MiniMax reader, which works on session.updates.
void apply_session_update(const RunContext& ctx, reader::StreamState& state, OmpSessionState& session,
                          const Json& params) {
  const Json& update = json_util::member_or_null(params, "update");
  const std::string* kind = json_util::text_at(update, "sessionUpdate");
  if (kind && *kind == "usage_update") {
    const Json* size = json_util::member(update, "size");
    // The JSON library keeps signed and unsigned integers apart, and parsed positive numbers such
    // as 200000 are unsigned, so both kinds are read. The unsigned one is bounded because
    // context_window is signed. Zero, negative or non-integer sizes leave the earlier value in
    // place.
    if (size && size->is_number_integer() && !size->is_number_unsigned() && size->get<std::int64_t>() > 0)
      session.context_window = size->get<std::int64_t>();
    else if (size && size->is_number_unsigned() && size->get<std::uint64_t>() > 0 &&
             size->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
      session.context_window = static_cast<std::int64_t>(size->get<std::uint64_t>());
    return;
  }
  minimax_acp::apply_session_update(ctx, state, session.updates, params);
}

// Requires exactly the two known choices, in either order. A form with a third choice is not taken
// for a plan approval, and handle_agent_request then cancels it.
bool is_plan_approval_form(const Json& params) {
  const std::string* mode = json_util::text_at(params, "mode");
  if (!mode || *mode != "form") return false;
  const Json& values = json_util::pointer_or_null(params, "/requestedSchema/properties/value/enum");
  if (!values.is_array() || values.size() != 2) return false;
  auto has = [&](std::string_view v) {
    return std::any_of(values.begin(), values.end(), [&](const Json& e) { return e.is_string() && e == v; });
  };
  return has(kApprove) && has(kRefine);
}

// Ends in one of two events: PlanReady with the frames for the user's decision, or Error. After an
// error no frame exists, so nothing can approve the plan.
void handle_plan_elicitation(const RunContext& ctx, reader::StreamState& state, const std::string& workspace,
                             const std::string& omp_session_id, const Json& request_id, const Json& params) {
  Result<PlanProposal> proposal = build_plan_review(ctx, workspace, omp_session_id, request_id, params);
  if (!proposal) {
    reader::dispatch_run_event(ctx, state, timeline::Error{std::move(proposal).error()});
    return;
  }
  reader::dispatch_run_event(
      ctx, state, timeline::PlanReady{std::move(proposal->native_context), std::move(proposal->review)});
}

// An empty return covers both a message that needs no answer and a plan form parked for the user;
// a caller can't tell the two apart from it.
std::optional<Json> handle_agent_request(const RunContext& ctx, reader::StreamState& state,
                                         OmpSessionState& session, const std::string& workspace,
                                         const std::string& omp_session_id, const acp::AcpIncoming& message) {
  if (const auto* n = std::get_if<acp::incoming::Notification>(&message)) {
    if (n->method == "session/update") apply_session_update(ctx, state, session, n->params);
    return std::nullopt;
  }
  const auto* r = std::get_if<acp::incoming::Request>(&message);
  if (!r) return std::nullopt;
  if (r->method == "elicitation/create") {
    if (is_plan_approval_form(r->params)) {
      // Answered only by the user's decision, through the parked frames.
      handle_plan_elicitation(ctx, state, workspace, omp_session_id, r->id, r->params);
      return std::nullopt;
    }
    // Other forms have no screen to go to here, so they are cancelled at once and the agent isn't
    // left waiting.
    Json result = Json::object();
    result["action"] = "cancel";
    return acp::jsonrpc_result(r->id, std::move(result));
  }
  return acp::handle_agent_request(workspace, r->id, r->method, r->params);
}

// ---- plan review and the plan file ----

std::vector<stdfs::path> session_roots() {
  const std::optional<std::string> agent_dir = env::get("PI_CODING_AGENT_DIR");
  // An explicit agent folder replaces the other places altogether.
  if (set_not_blank(agent_dir)) return {stdfs::path(*agent_dir) / "sessions"};
  std::vector<stdfs::path> roots;
  if (const std::optional<std::string> xdg = env::get("XDG_DATA_HOME"); set_not_blank(xdg)) {
    const stdfs::path omp = stdfs::path(*xdg) / "omp";
    std::error_code ec;
    // Added only if the "omp" folder exists. The home root below is added unchecked, as
    // artifact_candidates skips what it can't open.
    if (stdfs::is_directory(omp, ec)) roots.push_back(omp / "sessions");
  }
  if (const std::optional<std::string> home = env::get("HOME")) {
    const std::optional<std::string> config_dir = env::get("PI_CONFIG_DIR");
    roots.push_back(stdfs::path(*home) / (config_dir ? *config_dir : std::string(".omp")) / "agent" /
                    "sessions");
  }
  return roots;
}

// With home /home/u and temp /tmp: /home/u/src/app gives "-src-app", /home/u gives "-", /tmp/x
// gives "-tmp-x", and /srv/app gives "--srv-app--". Home is tried before temp, so a temp folder
// inside home is named by home.
std::string session_dir_name(const stdfs::path& w, const std::optional<stdfs::path>& h,
                             const stdfs::path& t) {
  std::optional<std::string> rel;
  std::string prefix;
  // The comma joins both assignments under the one if, so prefix changes only along with rel.
  if (h) rel = relative_below(w, *h), prefix = "-";
  if (!rel) rel = relative_below(w, t), prefix = "-tmp";
  if (rel) {
    const std::string s = dashed(*rel);
    if (s.empty()) return prefix;
    // The home prefix already is the dash that separates; "-tmp" still needs one.
    return prefix.ends_with('-') ? prefix + s : prefix + "-" + s;
  }
  std::string_view whole = w.native();
  // When the path is nothing but separators the search gives npos, and min turns that into the
  // whole length, so "/" ends up as "----".
  whole.remove_prefix(std::min(whole.size(), whole.find_first_not_of("/\\")));
  return "--" + dashed(std::string(whole)) + "--";
}

// Rebuilds from the title the file name the agent is likely to have used, without "-plan.md": "Add
// Auth (v2).md" gives "Add-Auth-v2". None when no usable character is left, as for a title wholly
// in Chinese.
std::optional<std::string> plan_file_stem(const std::string& title) {
  std::string_view base = title;
  if (base.size() >= 3 && text::ascii_lower(base.substr(base.size() - 3)) == ".md") base.remove_suffix(3);
  std::string stem;
  for (std::size_t i = 0; i < base.size();) {
    // Moves i past the whole code point, which is why the loop header has no step.
    const char32_t cp = text::next_code_point(base, i);
    if (text::is_white_space(cp)) {
      // A run of white space becomes one dash, and none at the start.
      if (!stem.empty() && stem.back() != '-') stem += '-';
    } else if (cp < 0x80 && (std::isalnum(static_cast<int>(cp)) || cp == '_' || cp == '-')) {
      // Only ASCII gets here, so the cast loses nothing. Other characters vanish without a dash:
      // "naïve" becomes "nave".
      stem += static_cast<char>(cp);
    }
  }
  const std::size_t first = stem.find_first_not_of('-');
  if (first == std::string::npos) return std::nullopt;
  stem = stem.substr(first, stem.find_last_not_of('-') - first + 1);
  // names_to_try adds "-plan.md" itself, so "Auth-Plan" is cut to "Auth"; otherwise the name would
  // be "Auth-Plan-plan.md".
  if (stem.size() > 5 && text::ascii_lower(stem).ends_with("-plan")) stem.resize(stem.size() - 5);
  if (stem.empty()) return std::nullopt;
  return stem;
}

// The first 12 lines must equal the shown text byte for byte, and the cut mark must be there
// exactly when the text goes on. A 13-line text fits its first 12 lines plus the ending; the same
// lines without the ending are refused.
bool matches_preview(const std::string& text, const std::string& preview) {
  const bool cut = preview.ends_with(kCutEnding);
  const std::string_view shown = cut ? std::string_view(preview).substr(0, preview.size() - kCutEnding.size())
                                     : std::string_view(preview);
  std::size_t pieces = 1;
  std::size_t end_of_shown = std::string::npos;  // where the 12th piece ends
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    if (pieces == kPreviewLines) end_of_shown = i;
    ++pieces;
  }
  const std::string_view head = end_of_shown == std::string::npos
                                    ? std::string_view(text)
                                    : std::string_view(text).substr(0, end_of_shown);
  return head == shown && cut == (pieces > kPreviewLines);
}

// Takes only a first-level heading with a blank after the sign: "  #  Add auth " gives "Add auth",
// while "## Add auth" and "#Add" are passed over.
std::optional<std::string> first_heading(const std::string& text) {
  std::size_t start = 0;
  // The bound includes the size, so an empty text or an empty last line is handled as a line too;
  // the break at the loop's foot ends the search.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line = std::string_view(text).substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t lead = line.find_first_not_of(" \t");
    if (lead != std::string_view::npos) {
      line.remove_prefix(lead);
      if (line.size() > 1 && line[0] == '#' && (line[1] == ' ' || line[1] == '\t')) {
        std::string_view rest = line.substr(2);
        const std::size_t a = rest.find_first_not_of(" \t");
        // A sign followed only by blanks is no heading, and the search goes on to the next line.
        if (a != std::string_view::npos) {
          const std::size_t b = rest.find_last_not_of(" \t");
          return std::string(rest.substr(a, b - a + 1));
        }
      }
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  return std::nullopt;
}

// Works on the text of the path alone, so it also serves paths that don't exist: "/a/./b/../c"
// gives "/a/c". The result stays relative only if the current folder can't be read.
stdfs::path absolutize(const stdfs::path& path) {
  stdfs::path joined = path;
  if (path.is_relative()) {
    std::error_code ec;
    stdfs::path cwd = stdfs::current_path(ec);
    joined = (ec ? stdfs::path(".") : cwd) / path;
  }
  std::vector<stdfs::path> kept;
  for (const stdfs::path& part : joined.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Above the root there is nothing to remove, so "/../x" gives "/x".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  stdfs::path out = joined.root_path();
  for (const stdfs::path& part : kept) out /= part;
  return out;
}

// A path that can't be resolved is returned unchanged, so a missing folder still gets a name to
// search by instead of failing the review.
stdfs::path canonical_or_given(const stdfs::path& path) {
  std::error_code ec;
  stdfs::path c = stdfs::canonical(path, ec);
  return ec ? path : c;
}

Result<PlanProposal> build_plan_review(const RunContext& ctx, const std::string& working_path,
                                       const std::string& omp_session_id, const Json& request_id,
                                       const Json& params) {
  const std::vector<stdfs::path> roots = session_roots();
  // The workspace, home and temp paths go through the same resolving, because session_dir_name
  // compares them by component and a link in just one of them would hide the match.
  const stdfs::path w = canonical_or_given(absolutize(working_path));
  std::optional<stdfs::path> h;
  if (const std::optional<std::string> home = env::get("HOME")) {
    stdfs::path hp = canonical_or_given(absolutize(*home));
    std::error_code ec;
    // A home that doesn't exist is left out, and the folder name then comes from the temp or
    // whole-path form.
    if (stdfs::exists(hp, ec)) h = std::move(hp);
  }
  std::error_code tmp_ec;
  const stdfs::path tmp = stdfs::temp_directory_path(tmp_ec);
  const stdfs::path t = canonical_or_given(tmp_ec ? stdfs::path("/tmp") : tmp);
  const std::vector<stdfs::path> candidates =
      artifact_candidates(roots, session_dir_name(w, h, t), omp_session_id);

  const std::string* message = json_util::text_at(params, "message");
  if (!message) return fail("OMP 计划 elicitation 缺少 message，无法核验正文");
  const std::string not_a_plan = "OMP 计划 elicitation 的 message 不是计划审批格式，拒绝凭摘要批准";
  if (!message->starts_with(kMessagePrefix)) return fail(not_a_plan);
  // The message reads: Approve plan "Auth" and start implementation?, then a blank line and the
  // preview. Here that gives title "Auth", and what follows the question is the text to compare.
  const std::string_view rest = std::string_view(*message).substr(kMessagePrefix.size());
  const std::size_t marker = rest.find(kMessageMarker);
  if (marker == std::string_view::npos) return fail(not_a_plan);
  const std::string message_title(text::trim(rest.substr(0, marker)));
  if (message_title.empty()) return fail(not_a_plan);
  std::string_view preview = rest.substr(marker + kMessageMarker.size());
  // Removes just the one separator; further line breaks belong to the preview and take part in the
  // comparison.
  if (preview.starts_with("\n\n")) preview.remove_prefix(2);

  // Looked up earlier but judged only now, so a malformed message is reported as such even when
  // the folder is missing too.
  if (candidates.empty())
    return fail(
        "在本机 OMP 会话目录中找不到该会话的 artifacts 目录（自定义 session-dir/profile "
        "布局未覆盖），按失败关闭拒绝批准");

  const std::optional<std::string> stem = plan_file_stem(message_title);
  const std::string shown(preview);
  std::optional<std::string> content;
  bool seen_plan = false;
  // Folders go in root order and the first match ends both loops. An error for any one file ends
  // the search as well, rather than falling back to another file.
  for (const stdfs::path& folder : candidates) {
    for (const std::string& name : names_to_try(folder, stem)) {
      Result<Tried> tried = try_plan_file(folder, name, shown);
      if (!tried) return fail(std::move(tried).error());
      seen_plan = seen_plan || tried->seen_plan;
      if (tried->accepted) {
        content = std::move(tried->accepted);
        break;
      }
    }
    if (content) break;
  }
  if (!content) {
    // Tells a plan whose text differs from the preview, where proposing again can help, from a
    // folder without any readable plan.
    if (seen_plan)
      return fail(
          "计划文件与 elicitation 预览不一致（提案后正文被改动？），按失败关闭拒绝批准；请让引擎重新提案");
    return fail("OMP 会话 artifacts 目录中没有计划文件（local://*plan.md），按失败关闭拒绝批准");
  }

  PlanProposal out;
  PlanReview& review = out.review;
  // Built from the session alone, so later proposals in the same session share this id and differ
  // by their content hash.
  review.plan_id = "omp-acp-plan/" + omp_session_id;
  review.engine = ctx.engine;
  review.session_id = omp_session_id;
  review.workspace_path = working_path;
  review.run_id = ctx.run_id;
  review.title = first_heading(*content).value_or(message_title);
  // The title and the hash must be taken before the next line moves the text away.
  review.content_hash = plan_review::content_hash(*content);
  review.content = std::move(*content);
  review.complete = true;
  review.review_kind = PlanReviewKind::NativeRequest;
  review.native_plan_id = acp_question_request_id(request_id);
  review.exec_permission = "auto";
  review.status = PlanReviewStatus::AwaitingReview;
  review.execution = PlanExecution::NotStarted;
  review.created_at = review.updated_at = util::now_ms();

  // Both replies are prepared now, while the request id is at hand. Asking for changes is an
  // "accept" too: the form is answered either way, and only the chosen value differs.
  Json frames = Json::object();
  frames["approve"] = accept_frame(request_id, kApprove);
  frames["changes"] = accept_frame(request_id, kRefine);
  out.native_context = Json::object();
  out.native_context["route"] = "stdin";
  // The same hash as in the review, so the parked replies stay tied to the text the user was
  // shown.
  out.native_context["contentHash"] = review.content_hash;
  out.native_context["frames"] = std::move(frames);
  return out;
}

}  // namespace quilm::engine::omp_acp
