/*
 * Reports which version of an engine's command line tool is installed and which is the newest on
 * npm, then plans or runs its installation or update. The three commands at the end share one
 * path: check the engine id, resolve the executable from the settings, and derive an install kind.
 * The status command reports that kind, while the plan and the update branch on it. An npm install
 * runs here as a child process, with two reader threads turning its output into progress records.
 * A native install is only described, as a shell line for the built-in terminal, and the update
 * command refuses it.
 */
#include "app/dispatch/cli_version.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "account/client.h"
#include "app/app_state.h"
#include "app/event_sink.h"
#include "core/env.h"
#include "core/record.h"
#include "core/text.h"
#include "engine/adapter.h"
#include "engine/resolve.h"
#include "settings/settings.h"
#include "workspace/terminal.h"

namespace quilm::app::dispatch::cli {

QUILM_JSON_DEFINE(CliVersionStatus,                           //
                  {"engine", &R::engine},                     //
                  {"installed", &R::installed},               //
                  {"localVersion", &R::local_version},        //
                  {"latestVersion", &R::latest_version},      //
                  {"updateAvailable", &R::update_available},  //
                  {"updateKind", &R::update_kind});

// `command` has two shapes: for an npm plan it is the program followed by its separate arguments,
// for a native plan it holds a single element, the whole shell line. `kind` tells the reader which
// one it got.
QUILM_JSON_DEFINE(CliUpdatePlan,                             //
                  {"engine", &R::engine},                    //
                  {"action", &R::action},                    //
                  {"kind", &R::kind},                        //
                  {"command", &R::command},                  //
                  {"manualCommand", &R::manualCommand},      //
                  {"terminalCommand", &R::terminalCommand},  //
                  {"canRun", &R::canRun},                    //
                  {"blockers", &R::blockers},                //
                  {"platform", &R::platform});

QUILM_JSON_DEFINE(UpdateResult,    //
                  {"ok", &R::ok},  //
                  {"version", &R::version});

namespace {

// The vendors' script hosts.
constexpr std::string_view kClaudeWebHost = "https://claude.ai";
constexpr std::string_view kChatGptWebHost = "https://chatgpt.com";

constexpr size_t kKeptText = size_t(1) << 20;  // whole lines kept per stream for the failure text
constexpr size_t kLineChars = 1000;            // characters of one line in a progress record

// Gives the first line that is not blank, trimmed, or nothing if there is none: "\n  1.2.3 \n"
// gives "1.2.3".
std::optional<std::string> first_line(std::string_view text) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text::trim(text.substr(0, nl));
    if (!line.empty()) return std::string(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

// Settings that fail to load are replaced by the default record, so an unreadable settings file
// does not stop a version check or an update.
std::string executable_for(std::string_view engine_id) {
  auto loaded = settings::load_settings();
  const settings::AppSettings s = loaded ? std::move(*loaded) : settings::AppSettings::default_record();
  return engine::resolve::resolve_engine_binary(s, engine_id);
}

// The built-in terminal's shell, as a new terminal would run it.
std::string default_shell() { return terminal::default_shell_path(); }

// Builds text for a person to read or copy and adds no quoting. The plan's `command` keeps the
// arguments apart.
std::string joined(const std::string& program, const std::vector<std::string>& args) {
  std::string out = program;
  for (const auto& a : args) out += " " + a;
  return out;
}

}  // namespace

// Returns the trimmed id, and the commands use that from then on, because the package table and
// the install-kind test compare it exactly. The error quotes the input as it was given.
Result<std::string> check_engine(std::string_view engine) {
  const std::string_view id = text::trim(engine);
  for (std::string_view offered : engine::ENGINE_IDS)
    if (id == offered) return std::string(id);
  return fail(fmt::format("未知引擎：{}", engine));
}

// The returned view points at a string literal, so it stays valid after the call.
std::optional<std::string_view> npm_package_for_engine(std::string_view id) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"claude", "@anthropic-ai/claude-code"},
      {"kimi", "@moonshot-ai/kimi-code"},
      {"codex", "@openai/codex"},
      {"pi", "@earendil-works/pi-coding-agent"},
      {"omp", "@oh-my-pi/pi-coding-agent"},
      {"dsh", "@deepseek-ai/dsh"},
      {"opencode", "opencode-ai"},
  };
  for (const auto& [engine, package] : kTable)
    if (engine == id) return package;
  return std::nullopt;
}

