// g++ 12 pairs some coroutine frames with the wrong operator delete when it inlines them and warns
// (GCC bug 109224); Asio allocates and frees them through the same frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/text.h"
#include "engine/adapters/api/conversation.h"
#include "engine/adapters/api/tools.h"
#include "platform/process_asio.h"

namespace quilm::engine::api_tools {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t kOutputLimit = 8000;
// Each stream keeps this much text: the output limit and room to find the character boundary at
// the cut. Past it, characters are only counted.
constexpr std::size_t kKeptBytes = kOutputLimit + 8;

// Shared with the deadline's handler, which runs on the same strand as the reads.
struct Watch {
  explicit Watch(const asio::any_io_executor& ex) : out(ex), err(ex) {}
  platform::ProcessGroup group;
  platform::PipeStream out, err;
  bool timed_out = false;
  void expire() {
    timed_out = true;
    group.kill();
    // A grandchild may still hold the pipes; closing our ends ends the reads with what arrived.
    boost::system::error_code ec;
    out.close(ec);
    err.close(ec);
  }
};

struct TimerGuard {
  std::shared_ptr<asio::steady_timer> timer;
  ~TimerGuard() { timer->cancel(); }
};

// One stream as it arrives: decoded with the lossy UTF-8 step (a sequence split between reads is
// carried to the next), its first kKept bytes kept as text and the rest counted.
class StreamCapture {
 public:
  void feed(std::string_view raw) {
    carry_.append(raw);
    const std::size_t complete = complete_prefix(carry_);
    take(text::from_utf8_lossy(std::string_view(carry_).substr(0, complete)));
    carry_.erase(0, complete);
  }
  void finish() {
    take(text::from_utf8_lossy(carry_));
    carry_.clear();
  }
  std::string text;
  StreamRest rest;

 private:
  // The length of `s` without a trailing sequence that is still incomplete.
  static std::size_t complete_prefix(std::string_view s) {
    for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
      const auto c = static_cast<unsigned char>(s[s.size() - back]);
      if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
      const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      return need > back ? s.size() - back : s.size();
    }
    return s.size();
  }
  void take(std::string decoded) {
    std::string_view rest = decoded;
    if (!full_) {
      std::string_view head = text::cut_at_char_boundary(rest, kKeptBytes - text.size());
      text.append(head);
      rest.remove_prefix(head.size());
      if (!rest.empty() || text.size() >= kKeptBytes) full_ = true;
    }
    if (rest.empty()) return;
    this->rest.bytes += rest.size();
    this->rest.chars += text::count_code_points(rest);
    if (!this->rest.non_blank && !text::trim(rest).empty()) this->rest.non_blank = true;
  }
  std::string carry_;
  bool full_ = false;
};

// Reads to the end or the first error, keeping what arrived either way.
runtime::Task<StreamCapture> read_pipe_to_string(platform::PipeStream& stream) {
  StreamCapture capture;
  if (!stream.is_open()) co_return capture;
  char buf[16384];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n =
        co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) capture.feed(std::string_view(buf, n));
    if (ec) break;
  }
  capture.finish();
  co_return capture;
}

}  // namespace

runtime::Task<CommandOutcome> run_argv(std::vector<std::string> argv, stdfs::path cwd,
                                       std::uint32_t timeout_secs) {
  auto ex = co_await asio::this_coro::executor;
  platform::SpawnOptions opts;
  opts.argv = std::move(argv);
  opts.cwd = std::move(cwd);
  // The model's commands never read our own standard input, and git never asks for a password
  // on a terminal that nobody watches.
  opts.in = platform::Stdio::null();
  opts.out = platform::Stdio::pipe();
  opts.err = platform::Stdio::pipe();
  std::map<std::string, std::string> vars = env::snapshot();
  vars["GIT_TERMINAL_PROMPT"] = "0";
  opts.env = std::move(vars);
  auto child = platform::spawn(opts);
  CommandOutcome outcome;
  if (!child) {
    outcome.stderr_text = "无法启动命令: " + child.error().reason;
    co_return outcome;
  }
  auto watch = std::make_shared<Watch>(ex);
  watch->group = child->group();
  watch->out = platform::attach(child->take_stdout(), ex);
  watch->err = platform::attach(child->take_stderr(), ex);
  auto timer = std::make_shared<asio::steady_timer>(
      ex, std::chrono::seconds(std::max<std::uint32_t>(1, timeout_secs)));
  timer->async_wait([watch](const boost::system::error_code& ec) {
    if (!ec) watch->expire();
  });
  TimerGuard guard{timer};

  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, read_pipe_to_string(watch->out), asio::deferred),
      asio::co_spawn(ex, read_pipe_to_string(watch->err), asio::deferred));
  auto [order, e_out, out, e_err, err] =
      co_await std::move(group).async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  if (e_out) std::rethrow_exception(e_out);  // the task was aborted
  if (e_err) std::rethrow_exception(e_err);
  auto status = co_await platform::async_wait(*child);
  outcome.stdout_text = std::move(out.text);
  outcome.stdout_rest = out.rest;
  outcome.stderr_text = std::move(err.text);
  outcome.stderr_rest = err.rest;
  if (watch->timed_out) {
    outcome.timed_out = true;
    co_return outcome;
  }
  if (status && status->code) {
    outcome.exit_code = *status->code;
    outcome.ok = *status->code == 0;
  }
  co_return outcome;
}

runtime::Task<CommandOutcome> run_command(std::string command_line, stdfs::path cwd,
                                          std::uint32_t timeout_secs) {
  std::vector<std::string> argv = {"sh", "-c", std::move(command_line)};
  co_return co_await run_argv(std::move(argv), std::move(cwd), timeout_secs);
}

