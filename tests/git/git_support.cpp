#include "git/git_support.h"

#include <fmt/format.h>
#include <git2.h>
#include <unistd.h>

#include <cstdint>
#include <sstream>

#include "core/text.h"
#include "settings/git_info.h"

namespace quilm::git_test {

namespace {

sfs::path make_home() {
  char tmpl[] = "/tmp/quilm-git-home-XXXXXX";
  const char* p = ::mkdtemp(tmpl);
  sfs::path home = p ? sfs::path(p) : sfs::temp_directory_path();
  write(home / ".gitconfig",
        "[user]\n\tname = Test User\n\temail = test@example.invalid\n[init]\n\tdefaultBranch = main\n"
        "[protocol \"file\"]\n\tallow = always\n[advice]\n\tdetachedHead = false\n");
  sfs::create_directories(home / "empty");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "xdg").c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_TERMINAL_PROMPT", "0", 1);
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_WORK_TREE");
  // The ssh tests start an agent here; elsewhere the socket is absent and the agent empty.
  ::setenv("SSH_AUTH_SOCK", (home / "agent.sock").c_str(), 1);
  db::init_libgit2();
  git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, home.c_str());
  git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_XDG, (home / "empty").c_str());
  git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_SYSTEM, (home / "empty").c_str());
  git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_PROGRAMDATA, (home / "empty").c_str());
  return home;
}

// Made by static initialisation: before main, so before any thread and before the environment is
// first read. The test process that made it removes it when it ends (a forked child that exits
// leaves it to its parent).
struct TestHome {
  sfs::path path = make_home();
  pid_t owner = ::getpid();
  ~TestHome() {
    if (::getpid() != owner || !path.filename().string().starts_with("quilm-git-home-")) return;
    std::error_code ec;
    sfs::remove_all(path, ec);
  }
};
const TestHome g_home;

}  // namespace

const sfs::path& test_home() { return g_home.path; }

Run git_in(const sfs::path& dir, std::vector<std::string> args, const std::string& input) {
  platform::SpawnOptions o;
  o.argv = {"git", "-C", dir.string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  platform::RunOptions ro;
  ro.input = input;
  ro.timeout = std::chrono::seconds(60);
  auto r = platform::run_captured(std::move(o), ro);
  if (!r) return {-1, "", r.error()};
  return {r->status.code.value_or(-1), r->out.data, r->err.data};
}

std::string git_ok(const sfs::path& dir, std::vector<std::string> args) {
  auto r = git_in(dir, args);
  EXPECT_EQ(r.code, 0) << "git " << (args.empty() ? "" : args[0]) << ": " << r.err;
  return std::string(text::trim(r.out));
}

Run sh(const sfs::path& dir, const std::string& script) {
  platform::SpawnOptions o;
  o.argv = {"sh", "-c", script};
  o.cwd = dir;
  platform::RunOptions ro;
  ro.timeout = std::chrono::seconds(120);
  auto r = platform::run_captured(std::move(o), ro);
  if (!r) return {-1, "", r.error()};
  return {r->status.code.value_or(-1), r->out.data, r->err.data};
}

sfs::path make_repo(const sfs::path& dir, bool commit) {
  sfs::create_directories(dir);
  git_ok(dir, {"init", "-q"});
  if (commit) {
    write(dir / "a.txt", "one\ntwo\n");
    git_ok(dir, {"add", "a.txt"});
    git_ok(dir, {"commit", "-q", "-m", "first"});
  }
  return dir;
}

void commit_line_edits(const sfs::path& repo, int first, int count) {
  for (int c = first; c < first + count; ++c) {
    std::string text;
    for (int line = 0; line < 400; ++line)
      text += line == c % 400
                  ? fmt::format("line {} changed by commit {}\n", line, c)
                  : fmt::format("line {} of the shared text, long enough to be worth a delta\n", line);
    write(repo / "big.txt", text);
    git_ok(repo, {"add", "big.txt"});
    git_ok(repo, {"commit", "-q", "-m", fmt::format("edit {}", c)});
  }
}

int packed_deltas(const sfs::path& repo) {
  auto r =
      sh(repo, "for i in $(git rev-parse --git-path objects)/pack/*.idx; do git verify-pack -v \"$i\"; done");
  EXPECT_EQ(r.code, 0) << r.err;
  int deltas = 0;
  for (std::string_view rest = r.out; !rest.empty();) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // "<id> <type> <size> <size in pack> <offset> <depth> <base id>" for a delta.
    std::istringstream fields{std::string(line)};
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.size() == 7 && f[0].size() == 40) ++deltas;
  }
  return deltas;
}

void alter_index_checksums(const sfs::path& repo) {
  const sfs::path packs = sfs::path(git_ok(repo, {"rev-parse", "--absolute-git-dir"})) / "objects" / "pack";
  for (const auto& e : sfs::directory_iterator(packs)) {
    if (e.path().extension() != ".idx") continue;
    std::string idx = slurp(e.path());
    ASSERT_GT(idx.size(), 8u + 1024u);
    auto be32 = [&](size_t at) {
      uint32_t v = 0;
      for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(idx[at + i]);
      return v;
    };
    const uint32_t count = be32(8 + 255 * 4);
    const size_t crcs = 8 + 1024 + size_t(count) * 20;
    for (uint32_t i = 0; i < count; i += 2) idx[crcs + size_t(i) * 4] ^= 0x5a;
    sfs::permissions(e.path(), sfs::perms::owner_read | sfs::perms::owner_write);
    write(e.path(), idx);
  }
}

}  // namespace quilm::git_test

// Leaks of the system's libraries, not ours to mend; the rest of the program stays under the check.
// - libgit2 1.5.1, built against PCRE2, does not free the match data of a regular expression search
//   (every remote lookup runs one). PCRE2 has no frame pointers, so only its module can be named.
// - libgit2's SSH transport keeps the authentication list libssh2 hands it, and a few small
//   buffers of each connection, when it ends.
// libgit2 has no frame pointers either: the full unwinder lets the transport's frames be named.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpcre2-8.so\nleak:libssh2.so\nleak:git_remote_connect_ext\n";
}