// For ids other than claude and codex, having a package means "npm" and having none means no kind.
// For those two, the executable's location decides, and "native" is the fallback, also when
// nothing is installed yet. "npm" is therefore returned only for ids with a package, which the
// callers rely on when they dereference npm_package_for_engine.
std::optional<std::string> detect_install_kind(std::string_view id, const std::string& executable) {
  const auto package = npm_package_for_engine(id);
  if (id != "claude" && id != "codex") return package ? std::optional<std::string>("npm") : std::nullopt;
  std::error_code ec;
  const std::filesystem::path path(executable);
  // Resolving symlinks matters because a global npm install usually puts a link in a bin directory
  // that points into node_modules. If the path cannot be resolved, the text as given is searched
  // instead.
  const auto canonical = std::filesystem::canonical(path, ec);
  const std::string shown = ec ? executable : text::from_utf8_lossy(canonical.string());
  if (shown.find("node_modules") != std::string::npos) return "npm";
  // Catches a launcher that is a real file rather than a link: the package then lies in a
  // node_modules directory beside it. A bare command name has no meaningful parent, hence the
  // absolute path test.
  if (package && path.is_absolute() && path.has_parent_path() &&
      std::filesystem::is_directory(path.parent_path() / "node_modules" / std::string(*package), ec))
    return "npm";
  return "native";
}

// An empty string, which callers pass when no kind was detected, becomes `other`.
InstallKind parse_install_kind(std::string_view kind) {
  if (kind == "npm") return InstallKind::npm;
  if (kind == "native") return InstallKind::native;
  return InstallKind::other;
}

// Reads digits up to the first other character, so "3-beta" gives 3. No leading digit, or a value
// beyond 64 bits, gives nothing.
std::optional<uint64_t> leading_number(std::string_view text) {
  uint64_t v = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const uint64_t d = static_cast<uint64_t>(text[i] - '0');
    // Tests before multiplying, so v * 10 + d cannot wrap. With v = 1844674407370955161, d = 5
    // still fits and gives UINT64_MAX, while d = 6 lowers the bound to 1844674407370955160 and is
    // rejected.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (i == 0) return std::nullopt;
  return v;
}

// Skips to the first digit and reads up to three dotted pieces: "v1.2.3-beta.1" gives 1.2.3, and
// "2.1" gives 2.1.0. Only the major number is required; a minor or patch piece that cannot be read
// counts as 0.
std::optional<Version> parse_version(std::string_view text) {
  text = text::trim(text);
  const size_t first = text.find_first_of("0123456789");
  if (first == std::string_view::npos) return std::nullopt;
  text.remove_prefix(first);
  std::string_view pieces[3];
  for (int i = 0; i < 3; ++i) {
    const size_t dot = text.find('.');
    pieces[i] = text.substr(0, dot);
    if (dot == std::string_view::npos) {
      text = {};
      for (int j = i + 1; j < 3; ++j) pieces[j] = {};
      break;
    }
    text.remove_prefix(dot + 1);
  }
  const auto major = leading_number(pieces[0]);
  if (!major) return std::nullopt;
  return Version{*major, leading_number(pieces[1]).value_or(0), leading_number(pieces[2]).value_or(0)};
}

// A missing or unreadable version on either side means no update is offered.
bool is_newer(const std::optional<std::string>& local, const std::optional<std::string>& latest) {
  if (!local || !latest) return false;
  const auto a = parse_version(*local), b = parse_version(*latest);
  return a && b && *b > *a;
}

// Fails only when the run itself could not be carried out. A timeout is a successful result with
// `timed_out` set and no code, and a non-zero exit is a successful result too, so callers that
// care must look at those fields.
Result<ProcessOutput> run_with_timeout(std::vector<std::string> argv, std::chrono::milliseconds limit) {
  platform::SpawnOptions spawn;
  spawn.argv = std::move(argv);
  auto run = platform::run_captured(std::move(spawn), {.cap = kOutputCap, .timeout = limit});
  if (!run) return fail(run.error());
  return ProcessOutput{.out = text::from_utf8_lossy(run->out.data),
                       .err = text::from_utf8_lossy(run->err.data),
                       .code = run->timed_out ? std::nullopt : run->status.code,
                       .timed_out = run->timed_out};
}