Json format_command_output(const CommandOutcome& outcome) {
  // The kept texts hold at least the first kOutputLimit bytes of the joined text whenever it is
  // longer, so the cut and the note come out as if the whole output had been kept.
  const std::uint64_t stdout_bytes = outcome.stdout_text.size() + outcome.stdout_rest.bytes;
  std::string text = outcome.stdout_text;
  std::uint64_t rest_bytes = outcome.stdout_rest.bytes;
  std::uint64_t rest_chars = outcome.stdout_rest.chars;
  if (!text::trim(outcome.stderr_text).empty() || outcome.stderr_rest.non_blank) {
    if (stdout_bytes > 0) text += "\n";
    text += "[stderr]\n";
    text += outcome.stderr_text;
    rest_bytes += outcome.stderr_rest.bytes;
    rest_chars += outcome.stderr_rest.chars;
  }
  bool truncated = false;
  if (text.size() + rest_bytes > kOutputLimit) {
    const std::uint64_t chars = text::count_code_points(text) + rest_chars;
    std::size_t cut = std::min(kOutputLimit, text.size());
    while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += fmt::format("\n…（输出超长已截断，共 {} 字符）", chars);
    truncated = true;
  }
  Json r = Json::object();
  r["ok"] = outcome.timed_out ? false : outcome.ok;
  if (outcome.timed_out) {
    r["timed_out"] = true;
  } else if (outcome.exit_code) {
    r["exit_code"] = *outcome.exit_code;
  } else {
    r["exit_code"] = nullptr;
  }
  r["output"] = std::move(text);
  r["truncated"] = truncated;
  return r;
}

void append_output(CommandOutcome& into, const CommandOutcome& more) {
  auto join = [](std::string& text, StreamRest& rest, const std::string& more_text,
                 const StreamRest& more_rest) {
    if (rest.bytes == 0) {
      std::string_view head =
          text::cut_at_char_boundary(more_text, kKeptBytes > text.size() ? kKeptBytes - text.size() : 0);
      text.append(head);
      std::string_view left = std::string_view(more_text).substr(head.size());
      rest.bytes += left.size();
      rest.chars += text::count_code_points(left);
      rest.non_blank = rest.non_blank || !text::trim(left).empty();
    } else {
      rest.bytes += more_text.size();
      rest.chars += text::count_code_points(more_text);
      rest.non_blank = rest.non_blank || !text::trim(more_text).empty();
    }
    rest.bytes += more_rest.bytes;
    rest.chars += more_rest.chars;
    rest.non_blank = rest.non_blank || more_rest.non_blank;
  };
  join(into.stdout_text, into.stdout_rest, more.stdout_text, more.stdout_rest);
  join(into.stderr_text, into.stderr_rest, more.stderr_text, more.stderr_rest);
}

stdfs::path working_folder(std::string_view workspace) {
  std::error_code ec;
  stdfs::path abs = stdfs::absolute(stdfs::path(workspace), ec);
  if (ec) return stdfs::path(workspace);
  return abs.lexically_normal();
}

namespace {
// A non-negative JSON integer.
std::optional<std::uint64_t> count_arg(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}
}  // namespace

std::uint32_t command_timeout(const Json& args) {
  auto v = count_arg(args, "timeout_secs");
  if (!v) return 120;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*v, 1, 300));
}

Result<GitPlan> git_plan(const Json& args) {
  const Json* op = nullptr;
  if (args.is_object())
    if (auto it = args.find("operation"); it != args.end() && it->is_string()) op = &*it;
  if (!op) return fail("缺少 operation 参数");
  const std::string& operation = op->get_ref<const std::string&>();
  GitPlan plan;
  if (operation == "status") {
    plan.runs = {{"status"}};
  } else if (operation == "diff") {
    plan.runs = {{"diff", "--stat"}, {"diff"}};
  } else if (operation == "log") {
    const std::uint64_t n = std::clamp<std::uint64_t>(count_arg(args, "max_count").value_or(20), 1, 100);
    plan.runs = {{"log", "--oneline", "-n", std::to_string(n)}};
  } else if (operation == "add") {
    std::vector<std::string> files;
    if (auto it = args.find("files"); it != args.end() && it->is_array())
      for (const auto& f : *it)
        if (f.is_string()) files.push_back(f.get<std::string>());
    if (files.empty()) {
      plan.runs = {{"add", "-A"}};
    } else {
      // "--" first: a name that starts with "-" is a path, never an option.
      std::vector<std::string> run = {"add", "--"};
      run.insert(run.end(), files.begin(), files.end());
      plan.runs = {std::move(run)};
    }
    plan.timeout_secs = 60;
  } else if (operation == "commit") {
    const Json* m = nullptr;
    if (auto it = args.find("message"); it != args.end() && it->is_string()) m = &*it;
    if (!m || text::trim(m->get_ref<const std::string&>()).empty()) return fail("commit 缺少 message 参数");
    std::string message(text::trim(m->get_ref<const std::string&>()));
    std::replace(message.begin(), message.end(), '"', '\'');
    plan.runs = {{"commit", "-m", std::move(message)}};
    plan.timeout_secs = 60;
  } else if (operation == "push") {
    plan.runs = {{"push"}};
    plan.timeout_secs = 180;
  } else if (operation == "pull") {
    plan.runs = {{"pull", "--no-rebase"}};
    plan.timeout_secs = 180;
  } else if (operation == "branch") {
    plan.runs = {{"branch", "-vv"}};
  } else {
    return fail("未知 git 操作: " + operation);
  }
  return plan;
}

}  // namespace quilm::engine::api_tools
