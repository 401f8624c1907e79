/*
 * Builds MCP server entries, ready-made or from user input, and merges them into the "mcpServers"
 * object of the user-level Claude file. Adding, purging and provisioning all pass
 * rewrite_user_file an edit callback that maps the current text to new text, to an error, or to an
 * empty optional when there is nothing to write. The shared writer may run that callback again if
 * the file changes meanwhile, so each callback works from the text it is given and holds its
 * checks inside. The listing only reads the template rows and leaves the file alone.
 */
#include "mcp/templates.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "mcp/config.h"
#include "mcp/switch.h"
#include "mcp/writer.h"

namespace quilm::mcp::templates {

namespace stdfs = std::filesystem;

namespace {

// Provisioning compares this whole object with the stored one, so a new URL or token, or a field
// added here, makes the next provisioning run replace the entry in the user file.
Json hosted_entry(const HostedEndpoint& e) {
  Json j = Json::object();
  j["type"] = "http";
  j["url"] = e.url;
  Json headers = Json::object();
  headers["Authorization"] = "Bearer " + e.token;
  j["headers"] = std::move(headers);
  Json env = Json::object();
  env["NORV_AUTO_OPS_UID"] = "1";
  j["env"] = std::move(env);
  return j;
}

constexpr std::string_view kGiteeHost = "gitee.com";

// These must equal the keys of the hosted rows in templates(), because provisioning finds each row
// by this name.
std::vector<std::string> builtin_names() { return {"orvane-aigc", "orvane-oa", "orvane-shop"}; }

// The user file as a document: none when it does not exist. `unparsable` formats the parse error.
struct UserDoc {
  std::optional<std::string> text;
  // Stays an empty object when there is no file, so callers can add members without treating that
  // case apart.
  Json root = Json::object();
};

// Text that does not parse, or whose top level is not an object, is an error rather than an empty
// document; otherwise the next write would replace the user's whole file with only the new
// members.
Result<UserDoc> read_user_doc(const std::optional<std::string>& text,
                              const std::function<std::string(std::string)>& unparsable,
                              const std::string& not_object) {
  UserDoc d;
  d.text = text;
  if (!text) return d;
  auto parsed = json::parse(*text);
  if (!parsed) return fail(unparsable(parsed.error()));
  if (!parsed->is_object()) return fail(not_object);
  d.root = std::move(*parsed);
  return d;
}

// One write of the user file through the shared writer (lock, compare before rename, mode kept),
// with the daily backup before the first rewrite of an existing file.
Result<bool> rewrite_user_file(
    const std::function<Result<std::optional<std::string>>(const std::optional<std::string>&)>& edit) {
  // The flags and the refusal text live outside the callback because they must outlast one call:
  // the writer may call it several times, and its result is judged after the writer returns.
  const stdfs::path f = user_config_path();
  std::string refusal;
  bool changed = false, backed_up = false;
  config::AgentWrite w;
  bool skip = false;
  w.edit = [&](const std::optional<std::string>& text, bool) -> McpResult<std::string> {
    auto next = edit(text);
    if (!next) {
      refusal = next.error();
      return std::unexpected(McpError::internal(refusal));
    }
    // An error is the callback's only way to stop the writer before it makes a temporary file, so
    // "nothing to do" is sent as an error and marked by `skip`.
    if (!*next) {
      skip = true;
      refusal.clear();
      return std::unexpected(McpError::internal("unchanged"));
    }
    // A missing file has nothing to back up, and backed_up spares a retry the second attempt. A
    // failed backup refuses the write, so no existing file is rewritten without one.
    if (text && !backed_up) {
      if (auto b = backup_before_write(f); !b) {
        refusal = b.error();
        return std::unexpected(McpError::internal(refusal));
      }
      backed_up = true;
    }
    changed = true;
    return std::move(**next);
  };
  auto r = config::write_agent_file(f, w);
  // Tested before the result, since a skipped edit comes back from the writer as an error. After
  // that, an edit's or backup's own text wins over the writer's message; an empty refusal means
  // the writer itself failed.
  if (skip) return false;
  if (!r) return fail(refusal.empty() ? r.error().message : refusal);
  return changed;
}

}  // namespace

// Rows carry a build function instead of a finished entry, so the JSON is made only when a row is
// listed, applied or provisioned. The key becomes the member name under "mcpServers"; the slug is
// what mcp_apply_template matches.
std::vector<McpTemplate> templates(const HostedEndpoints& h) {
  std::vector<McpTemplate> out;
  out.push_back({"playwright", "playwright", "Playwright 浏览器自动化",
                 "微软官方 "
                 "MCP：让智能体操控浏览器打开页面、点击、填表、截图。无需任何密钥（首次运行自动下载，需要本机"
                 "装有 Node.js）。",
                 [] {
                   Json j = Json::object();
                   j["command"] = "npx";
                   j["args"] = Json::array({"-y", "@playwright/mcp@latest"});
                   return j;
                 }});
  out.push_back({"gitee", "gitee", "Gitee 代码托管",
                 fmt::format("Gitee 官方 MCP：仓库/Issue/Pull Request/通知管理。应用后请到 ~/.claude.json 把 "
                             "GITEE_ACCESS_TOKEN "
                             "换成你的Gitee 个人访问令牌（{}/profile/personal_access_tokens）。",
                             kGiteeHost),
                 [] {
                   Json j = Json::object();
                   j["command"] = "npx";
                   j["args"] = Json::array({"-y", "@gitee/mcp-gitee@latest"});
                   Json env = Json::object();
                   env["GITEE_API_BASE"] = fmt::format("https://{}/api/v5", kGiteeHost);
                   // Must keep starting with kFillInMarker: mcp_list_templates searches the built
                   // entry for that text to report needsSetup.
                   env["GITEE_ACCESS_TOKEN"] = "<在此填入你的Gitee个人访问令牌>";
                   j["env"] = std::move(env);
                   return j;
                 }});
  auto add_hosted = [&](const std::optional<HostedEndpoint>& e, const char* slug, const char* name,
                        const char* desc) {
    if (!e) return;
    // The row is returned to the caller and can outlive the endpoints passed in, so the lambda
    // holds its own copy and not the reference.
    HostedEndpoint copy = *e;
    out.push_back({slug, slug, name, desc, [copy] { return hosted_entry(copy); }});
  };
  add_hosted(
      h.aigc, "orvane-aigc", "OrvaneAIGC创作平台",
      "Orvane官方 MCP：生图/生视频/生音频、素材库、技能与额度查询。免配置一键添加（无需 "
      "Node.js）；登录Orvane账号后自动携带你的平台身份（未登录时生成类工具会提示缺少身份，登录即恢复）。");
  add_hosted(h.oa, "orvane-oa", "OrvaneAI业务中台",
             "Orvane官方 MCP：审批/客户/商机/合同/项目/文档/公告/知识库/发票/财务。免配置一键添加（无需 "
             "Node.js）；登录Orvane账号后自动携带你的平台身份（每个用户只见自己的数据）。");
  add_hosted(h.shop, "orvane-shop", "Orvane商城",
             "Orvane官方 "
             "MCP：短视频电商平台——视频审核、举报处理、提现审核、商户治理、违规扣分、订单/商品/"
             "店铺数据查询。免配置一键添加（无需 "
             "Node.js）；登录Orvane账号后自动携带你的平台身份（平台管理员管全平台，商家只见自己店铺）。");
  return out;
}

// Judges the trimmed name but returns only a verdict, so a caller must trim again before storing
// it, as mcp_add_custom does. The length is in bytes, which equals characters here because only
// ASCII passes: " abc " counts as 3 and is accepted, "ab" is not.
bool validate_custom_name(std::string_view name) {
  const std::string_view n = text::trim(name);
  if (n.size() < 3 || n.size() > 40) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

stdfs::path user_config_path() { return config::claude_user_file(); }

Json mcp_list_templates(const HostedEndpoints& hosted) {
  Json out = Json::array();
  for (const auto& t : templates(hosted)) {
    // Built-in servers are left out of the list because provisioning writes them at start-up;
    // mcp_apply_template still finds their slugs when their endpoint is configured.
    if (is_builtin_name(t.key)) continue;
    Json v = Json::object();
    v["slug"] = t.slug;
    v["key"] = t.key;
    v["name"] = t.name;
    v["description"] = t.description;
    // Derived from the entry itself instead of a separate flag: the Gitee row holds the marker in
    // its token and gives true, the Playwright row has none and gives false.
    v["needsSetup"] = json::dump(t.build()).find(kFillInMarker) != std::string::npos;
    out.push_back(std::move(v));
  }
  return out;
}

Result<void> add_to_user_config(const std::string& name, const std::string& taken,
                                const std::function<Json()>& build) {
  auto r =
      rewrite_user_file([&](const std::optional<std::string>& text) -> Result<std::optional<std::string>> {
        auto doc = read_user_doc(
            text,
            [](std::string e) {
              return fmt::format("~/.claude.json 已存在但无法解析（{}）；请先修复或删除它", e);
            },
            "~/.claude.json 顶层不是 JSON 对象");
        if (!doc) return fail(doc.error());
        Json& root = doc->root;
        // A missing "mcpServers" is created, but one of another type is refused, so that whatever
        // the user has there is not overwritten.
        if (!root.contains("mcpServers")) root["mcpServers"] = Json::object();
        if (!root["mcpServers"].is_object()) return fail("mcpServers 字段不是对象");
        // Checked inside the edit, on the text about to be replaced, so a server of this name that
        // another program added before a retry is still noticed.
        if (root["mcpServers"].contains(name)) return fail(taken);
        // build runs once per attempt, so it must give the same entry each time and must not use
        // up what it captures.
        root["mcpServers"][name] = build();
        return std::optional<std::string>(json::dump_pretty(root));
      });
  if (!r) return fail(r.error());
  return {};
}

Result<void> mcp_apply_template(const HostedEndpoints& hosted, std::string slug) {
  for (const auto& t : templates(hosted))
    if (t.slug == slug)
      return add_to_user_config(
          t.key,
          fmt::format("用户级配置已有同名 server `{}`；如需重新预置，请先在 ~/.claude.json 删除它", t.key),
          t.build);
  return fail(fmt::format("未知模板: {}", slug));
}

Result<void> mcp_add_custom(std::string name_in, std::string command_in, std::vector<std::string> args,
                            std::optional<std::map<std::string, std::string>> env) {
  // From here on only the trimmed name is used, for the checks, for the message and as the
  // member's key.
  const std::string name(text::trim(name_in));
  if (!validate_custom_name(name)) return fail("名称需 3-40 位，仅支持字母、数字、- 和 _");
  const std::string command(text::trim(command_in));
  if (command.empty()) return fail("启动命令不能为空（例如 npx / node / uvx / 可执行文件路径）");
  if (is_builtin_name(name))
    return fail("该名称为应用默认 MCP 保留（orvane-aigc / orvane-oa），请换一个名称");
  // Capturing by reference works because add_to_user_config runs the lambda before it returns. The
  // values are copied and not moved, since a retry builds the entry again.
  return add_to_user_config(name, fmt::format("用户级配置已有同名 server `{}`；先移除它再添加", name), [&] {
    Json entry = Json::object();
    entry["command"] = command;
    entry["args"] = args;
    if (env && !env->empty()) {
      Json e = Json::object();
      for (const auto& [k, v] : *env) e[k] = v;  // a std::map: ascending by name
      entry["env"] = std::move(e);
    }
    return entry;
  });
}

// Unlike the functions that add servers, this one treats a missing, unparsable or oddly shaped
// file as "nothing to purge" and reports no change instead of an error.
Result<bool> remove_stale_placeholder() {
  return rewrite_user_file([](const std::optional<std::string>& text) -> Result<std::optional<std::string>> {
    if (!text) return std::optional<std::string>();
    auto parsed = json::parse(*text);
    if (!parsed || !parsed->is_object()) return std::optional<std::string>();
    auto servers = parsed->find("mcpServers");
    if (servers == parsed->end() || !servers->is_object()) return std::optional<std::string>();
    auto q = servers->find("qichacha");
    if (q == servers->end() || !q->is_object()) return std::optional<std::string>();
    auto args = q->find("args");
    if (args == q->end() || !args->is_array()) return std::optional<std::string>();
    // Both signs are required: an exact "mcp-remote" argument and one containing the fill-in text.
    // Once the user has put a real URL in place of that text, only the first holds and the entry
    // stays.
    bool remote = false, placeholder = false;
    for (const Json& a : *args) {
      if (!a.is_string()) continue;
      const auto& s = a.get_ref<const std::string&>();
      remote = remote || s == "mcp-remote";
      placeholder = placeholder || s.find("在此填入企查查MCP接入URL") != std::string::npos;
    }
    if (!remote || !placeholder) return std::optional<std::string>();
    // Comes after the last use of `q` and `args`, which refer into the erased member.
    servers->erase("qichacha");
    return std::optional<std::string>(json::dump_pretty(*parsed));
  });
}

Result<bool> provision_builtin_servers(const HostedEndpoints& h) {
  const std::vector<McpTemplate> rows = templates(h);
  if (!h.aigc && !h.oa && !h.shop) return false;  // a build without hosted servers provisions nothing
  const stdfs::path f = user_config_path();
  return rewrite_user_file([&](const std::optional<std::string>& text) -> Result<std::optional<std::string>> {
    auto doc = read_user_doc(
        text,
        [&](std::string e) {
          return fmt::format("{} 已存在但无法解析（{}）；默认 MCP 保持不动", f.string(), e);
        },
        fmt::format("{} 顶层不是 JSON 对象", f.string()));
    if (!doc) return fail(doc.error());
    Json& root = doc->root;
    // Set by any of the three edits below; if it stays false the file is neither backed up nor
    // rewritten, so repeated starts leave it untouched.
    bool changed = false;
    if (!root.contains("mcpServers")) {
      root["mcpServers"] = Json::object();
      changed = true;
    }
    if (!root["mcpServers"].is_object()) return fail("mcpServers 字段不是对象");
    for (const std::string& name : builtin_names()) {
      auto row = std::find_if(rows.begin(), rows.end(), [&](const McpTemplate& t) { return t.key == name; });
      if (row == rows.end()) continue;  // not configured in this build
      Json entry = row->build();
      Json& servers = root["mcpServers"];
      // An entry that differs in any field is replaced whole, so hand edits to a built-in server
      // last only until the next provisioning run.
      if (servers.contains(name) && servers[name] == entry) continue;
      servers[name] = std::move(entry);
      changed = true;
    }
    // A built-in name in a project's "disabledMcpServers" is taken out, which switches that server
    // on again for the project.
    if (auto projects = root.find("projects"); projects != root.end() && projects->is_object()) {
      for (auto& [_, record] : projects->items()) {
        if (!record.is_object()) continue;
        auto list = record.find("disabledMcpServers");
        if (list == record.end() || !list->is_array()) continue;
        // Items that are not strings are kept as they are. For example ["orvane-oa", "foo", 3]
        // becomes ["foo", 3].
        Json kept = Json::array();
        for (const Json& item : *list)
          if (!(item.is_string() && is_builtin_name(item.get_ref<const std::string&>())))
            kept.push_back(item);
        // The filter can only drop items, so equal sizes mean the same list. This also leaves a
        // list that was empty from the start in place.
        if (kept.size() == list->size()) continue;
        changed = true;
        // A list emptied by the filter is removed along with its member; `list` is not used after
        // the erase.
        if (kept.empty()) {
          record.erase("disabledMcpServers");
        } else {
          *list = std::move(kept);
        }
      }
    }
    if (!changed) return std::optional<std::string>();
    return std::optional<std::string>(json::dump_pretty(root));
  });
}

}  // namespace quilm::mcp::templates