// `ran` says that the program could be run, not that it printed a version; `version` may be empty
// beside it. The status and the plan take `ran` as "installed".
ProbeResult probe_cli_version(const std::string& program, std::chrono::milliseconds limit) {
  engine::resolve::Command c = engine::resolve::command_for_program(program);
  // The resolved command may bring leading arguments of its own, so they go between the program
  // and the option.
  std::vector<std::string> argv{c.program};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  argv.push_back("--version");
  auto run = run_with_timeout(std::move(argv), limit);
  if (!run) return {};
  return ProbeResult{.version = first_line(run->out), .ran = true};
}

std::optional<std::string> npm_latest_version(const std::optional<std::string>& package,
                                              std::chrono::milliseconds limit) {
  if (!package) return std::nullopt;
  engine::resolve::Command c =
      engine::resolve::command_for_program(engine::resolve::resolve_command_name("npm"));
  std::vector<std::string> argv{c.program};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  for (const std::string& a : {std::string("view"), *package, std::string("version")}) argv.push_back(a);
  auto run = run_with_timeout(std::move(argv), limit);
  if (!run) return std::nullopt;
  return first_line(run->out);
}

// Returns program and arguments separately, so the plan can show them and the update can spawn
// them without a shell.
std::pair<std::string, std::vector<std::string>> build_update_command(std::string_view package) {
  std::string npm = engine::resolve::resolve_command_name("npm");
  if (npm.empty()) npm = "npm";
  return {std::move(npm),
          {"install", "-g", "--maxsockets=1", "--fetch-retries=5", "--no-audit", "--no-fund",
           std::string(package) + "@latest"}};
}

// Compares the bare file name in lower case and without ".exe": "/usr/bin/zsh" is posix, and
// "C:\\x\\PowerShell.EXE" is powershell. The match is exact, so "bash-5" is `other`.
ShellKind shell_kind(std::string_view path) {
  if (const size_t slash = path.find_last_of("/\\"); slash != std::string_view::npos)
    path.remove_prefix(slash + 1);
  std::string name = text::ascii_lower(path);
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  for (std::string_view posix : {"sh", "bash", "zsh", "ksh", "dash", "ash"})
    if (name == posix) return ShellKind::posix;
  if (name == "fish") return ShellKind::fish;
  if (name == "pwsh" || name == "powershell") return ShellKind::powershell;
  if (name == "cmd") return ShellKind::cmd;
  return ShellKind::other;
}

// The first URL is the shell script, the second the PowerShell one. Every id but codex gets the
// claude pair, so call this only for ids whose install kind can be native.
std::pair<std::string, std::string> native_installer_url(std::string_view id) {
  if (id == "codex")
    return {fmt::format("{}/codex/install.sh", kChatGptWebHost),
            fmt::format("{}/codex/install.ps1", kChatGptWebHost)};
  return {fmt::format("{}/install.sh", kClaudeWebHost), fmt::format("{}/install.ps1", kClaudeWebHost)};
}

std::string manual_install_command(std::string_view id) {
  // https only, TLS 1.2 or newer: a redirect cannot move the script's download to plain http.
  return fmt::format("curl --proto =https --tlsv1.2 -fsSL {} | bash", native_installer_url(id).first);
}

std::string terminal_install_command(std::string_view id, ShellKind shell) {
  const std::string curl = manual_install_command(id);
  // Without pipefail the pipeline would report only the status of the last bash, which exits with
  // 0 on empty input, so a failed download would look like a success. The command sits in single
  // quotes and must not contain one itself.
  const std::string bashc = fmt::format("bash -c 'set -o pipefail; {}'", curl);
  // Each form prints the sentinel followed by the exit status, while the line as the terminal echoes
  // it never holds the sentinel followed by a digit.
  switch (shell) {
    case ShellKind::posix:
      return fmt::format("{}; echo \"{}$?\"", bashc, kSentinel);
    case ShellKind::fish:
      return fmt::format("{}; echo \"{}$status\"", bashc, kSentinel);
    // PowerShell's $? is a boolean, so it is mapped to 0 or 1. The doubled braces are fmt escapes
    // for single ones.
    case ShellKind::powershell:
      return fmt::format("{}; \"{}$(if ($?) {{ 0 }} else {{ 1 }})\"", bashc, kSentinel);
    // These shells get the bare command with no sentinel, so no exit status is printed for them.
    case ShellKind::cmd:
    case ShellKind::other:
      return curl;
  }
  return curl;
}

