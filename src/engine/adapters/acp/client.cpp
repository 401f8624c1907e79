/*
 * Reads and builds the JSON values of an agent session, keeping no state between calls.
 * handle_agent_request picks a handler by method name, and each branch returns a finished reply
 * under the request's own id, with refusals and failed file operations turned into error replies.
 * File requests take two steps in a fixed order: resolve_agent_path judges the path against the
 * root from guard_root, then the file is opened or replaced relative to that same root. The
 * handshake readers try several spellings of a key and report nothing, or false, when none fits.
 */
#include "engine/adapters/acp/client.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/text.h"
#include "engine/adapters/acp/codec.h"
#include "engine/images.h"
#include "engine/json_util.h"
#include "settings/settings.h"

namespace quilm::engine::acp {

namespace stdfs = std::filesystem;

Json initialize_params() {
  Json fs = Json::object();
  // These two flags invite the agent to send "fs/read_text_file" and "fs/write_text_file", so they
  // must stay in step with the branches of handle_agent_request. A flag without its branch would
  // earn the agent a -32601 reply.
  fs["readTextFile"] = true;
  fs["writeTextFile"] = true;
  Json caps = Json::object();
  caps["fs"] = std::move(fs);
  Json info = Json::object();
  info["name"] = "quilm";
  info["version"] = std::string(settings::kAppVersion);
  Json p = Json::object();
  p["protocolVersion"] = 1;
  p["clientInfo"] = std::move(info);
  p["clientCapabilities"] = std::move(caps);
  return p;
}

std::optional<std::string> session_id_in(const Json& reply, const EngineTraits& traits) {
  const Json* v = nullptr;
  // The first key present ends the search even if its value is unusable: with the keys "sessionId"
  // and "id", the reply {"sessionId": 5, "id": "a"} gives none, not "a".
  for (const char* key : traits.session_id_keys)
    if ((v = json_util::member(reply, key))) break;
  if (!v && traits.session_id_in_meta)
    if (const Json* meta = json_util::member(reply, "_meta")) v = json_util::member(*meta, "sessionId");
  if (!v || !v->is_string()) return std::nullopt;
  std::string id(text::trim(v->get_ref<const std::string&>()));
  if (id.empty()) return std::nullopt;
  return id;
}

std::optional<std::string> session_id_of_reply(const Json& reply) {
  return session_id_in(reply, engine_traits("qoder"));
}

bool is_bypass_mode_current(const Json& reply) {
  const Json* modes = json_util::member(reply, "modes");
  // A reply that names no mode counts as not bypassing, and the comparison below is
  // case-sensitive.
  if (!modes) return false;
  const std::string* current = json_util::text_at(*modes, "currentModeId");
  return current && (*current == "bypassPermissions" || *current == "yolo");
}

namespace {

// Compares only the first five characters, ignoring case, so "allow_once" and "AllowAlways" both
// pass while "allo" is too short. The cast to unsigned char is needed because std::tolower is
// undefined for negative values.
bool starts_with_allow(std::string_view kind) {
  if (kind.size() < 5) return false;
  for (std::size_t i = 0; i < 5; ++i)
    if (std::tolower(static_cast<unsigned char>(kind[i])) != "allow"[i]) return false;
  return true;
}

// Grants without asking anyone: the first option in the agent's order whose kind starts with
// "allow" is selected and its id is sent back unchanged. Options of another kind, or with none,
// are passed over.
Json permission_reply(const Json& id, const Json& params) {
  const Json* options = json_util::member(params, "options");
  if (!options || !options->is_array())
    return jsonrpc_error(id, -32602, "session/request_permission missing options");
  for (const Json& option : *options) {
    const std::string* kind = json_util::text_at(option, "kind");
    if (!kind || !starts_with_allow(*kind)) continue;
    const Json* oid = nullptr;
    for (const char* key : {"optionId", "option_id", "id"})
      if ((oid = json_util::member(option, key))) break;
    // An allow option without a text id ends the search, so later allow options are not tried and
    // the request gets the error below.
    if (!oid || !oid->is_string()) break;
    Json outcome = Json::object();
    outcome["outcome"] = "selected";
    outcome["optionId"] = *oid;
    Json result = Json::object();
    result["outcome"] = std::move(outcome);
    return jsonrpc_result(id, std::move(result));
  }
  return jsonrpc_error(id, -32602, "session/request_permission has no allow* option");
}

std::string errno_text(int err) { return std::system_category().message(err); }

// Reads through a descriptor checked to lie inside the root: a link swapped in after the guard is
// not followed, and a FIFO, socket or device is refused at once instead of blocking the session.
Result<std::string> read_utf8_file(const std::string& root, const std::string& path) {
  auto fd = fs::open_within(root, path, O_RDONLY);
  if (!fd) {
    if (fd.error().error_number == ENXIO) return fail("not a regular file");  // a socket
    if (fd.error().kind == fs::PathError::Kind::escapes)
      return fail(fmt::format("path '{}' escapes workspace root '{}'", path, root));
    // An error that carries no number is reported as EIO, so the text never comes from error
    // number 0, which would read as success.
    return fail(errno_text(fd.error().error_number ? fd.error().error_number : EIO));
  }
  struct stat st {};
  // Directories are told apart before the read so that the agent gets the system's own text for
  // EISDIR instead of the general refusal of non-regular files.
  if (::fstat(fd->get(), &st) == 0 && S_ISDIR(st.st_mode)) return fail(errno_text(EISDIR));
  auto read = fs::read_regular(fd->get(), std::numeric_limits<size_t>::max());
  if (!read) {
    if (read.error().kind == fs::PathError::Kind::not_regular) return fail(read.error().text);
    return fail(errno_text(read.error().error_number ? read.error().error_number : EIO));
  }
  // The bytes end up in a JSON string, which must be valid UTF-8, so a binary file is refused here
  // instead of failing when the reply is written out.
  if (!text::is_valid_utf8(read->bytes)) return fail("stream did not contain valid UTF-8");
  return std::move(read->bytes);
}

// Folders are made and the file replaced from the checked root's descriptor, through a temporary
// file and a rename: a link swapped in never receives the bytes and a failed write leaves no half
// file.
Result<void> write_file_replacing(const std::string& root, const std::string& path,
                                  const std::string& content) {
  auto written = fs::replace_within(root, path, content, 0644);
  if (written) return {};
  if (written.error().kind == fs::PathError::Kind::escapes)
    return fail(fmt::format("path '{}' escapes workspace root '{}'", path, root));
  return fail(errno_text(written.error().error_number ? written.error().error_number : EIO));
}

// The root as the guard computes it: canonical, else the root as given made absolute.
std::string guard_root(const std::string& workspace_root) {
  std::error_code ec;
  stdfs::path root = stdfs::canonical(workspace_root, ec);
  if (ec) {
    root = workspace_root;
    if (!root.is_absolute()) {
      // This call overwrites `ec`, so the test on the next line is about the current folder and no
      // longer about the failed canonical call. With the current folder "/home/u", a missing root
      // "work" becomes "/home/u/work".
      stdfs::path cwd = stdfs::current_path(ec);
      root = (ec ? stdfs::path(".") : cwd) / workspace_root;
    }
  }
  return root.string();
}

Json read_reply(const std::string& root, const Json& id, const Json& params) {
  const std::string* path = json_util::text_at(params, "path");
  if (!path) return jsonrpc_error(id, -32602, "fs/read_text_file missing path");
  // The guard runs before anything is opened, and the read then uses guard_root again, so the path
  // is judged and opened against a root computed the same way.
  Result<std::string> target = resolve_agent_path(root, *path, false);
  if (!target) return jsonrpc_error(id, -32602, target.error());
  Result<std::string> text = read_utf8_file(guard_root(root), *target);
  if (!text) return jsonrpc_error(id, -32602, text.error());
  Json result = Json::object();
  result["content"] = std::move(*text);
  return jsonrpc_result(id, std::move(result));
}

Json write_reply(const std::string& root, const Json& id, const Json& params) {
  const std::string* path = json_util::text_at(params, "path");
  if (!path) return jsonrpc_error(id, -32602, "fs/write_text_file missing path");
  const std::string* content = json_util::text_at(params, "content");
  if (!content) return jsonrpc_error(id, -32602, "fs/write_text_file missing content");
  // Passing true lets the guard accept a file whose parent folders do not exist yet; they are made
  // when the file is replaced.
  Result<std::string> target = resolve_agent_path(root, *path, true);
  if (!target) return jsonrpc_error(id, -32602, target.error());
  Result<void> written = write_file_replacing(guard_root(root), *target, *content);
  if (!written) return jsonrpc_error(id, -32602, written.error());
  return jsonrpc_result(id, Json::object());
}

// Whether `target` equals `root` or lies below it, component by component.
bool within(const stdfs::path& target, const stdfs::path& root) {
  // Comparing components instead of characters keeps siblings apart: "/w/ab/x" starts with the
  // text "/w/a", but its component "ab" differs from "a", so it is not inside.
  auto t = target.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++t) {
    if (r->empty()) continue;  // a trailing separator
    if (t == target.end() || *t != *r) return false;
  }
  return true;
}

// The fallback returns the path with its links and ".." unresolved, which is why
// resolve_agent_path normalises the target before comparing it with the root.
stdfs::path canonical_or(const stdfs::path& p) {
  std::error_code ec;
  stdfs::path c = stdfs::canonical(p, ec);
  return ec ? p : c;
}

}  // namespace

