// The clipboard's file list on a real X server (a private Xvfb), with xclip as the other program
// that copies and pastes.
#include <signal.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/host/host.h"
#include "platform/x11/clipboard.h"
#include "support/wait.h"
#include "support/xvfb.h"
#include "workspace/clipboard.h"
#include "workspace/clipboard_paste.h"
#include "workspace_fixture.h"

namespace quilm::clipboard {
namespace {

namespace stdfs = std::filesystem;
namespace x11 = platform::x11;
using quilm::testing::wait_until;
using quilm::testing::write;

TEST(FileUriList, EncodesAndDecodesLocalFileUris) {
  EXPECT_EQ(x11::file_uri("/w/a b/ü#%?.txt"), "file:///w/a%20b/%C3%BC%23%25%3F.txt");
  EXPECT_EQ(x11::file_uri("/w/A-z_0.9~"), "file:///w/A-z_0.9~");
  const std::vector<std::string> two = {"/w/a b", "/w/c"};
  EXPECT_EQ(x11::uri_list(two), "file:///w/a%20b\r\nfile:///w/c\r\n");
  EXPECT_EQ(x11::gnome_copied_files(two), "copy\nfile:///w/a%20b\nfile:///w/c");

  struct Case {
    std::string list;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {x11::uri_list(two), two},
      {"file:///a\nfile:///b", {"/a", "/b"}},                  // LF only, no final break
      {"# copied by someone\r\nfile:///a\r\n\r\n", {"/a"}},    // comments and blank lines
      {"file://localhost/a%2Fb\r\n", {"/a/b"}},                // localhost is this machine
      {"file://other/a\r\nhttp://x/y\r\nfile:/a\r\n", {}},     // another machine, another scheme
      {"file:///a%00b\r\nfile:///c\r\n", {"/c"}},              // a zero byte names no file
      {"file:///50%\r\nfile:///x%zz\r\n", {"/50%", "/x%zz"}},  // stray "%" is itself
      {"FILE:///UP\r\n", {"/UP"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(x11::paths_from_uri_list(c.list), c.paths) << c.list;
}

// A program run with the display in its environment; its output, or with `keep_running` its pid.
struct Xclip {
  pid_t pid = -1;
  std::string out;
  int status = -1;
};

Xclip run_xclip(const std::string& display, std::vector<std::string> args, const std::string& input,
                bool keep_running) {
  std::vector<std::string> env_text = {"DISPLAY=" + display};
  for (char** e = environ; e && *e; ++e)
    if (!std::string_view(*e).starts_with("DISPLAY=")) env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  args.insert(args.begin(), "xclip");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int in[2], out[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);  // its progress lines
  Xclip x;
  const int rc = posix_spawnp(&x.pid, "xclip", &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  EXPECT_EQ(rc, 0) << "xclip could not start";
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  if (!keep_running) {
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) x.out.append(buf, size_t(n));
    ::waitpid(x.pid, &x.status, 0);
    x.pid = -1;
  }
  ::close(out[0]);
  return x;
}

class SystemClipboard : public files::testing::WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    if (!xvfb_.ok()) GTEST_SKIP() << "Xvfb could not be started";
    env::set("DISPLAY", xvfb_.display());
    reset_for_tests();
    ASSERT_TRUE(uses_system_clipboard());
  }
  void TearDown() override {
    for (pid_t pid : owners_) {
      ::kill(pid, SIGCONT);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    reset_for_tests();  // our clipboard thread and its connection go before the server
    WorkspaceTest::TearDown();
  }
  // xclip owning the clipboard with `data` as `target` (its own default when empty), in the
  // foreground until the test ends it; returns once our counter has seen it take the clipboard.
  pid_t xclip_owns(const std::string& data, const std::string& target) {
    const auto before = clipboard_change_count();
    std::vector<std::string> args = {"-i", "-quiet", "-selection", "clipboard"};
    if (!target.empty()) args.insert(args.end(), {"-t", target});
    auto x = run_xclip(xvfb_.display(), args, data, true);
    owners_.push_back(x.pid);
    EXPECT_TRUE(wait_until([&] { return clipboard_change_count() != before; }));
    return x.pid;
  }
  std::string xclip_out(const std::string& target) {
    auto x = run_xclip(xvfb_.display(), {"-o", "-selection", "clipboard", "-t", target}, "", false);
    EXPECT_TRUE(WIFEXITED(x.status) && WEXITSTATUS(x.status) == 0) << target;
    return x.out;
  }

  quilm::testing::Xvfb xvfb_{640, 480};
  std::vector<pid_t> owners_;
};

TEST_F(SystemClipboard, OurListIsWhatOtherProgramsPaste) {
  auto empty = clipboard_file_snapshot();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(to_json(*empty).dump(), R"({"paths":[],"changeCount":1})");  // nobody owns it yet

  write(ws / "a b.txt", "a");
  stdfs::create_directories(ws / "dir");
  stdfs::create_symlink(ws / "a b.txt", ws / "alias");
  ASSERT_TRUE(clipboard_set_file_paths(*db, {(ws / "a b.txt").string(), (ws / "missing").string(),
                                             (ws / "dir").string(), (ws / "alias").string()}));
  const auto counted = clipboard_change_count();
  EXPECT_NE(counted, 1u);  // our own taking of the clipboard is counted before the write returns

  const std::vector<std::string> real = {(ws / "a b.txt").string(), (ws / "dir").string(),
                                         (ws / "a b.txt").string()};
  EXPECT_EQ(xclip_out("text/uri-list"), x11::uri_list(real));
  EXPECT_EQ(xclip_out("x-special/gnome-copied-files"), x11::gnome_copied_files(real));
  EXPECT_EQ(xclip_out("TARGETS"), "TARGETS\ntext/uri-list\nx-special/gnome-copied-files\n");
  auto x = run_xclip(xvfb_.display(), {"-o", "-selection", "clipboard", "-t", "UTF8_STRING"}, "", false);
  EXPECT_NE(WEXITSTATUS(x.status), 0) << "a target we do not offer is refused";

  auto snap = clipboard_file_snapshot();
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->paths, real);
  EXPECT_EQ(snap->change_count, counted);  // reading changes nothing

  // Nothing admitted: refused, and we still own what we put there.
  EXPECT_EQ(clipboard_set_file_paths(*db, {(outside).string(), ""}).error(),
            "no existing path to put on the clipboard");
  EXPECT_EQ(xclip_out("text/uri-list"), x11::uri_list(real));
  EXPECT_EQ(clipboard_change_count(), counted);
}

TEST_F(SystemClipboard, AListAnotherProgramCopiedIsOurSnapshot) {
  write(ws / "x y.txt", "x");
  const std::string list = "# from a file manager\r\n" + x11::file_uri((ws / "x y.txt").string()) +
                           "\r\nfile:///etc/hostname\r\nhttps://example.invalid/a\r\n";
  xclip_owns(list, "text/uri-list");
  const auto moved = clipboard_change_count();
  auto snap = clipboard_file_snapshot();
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->paths, (std::vector<std::string>{(ws / "x y.txt").string(), "/etc/hostname"}));
  EXPECT_EQ(snap->change_count, moved);

  // Then we copy: the other program loses the clipboard and the counter moves again.
  ASSERT_TRUE(clipboard_set_file_paths(*db, {(ws / "x y.txt").string()}));
  EXPECT_NE(clipboard_change_count(), moved);
  EXPECT_EQ(xclip_out("text/uri-list"), x11::uri_list({(ws / "x y.txt").string()}));
}

TEST_F(SystemClipboard, TextOnlyGivesAnEmptyListAndAnOwnerThatGoesMovesTheCounter) {
  const pid_t owner = xclip_owns("just some text", "");
  auto snap = clipboard_file_snapshot();
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_TRUE(snap->paths.empty());
  ASSERT_TRUE(snap->change_count);
  EXPECT_NE(*snap->change_count, 1u);

  const auto before = clipboard_change_count();
  ::kill(owner, SIGKILL);
  EXPECT_TRUE(wait_until([&] { return clipboard_change_count() != before; }));
  snap = clipboard_file_snapshot();
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_TRUE(snap->paths.empty());
}

TEST_F(SystemClipboard, AnOwnerThatDoesNotAnswerFailsTheReadAndLeavesUsWorking) {
  const pid_t stuck = xclip_owns("file:///etc/hostname\r\n", "text/uri-list");
  ASSERT_EQ(::kill(stuck, SIGSTOP), 0);
  auto snap = clipboard_file_snapshot();
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error(), "cannot read the clipboard file list: timed out");