// ---- the update run ---------------------------------------------------------------------------

void push_progress(const ProgressEmitter& e, std::string_view phase, std::optional<std::string> line,
                   std::optional<bool> exit_ok) {
  if (!e.sink) return;
  nlohmann::ordered_json rec;
  rec["runId"] = e.run_id;
  rec["engine"] = e.engine;
  rec["phase"] = phase;
  rec["line"] = line ? nlohmann::ordered_json(*line) : nlohmann::ordered_json(nullptr);
  rec["exitOk"] = exit_ok ? nlohmann::ordered_json(*exit_ok) : nlohmann::ordered_json(nullptr);
  event_sink::push(e.sink, rec);
}

void flush_progress(const ProgressEmitter& e) {
  if (e.sink) event_sink::flush(*e.sink);
}

// Runs on a reader thread until the stream ends. Reads may split a line, or a character within it,
// so bytes gather in `pending` and UTF-8 is checked on whole lines. Each finished line is sent as
// progress, shortened to kLineChars, and kept in full for the failure text while it fits.
std::string stream_update_output(int fd, std::string_view stream, const ProgressEmitter& e) {
  std::string kept, pending;
  bool overlong = false;  // the current line passed the keep limit; its rest is dropped
  char buf[8192];
  auto finish_line = [&](std::string line) -> bool {
    if (line.ends_with('\r')) line.pop_back();
    if (!text::is_valid_utf8(line)) return false;
    if (!overlong && kept.size() + line.size() <= kKeptText) {
      kept += line;
      kept += '\n';
    }
    push_progress(e, stream, account::first_chars(line, kLineChars), std::nullopt);
    return true;
  };
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      // The extra byte leaves room for a trailing '\r', which finish_line removes before it
      // compares the length with the limit.
      if (pending.size() + part.size() <= kKeptText + 1)
        pending.append(part);
      else
        overlong = true;
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (!finish_line(std::exchange(pending, {}))) return kept;
      // Reset only after finish_line, which reads the flag to leave an overlong line out of the
      // kept text.
      overlong = false;
    }
  }
  // Output that ends without a newline still counts as a last line.
  if (!pending.empty()) finish_line(std::move(pending));
  return kept;
}

// The limit is in bytes; the cut falls on a character boundary, so the result may be slightly
// shorter.
std::string output_tail(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text::trim(text));
  return std::string(text::trim(text::tail_at_char_boundary(text, limit)));
}

Result<UpdateResult> run_npm_update(const std::string& npm, const std::vector<std::string>& args,
                                    const std::string& executable, const ProgressEmitter& e,
                                    std::chrono::milliseconds limit) {
  engine::resolve::Command c = engine::resolve::command_for_program(npm);
  platform::SpawnOptions spawn;
  spawn.argv = {c.program};
  spawn.argv.insert(spawn.argv.end(), c.args.begin(), c.args.end());
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  spawn.in = platform::Stdio::null();
  spawn.out = platform::Stdio::pipe();
  spawn.err = platform::Stdio::pipe();
  auto started = platform::spawn(spawn);
  if (!started) return fail(fmt::format("无法运行 npm（{}）：{}", npm, started.error().text()));
  platform::Child child = std::move(*started);
  platform::ProcessGroup group = child.group();
  push_progress(e, "started", std::nullopt, std::nullopt);

  UniqueFd out = child.take_stdout(), err = child.take_stderr();
  std::string out_text, err_text;
  // Two threads, because npm would block on a full pipe if one stream were left unread while the
  // other was drained. Their texts may be read only after the joins.
  std::thread out_reader([&] { out_text = stream_update_output(out.get(), "stdout", e); });
  std::thread err_reader([&] { err_text = stream_update_output(err.get(), "stderr", e); });

  std::optional<int> code;
  bool timed_out = false;
  // Three outcomes: a status means npm exited, an empty optional means the limit passed, and an
  // error means the wait itself failed. The last two both end in killing the process tree, but
  // only the second counts as a timeout.
  auto waited = child.wait_for(limit);
  if (waited && *waited) {
    code = (*waited)->code;
  } else {
    timed_out = waited.has_value();
    (void)platform::tree_kill(child.pid());
    (void)child.kill();
    (void)child.wait();
  }
  // Whatever npm left behind in its group would hold the pipes open; the run ends with npm.
  group.kill();
  out_reader.join();
  err_reader.join();
  // Sent after both joins, so no output record can follow it. `exitOk` is null when there is no
  // exit code to judge.
  push_progress(e, "finished", std::nullopt,
                timed_out || !code ? std::nullopt : std::optional<bool>(*code == 0));
  flush_progress(e);

  if (timed_out) return fail("npm 安装超时（420 秒），请检查网络后重试。");
  if (code && *code == 0) return UpdateResult{.ok = true, .version = probe_cli_version(executable).version};
  // Standard error comes last, so the tail favours it: with 3000 bytes of output and 500 of
  // errors, the 2048 bytes hold all the errors, the newline and the last 1547 bytes of output.
  const std::string tail = output_tail(out_text + "\n" + err_text, 2048);
  return fail(fmt::format("npm 安装失败。{}", tail.empty() ? std::string("无输出。") : "输出末尾：" + tail));
}