Json handle_agent_request(const std::string& workspace_root, const Json& id, const std::string& method,
                          const Json& params) {
  if (method == "session/request_permission") return permission_reply(id, params);
  if (method == "fs/read_text_file") return read_reply(workspace_root, id, params);
  if (method == "fs/write_text_file") return write_reply(workspace_root, id, params);
  return jsonrpc_error(id, -32601, "Method not found");
}

Result<std::string> resolve_agent_path(const std::string& workspace_root, const std::string& requested,
                                       bool for_writing) {
  const std::string trimmed(text::trim(requested));
  if (trimmed.empty()) return fail("empty path");
  const stdfs::path req(trimmed);
  const stdfs::path lexical_candidate = req.is_absolute() ? req : stdfs::path(workspace_root) / req;

  std::error_code ec;
  const stdfs::path root = guard_root(workspace_root);

  // A link at the last component is judged by where it points, even when that does not exist
  // yet: a dangling link to a file outside must not count as a path inside. Chains of links are
  // followed a bounded number of times, as the kernel does.
  stdfs::path candidate = lexical_candidate;
  for (int hops = 0; hops < 40; ++hops) {
    // A link whose target exists is left alone here, since canonical_or resolves it later. Only
    // dangling links are followed by hand, because canonical fails on them.
    if (!stdfs::is_symlink(stdfs::symlink_status(candidate, ec)) || stdfs::exists(candidate, ec)) break;
    stdfs::path link = stdfs::read_symlink(candidate, ec);
    if (ec) break;
    // A relative link counts from the folder that holds it: "/w/a/l" pointing to "../../etc/x"
    // becomes "/w/a/../../etc/x", which normalises to "/etc/x" and is refused for the root "/w".
    candidate = link.is_absolute() ? link : candidate.parent_path() / link;
  }

  stdfs::path target;
  const bool exists = stdfs::exists(candidate, ec);
  if (!for_writing || exists) {
    target = canonical_or(candidate);
  } else {
    // The deepest folder that exists, made canonical, with the missing components put back.
    std::vector<stdfs::path> missing;
    // Walks upwards, collecting names from the last to the first. For "/w/new/sub/f.txt" where
    // only "/w" exists, `missing` holds f.txt, sub, new, and the reversed loop below puts them
    // back in path order.
    stdfs::path cur = candidate;
    bool found = false;
    while (true) {
      if (stdfs::exists(cur, ec)) {
        found = true;
        break;
      }
      stdfs::path name = cur.filename();
      if (name.empty() || name == "." || name == "..") {
        // Below a folder that does not exist, "." and ".." cannot be resolved against the disk, so
        // "/w/new/../f" is refused when "/w/new" is missing.
        if (name == ".." || name == ".") return fail("invalid path");
        // A trailing separator: step past it.
        if (cur == cur.parent_path()) break;
        cur = cur.parent_path();
        continue;
      }
      missing.push_back(name);
      if (!cur.has_parent_path() || cur.parent_path() == cur) break;
      cur = cur.parent_path();
    }
    if (found) {
      target = canonical_or(cur);
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) target /= *it;
    } else {
      target = candidate;
    }
  }
  // Both branches meet at this check, so no path is returned without passing it. Normalising first
  // folds any ".." left in a target that could not be made canonical.
  if (!within(target.lexically_normal(), root)) {
    return fail(fmt::format("path '{}' escapes workspace root '{}'", trimmed, root.string()));
  }
  return target.string();
}

