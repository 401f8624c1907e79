/*
 * Builds the command of a Hermes run and turns the JSON lines it prints into timeline events. The
 * command needs a signed-in account, a selected key and a gateway address, in that order, before
 * the prompt is handed over through stdin or a private temporary file. A file's path is recorded
 * in the command's staging paths. The sweep handles files left behind by finding the creating
 * process's pid in the name, so the name written and the name parsed must keep the same format.
 */
#include "engine/adapters/hermes/hermes.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "account/account.h"
#include "core/text.h"
#include "core/text_optional.h"
#include "engine/adapters/api/turn.h"
#include "engine/launch/staging.h"
#include "settings/settings.h"

namespace quilm::engine {

namespace stdfs = std::filesystem;

namespace hermes {

namespace {

using text::trimmed_non_blank;

// Used by both the writer and the default sweep, so they agree on the directory even when the
// system lookup fails and /tmp is taken.
stdfs::path query_file_dir() {
  std::error_code ec;
  stdfs::path dir = stdfs::temp_directory_path(ec);
  return ec ? stdfs::path("/tmp") : dir;
}

// The pid in "quilm-hermes-<pid>-<nanos>.txt", else 0.
pid_t query_file_pid(std::string_view name) {
  constexpr std::string_view prefix = "quilm-hermes-", suffix = ".txt";
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return 0;
  // The subtraction can't wrap: the prefix ends in "-" and the suffix starts with ".", so a name
  // that matches both is at least as long as the two together.
  std::string_view rest = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return 0;
  auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // "quilm-hermes-4321-1700.txt" leaves "4321-1700" with the dash at 4, hence pid 4321. At most
  // nine digits are accepted, so the number fits a 32-bit pid_t and stol can't go out of range. A
  // further dash fails the digit test of the second part.
  if (!digits(rest.substr(0, dash)) || !digits(rest.substr(dash + 1)) || dash > 9) return 0;
  return static_cast<pid_t>(std::stol(std::string(rest.substr(0, dash))));
}

// Whether a process `pid` exists (of any user). A pid taken again by another process keeps its
// file until that one ends too: deleting a prompt file a live run still reads would be worse.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// The prompt file of one run: a fresh private file (0600, never an existing path or link) named
// after this process and the moment, so that concurrent runs never share one.
Result<stdfs::path> write_query_file(std::string_view prompt) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Clamped at 0 because a clock set before 1970 would put a minus sign in the name, which
  // query_file_pid rejects, and the sweep would then never remove the file.
  const long long nanos =
      std::max<long long>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  const stdfs::path path = query_file_dir() / fmt::format("quilm-hermes-{}-{}.txt", ::getpid(), nanos);
  QTRY_VOID(launch::write_private_file(
      path, prompt, 0600,
      {"无法创建 hermes 输入临时文件: {cause}", "无法写入 hermes 输入临时文件: {cause}"}));
  return path;
}

// Anything but the exact word "bypass", including no request, becomes "auto", so a misspelled mode
// can't add --yolo.
std::string resolve_hermes_permission(const std::optional<std::string>& requested) {
  return requested && *requested == "bypass" ? "bypass" : "auto";
}

}  // namespace

Result<EngineCommand> build_hermes_command(const RunSpec& spec, const std::string& program, bool stdin_form) {
  const std::optional<settings::NorvAccount> account = account::load_account();
  if (!account) return fail("尚未登录Orvane账号：请先在登录页登录后再使用 Hermes 引擎");
  const std::optional<std::string> key = account::selected_api_key(*account);
  if (!key)
    return fail(
        fmt::format("Orvane账号已登录，但没有可用密钥：请到账号面板「＋ 添加」粘贴已有密钥（{} "
                    "开头），或点「刷新」自动创建",
                    account::kGatewayKeyPrefix));

  EngineCommand c = command_from_program(program);
  // Only the stdin form passes this pair, and it stands before the chat subcommand: a userId of 42
  // gives "-p norv-42 chat".
  if (stdin_form) {
    c.args.push_back("-p");
    c.args.push_back(fmt::format("norv-{}", account->userId));
  }
  for (std::string_view a : {"chat", "--oneshot", "--format", "stream-json", "--base-url"})
    c.args.emplace_back(a);
  // The same gateway address as the api engine's: a setting, never a built-in host that would
  // receive the user's key.
  std::optional<std::string> base_url = openai_api::gateway_access().base_url;
  if (!base_url) return fail("Orvane聚合网关地址未配置：请在设置中填写 gatewayBaseUrl");
  c.args.push_back(std::move(*base_url));
  c.args.push_back("--api-key");
  c.args.push_back(*key);
  c.add_option("-m", trimmed_non_blank(spec.model));
  c.add_option("--resume", trimmed_non_blank(spec.session_id));
  if (resolve_hermes_permission(spec.permission) == "bypass") c.args.push_back("--yolo");
  // Each branch below must add exactly one value for this option: "-" for stdin or the file's
  // path.
  c.args.push_back("--query-file");
  if (stdin_form) {
    c.args.push_back("-");
    c.stdin_text = spec.prompt;
  } else {
    // Written only after the account, key and address checks, so a run refused by one of them
    // leaves no prompt file behind.
    stdfs::path file = QTRY(write_query_file(spec.prompt));
    c.args.push_back(file.string());
    // The move comes last because the argument above still needs the path.
    c.staging_paths.push_back(std::move(file));
  }
  c.keep_stdin_open = false;
  return c;
}

// Removes a file only if its name parses, its process is gone, and it is a regular file of this
// user. An empty path means the temporary directory; the result counts actual removals.
std::size_t sweep_stale_query_files(const stdfs::path& where) {
  const stdfs::path dir = where.empty() ? query_file_dir() : where;
  std::size_t removed = 0;
  std::error_code ec;
  // The error_code forms don't throw: a directory that can't be opened gives 0, and an error while
  // advancing ends the sweep with the count so far.
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const pid_t pid = query_file_pid(name);
    // Files under our own pid may belong to a run in progress, so they stay.
    if (pid <= 0 || pid == ::getpid()) continue;
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link with a matching name is skipped instead
    // of being judged by its target.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) continue;
    if (process_exists(pid)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace hermes

HermesEngine::HermesEngine()
    : JsonLineAdapter(
          {"hermes", false, false, Transport::never, false, false, false, false, false, {"auto", "bypass"}}) {
}

// Runs through the adapter use the file form, so each command built here carries one staging path.
Result<EngineCommand> HermesEngine::build_cli_command(const RunSpec& spec, const std::string& program) {
  return hermes::build_hermes_command(spec, program, false);
}

namespace {
// A non-negative integer member, else 0.
uint64_t count_field(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  // Tested before the signed case so that counts above the int64 range keep their value. Below, -5
  // becomes 0, and a fraction or a string ends as 0 too.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) return std::max<int64_t>(0, it->get<int64_t>());
  return 0;
}
}  // namespace

// A "text" line gives one Delta unless its text is empty. A "result" line gives the session id,
// then Usage if there is a tokens object, then Done. Other types and values that aren't objects
// add nothing.
void HermesEngine::parse_parsed_line(std::string_view, const Json* value,
                                     std::vector<TimelineEvent>& events) {
  if (!value || !value->is_object()) return;
  const Json& obj = *value;
  auto type = obj.find("type");
  if (type == obj.end() || !type->is_string()) return;
  const std::string& kind = type->get_ref<const std::string&>();
  if (kind == "text") {
    auto t = obj.find("text");
    if (t != obj.end() && t->is_string() && !t->get_ref<const std::string&>().empty())
      events.emplace_back(timeline::Delta{t->get<std::string>()});
  } else if (kind == "result") {
    push_session_id(obj, "session_id", events);
    std::optional<Json> usage;
    if (auto tokens = obj.find("tokens"); tokens != obj.end() && tokens->is_object()) {
      Json u = Json::object();
      u["prompt_tokens"] = count_field(*tokens, "input");
      u["completion_tokens"] = count_field(*tokens, "output");
      // The total is taken as reported, not summed: input 10 and output 5 without a total gives 0.
      u["total_tokens"] = count_field(*tokens, "total");
      // The event takes a copy first because the same object is then moved into usage for Done.
      events.emplace_back(timeline::Usage{u});
      usage = std::move(u);
    }
    std::optional<std::string> session;
    if (auto s = obj.find("session_id"); s != obj.end() && s->is_string()) {
      std::string_view t = text::trim(s->get_ref<const std::string&>());
      if (!t.empty()) session = std::string(t);
    }
    // Sent for every result line, even without tokens or with a blank session id; those parts are
    // then left empty.
    events.emplace_back(timeline::Done{std::move(session), std::move(usage)});
  }
}

}  // namespace quilm::engine