  // Another program copies; the first one then wakes, answers the old request late and goes.
  write(ws / "a.txt", "a");
  xclip_owns(x11::uri_list({(ws / "a.txt").string()}), "text/uri-list");
  ::kill(stuck, SIGCONT);
  int status = 0;
  EXPECT_TRUE(wait_until([&] { return ::waitpid(stuck, &status, WNOHANG) == stuck; }));
  std::erase(owners_, stuck);
  snap = clipboard_file_snapshot();
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->paths, (std::vector<std::string>{(ws / "a.txt").string()}));
}

// A list larger than the server takes in one request (16 MiB with BIG-REQUESTS) is handed over in
// pieces: xclip reads it whole in both forms, and so does another client of ours; meanwhile the
// clipboard keeps answering small requests.
TEST_F(SystemClipboard, AListLargerThanOneRequestGoesInPieces) {
  std::vector<std::string> paths;
  for (int i = 0; paths.size() < 80000; ++i)
    paths.push_back("/w/" + std::string(200, char('a' + i % 26)) + "/file-" + std::to_string(i) + ".txt");
  const std::string list = x11::uri_list(paths);
  ASSERT_GT(list.size(), size_t(17) << 20);
  auto ours = x11::Clipboard::open();
  ASSERT_TRUE(ours) << ours.error();
  ASSERT_TRUE((*ours)->set_file_paths(paths));
  // Two at once: each transfer keeps its own place.
  auto uris = std::async(std::launch::async, [&] { return xclip_out("text/uri-list"); });
  auto gnome = std::async(std::launch::async, [&] { return xclip_out("x-special/gnome-copied-files"); });
  EXPECT_EQ(xclip_out("TARGETS"), "TARGETS\ntext/uri-list\nx-special/gnome-copied-files\n");
  EXPECT_TRUE(uris.get() == list) << "text/uri-list differs";
  EXPECT_TRUE(gnome.get() == x11::gnome_copied_files(paths)) << "x-special/gnome-copied-files differs";
  auto other = x11::Clipboard::open();
  ASSERT_TRUE(other) << other.error();
  auto read = (*other)->read_file_paths(std::chrono::seconds(60));
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(*read == paths) << read->size() << " paths read";
}

