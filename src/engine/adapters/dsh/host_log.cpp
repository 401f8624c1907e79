// One log file per started host, bounded twice: only the eight newest older logs are kept, and a
// log past 4 MiB is rotated once to "<name>.1".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

#include "core/fd_io.h"
#include "core/fs.h"
#include "core/log.h"
#include "engine/adapters/dsh/host.h"
#include "settings/paths.h"

namespace quilm::dsh_host {
namespace stdfs = std::filesystem;

namespace {

// O_APPEND puts each write at the current end of the file, and O_NOFOLLOW makes the open fail when
// the last path component is a symlink. The 0600 mode applies only when the file is created; an
// existing log keeps its own. A failed open gives an empty UniqueFd, which callers must test.
UniqueFd open_append(const stdfs::path& path) {
  // The host's output may name paths and settings of the user's: private like our other files.
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
}

}  // namespace

HostLog::HostLog(stdfs::path path, UniqueFd fd, std::uint64_t length)
    : path_(std::move(path)), fd_(std::move(fd)), bytes_(length) {}

bool HostLog::is_open() const {
  std::lock_guard lk(mu_);
  return bool(fd_);
}

// The size is tested before the write, so a file may pass the limit by one text: at exactly
// 4194304 bytes it still grows, at 4194305 the next call rotates first. The lock spans the whole
// call, so two output readers can neither interleave nor rotate twice.
void HostLog::write(std::string_view text) {
  std::lock_guard lk(mu_);
  if (bytes_.load() > kHostLogRotateBytes) {
    fd_.reset();
    std::error_code ec;
    // rename replaces an earlier ".1", so at most one rotated file exists per log.
    stdfs::rename(path_, rotated_log_path(path_), ec);
    fd_ = open_append(path_);
    bytes_ = 0;
  }
  if (!fd_) return;
  if (fd_io::write_all(fd_.get(), text) != 0) {
    log::line("dsh", "host log write failed; sink disabled");
    // With the descriptor closed and the count left unchanged, later calls return at the check
    // above, so the failure is logged once and the host's output keeps draining.
    fd_.reset();
    return;
  }
  bytes_ += text.size();
}

void write_host_log(HostLog& log, std::string_view text) { log.write(text); }

stdfs::path host_log_dir() { return paths::app_home() / "dsh-host-logs"; }

stdfs::path rotated_log_path(const stdfs::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  if (ext.empty()) ext = "log";
  stdfs::path out = path;
  out.replace_extension(ext + ".1");
  return out;
}

// "dsh-host-1700000000.log" gives 1700000000. A rotated "….log.1" fails the suffix test, and a
// digit run too large for 64 bits is refused by from_chars, so neither is ever counted or pruned
// as a log of its own.
std::optional<std::pair<std::uint64_t, stdfs::path>> parse_log_stamp(const stdfs::path& entry) {
  const std::string name = entry.filename().string();
  constexpr std::string_view prefix = "dsh-host-", suffix = ".log";
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return std::nullopt;
  std::string_view digits(name);
  digits = digits.substr(prefix.size(), digits.size() - prefix.size() - suffix.size());
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t stamp = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), stamp);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return std::pair(stamp, entry);
}

std::shared_ptr<HostLog> open_host_log() {
  return open_host_log_in(host_log_dir(), std::chrono::system_clock::now());
}

std::shared_ptr<HostLog> open_host_log_in(const stdfs::path& dir, std::chrono::system_clock::time_point now) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (secs < 0) return nullptr;
  const stdfs::path path = dir / fmt::format("dsh-host-{}.log", secs);

  std::error_code ec;
  std::vector<std::pair<std::uint64_t, stdfs::path>> logs;
  // A directory that can't be listed, such as one not yet created, yields no logs and is not an
  // error here.
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (auto s = parse_log_stamp(it->path())) logs.push_back(std::move(*s));
  std::sort(logs.begin(), logs.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // Newest come first, so with ten older logs indexes 8 and 9 are removed, each together with its
  // rotated file, which no later scan would find.
  for (size_t i = kHostLogsKept; i < logs.size(); ++i) {
    std::error_code ignored;
    stdfs::remove(rotated_log_path(logs[i].second), ignored);
    stdfs::remove(logs[i].second, ignored);
  }

  quilm::fs::create_dirs(dir, ec);
  UniqueFd fd;
  if (!ec) fd = open_append(path);
  if (!fd) {
    log::info("dsh", "host log disabled (cannot open {})", path.string());
    return std::make_shared<HostLog>(path, UniqueFd(), 0);
  }
  struct stat st {};
  // A second start within the same second reopens the same file, so counting begins at its present
  // size.
  std::uint64_t length = ::fstat(fd.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return std::make_shared<HostLog>(path, std::move(fd), length);
}

}  // namespace quilm::dsh_host