// ---- the commands -----------------------------------------------------------------------------

Result<CliVersionStatus> cli_version_status(const std::string& engine) {
  std::string id = QTRY(check_engine(engine));
  const std::string exe = executable_for(id);
  const auto package = npm_package_for_engine(id);
  std::optional<std::string> latest;
  // The npm query runs beside the local probe, so the caller waits for the slower of the two
  // rather than their sum. `latest` belongs to the thread until the join.
  std::thread npm_query([&] {
    latest = npm_latest_version(package ? std::optional<std::string>(std::string(*package)) : std::nullopt);
  });
  const ProbeResult probe = probe_cli_version(exe);
  npm_query.join();
  CliVersionStatus st{.engine = std::move(id),
                      .installed = probe.ran,
                      .local_version = probe.version,
                      .latest_version = std::move(latest)};
  st.update_available = is_newer(st.local_version, st.latest_version);
  // Uses st.engine because `id` has been moved from.
  st.update_kind = detect_install_kind(st.engine, exe);
  return st;
}

Result<CliUpdatePlan> cli_update_plan(const std::string& engine) {
  std::string id = QTRY(check_engine(engine));
  const std::string exe = executable_for(id);
  const bool installed = probe_cli_version(exe).ran;
  CliUpdatePlan plan{.engine = id, .action = installed ? "update" : "install", .platform = "linux"};
  const auto kind = detect_install_kind(id, exe);
  switch (parse_install_kind(kind.value_or(""))) {
    case InstallKind::npm: {
      // The dereference holds because the npm kind implies a table entry. `npm` is moved into the
      // command only after `joined` has used it.
      auto [npm, args] = build_update_command(*npm_package_for_engine(id));
      plan.kind = "npm";
      plan.manualCommand = joined(npm, args);
      plan.command.push_back(std::move(npm));
      plan.command.insert(plan.command.end(), args.begin(), args.end());
      plan.canRun = true;
      break;
    }
    case InstallKind::native: {
      std::string line = terminal_install_command(id, shell_kind(default_shell()));
      plan.kind = "native";
      plan.command = {line};
      plan.terminalCommand = std::move(line);
      plan.manualCommand = manual_install_command(id);
      plan.canRun = true;
      break;
    }
    case InstallKind::other:
      plan.kind = "none";
      plan.blockers = {fmt::format("{} 不支持一键安装/更新。", id)};
      break;
  }
  return plan;
}

Result<UpdateResult> cli_update(const std::string& engine, const std::string& run_id, AppState& state) {
  const std::string id = QTRY(check_engine(engine));
  const std::string exe = executable_for(id);
  const auto kind = detect_install_kind(id, exe);
  switch (parse_install_kind(kind.value_or(""))) {
    case InstallKind::native:
      return fail(
          fmt::format("{} 的官方安装脚本会在内置终端中运行，请在安装对话框里点「在终端中运行」。", id));
    case InstallKind::other:
      return fail(fmt::format("{} 不支持一键安装/更新。", id));
    case InstallKind::npm:
      break;
  }
  // Without an event hub the sink is null and the update runs without progress records.
  ProgressEmitter e{
      state.event_hub ? event_sink::new_sink(state.event_hub, "cli://update-progress") : nullptr, run_id, id};
  auto [npm, args] = build_update_command(*npm_package_for_engine(id));
  return run_npm_update(npm, args, exe, e);
}

}  // namespace quilm::app::dispatch::cli