TEST_F(SystemClipboard, PasteCopiesWhatAnotherProgramPutThere) {
  write(outside / "from-elsewhere" / "inner.txt", "inner");
  write(outside / "note.txt", "note");
  stdfs::create_directories(ws / "target");
  xclip_owns(x11::uri_list({(outside / "from-elsewhere").string(), (outside / "note.txt").string()}),
             "text/uri-list");

  stdfs::create_directories(base / "apphome");
  host::Host host(host::HostOptions{.app_home = base / "apphome"});
  std::promise<void> ready;
  auto started = ready.get_future();
  std::thread loop([&] {
    host.run([&ready](host::Host&, const host::RunEvent& e) {
      if (e.kind == host::RunEventKind::Ready) ready.set_value();
    });
  });
  started.wait();
  auto r = files::paste_clipboard_items(host, *db, (ws / "target").string());
  host.exit(0);
  loop.join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->failed.empty()) << r->failed.front();
  EXPECT_EQ(r->created.size(), 2u);
  EXPECT_EQ(quilm::testing::slurp(ws / "target" / "from-elsewhere" / "inner.txt"), "inner");
  EXPECT_EQ(quilm::testing::slurp(ws / "target" / "note.txt"), "note");
}

}  // namespace
}  // namespace quilm::clipboard