Result<Json> prompt_blocks(const std::string& prompt, const std::vector<std::string>& image_paths,
                           const std::string& workspace) {
  Json blocks = Json::array();
  Json text = Json::object();
  text["type"] = "text";
  text["text"] = prompt;
  // The text block goes first and is added even for an empty prompt; the images follow in the
  // order given.
  blocks.push_back(std::move(text));
  for (const std::string& path : image_paths) {
    Result<images::ImageAttachment> image = images::load_image_attachment(path, workspace);
    if (!image) return fail(std::move(image).error());
    Json block = Json::object();
    block["type"] = "image";
    block["data"] = std::move(image->data);
    block["mimeType"] = std::move(image->mime_type);
    blocks.push_back(std::move(block));
  }
  return blocks;
}

std::vector<AcpAdvertisedModel> available_models(const Json& reply) {
  const Json* models = json_util::member(reply, "models");
  // The list may sit under "models" or directly in the reply; the current id is looked up in the
  // same place.
  const Json& v = models ? *models : reply;
  std::optional<std::string> current;
  if (const std::string* c = json_util::text_at(v, "currentModelId"))
    current = *c;
  else if (const std::string* c2 = json_util::text_at(v, "current_model_id"))
    current = *c2;
  const Json* list = json_util::member(v, "availableModels");
  if (!list || !list->is_array()) list = json_util::member(v, "available_models");
  std::vector<AcpAdvertisedModel> out;
  if (!list || !list->is_array()) return out;
  for (const Json& entry : *list) {
    const std::string* id = json_util::text_at(entry, "modelId");
    if (!id) id = json_util::text_at(entry, "id");
    // Entries without a usable id are dropped, and the rest keep the agent's order.
    if (!id) continue;
    std::string mid(text::trim(*id));
    if (mid.empty()) continue;
    AcpAdvertisedModel m;
    m.id = mid;
    const std::string* name = json_util::text_at(entry, "name");
    if (!name) name = json_util::text_at(entry, "displayName");
    if (name) {
      std::string n(text::trim(*name));
      // A name that is blank or merely repeats the id is left unset, so a set name always adds
      // something.
      if (!n.empty() && n != mid) m.name = n;
    }
    m.current = current && *current == mid;
    out.push_back(std::move(m));
  }
  // The first model is marked only when the agent named no current one. If it named an id that is
  // not in the list, no entry is marked.
  if (!current && !out.empty()) out.front().current = true;
  return out;
}

}  // namespace quilm::engine::acp
