// The clipboard's file list on a real X server (a private Xvfb), with xclip as the other program
// that copies and pastes.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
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

// A clipboard manager as desktops run one: it owns CLIPBOARD_MANAGER; asked to SAVE_TARGETS it
// reads the owner's "text/uri-list", takes CLIPBOARD itself and serves that list from then on.
class StandInClipboardManager {
 public:
  explicit StandInClipboardManager(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (!dpy_) return;
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(dpy_, win_, PropertyChangeMask);
    manager_ = XInternAtom(dpy_, "CLIPBOARD_MANAGER", False);
    save_targets_ = XInternAtom(dpy_, "SAVE_TARGETS", False);
    clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
    uri_list_ = XInternAtom(dpy_, "text/uri-list", False);
    into_ = XInternAtom(dpy_, "STAND_IN_SAVED", False);
    XSetSelectionOwner(dpy_, manager_, win_, CurrentTime);
    XSync(dpy_, False);
    thread_ = std::thread([this] { run(); });
  }
  ~StandInClipboardManager() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  std::string saved() {
    std::lock_guard lk(mu_);
    return saved_;
  }
  // The targets the owner asked us to keep, by name.
  std::vector<std::string> asked() {
    std::lock_guard lk(mu_);
    return asked_;
  }

 private:
  void run() {
    while (!stop_) {
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type == SelectionRequest) answer(ev.xselectionrequest);
      }
      pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
      ::poll(&fd, 1, 20);  // also looks at stop_ now and then
    }
  }

  std::optional<std::string> property(Window w, Atom prop, std::vector<Atom>* atoms = nullptr) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, w, prop, 0, 1 << 20, False, AnyPropertyType, &type, &format, &n, &after,
                           &data) != Success ||
        !data)
      return std::nullopt;
    std::string out;
    if (format == 8) out.assign(reinterpret_cast<const char*>(data), n);
    if (atoms && format == 32)
      atoms->assign(reinterpret_cast<const Atom*>(data), reinterpret_cast<const Atom*>(data) + n);
    XFree(data);
    return out;
  }

  void answer(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = dpy_;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    reply.property = None;
    if (req.selection == manager_ && req.target == save_targets_) {
      if (save_from(req)) reply.property = req.property;
    } else if (req.selection == clipboard_ && req.target == uri_list_) {
      const std::string list = saved();
      XChangeProperty(dpy_, req.requestor, req.property, uri_list_, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), int(list.size()));
      reply.property = req.property;
    }
    XSendEvent(dpy_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(dpy_);
  }

  bool save_from(const XSelectionRequestEvent& req) {
    std::vector<Atom> targets;
    (void)property(req.requestor, req.property, &targets);
    std::vector<std::string> names;
    for (Atom a : targets) {
      char* name = XGetAtomName(dpy_, a);
      names.emplace_back(name ? name : "");
      if (name) XFree(name);
    }
    const Window owner = XGetSelectionOwner(dpy_, clipboard_);
    XConvertSelection(dpy_, clipboard_, uri_list_, into_, win_, req.time);
    XFlush(dpy_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    XEvent ev;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!XCheckTypedWindowEvent(dpy_, win_, SelectionNotify, &ev)) {
        pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
        ::poll(&fd, 1, 20);
        continue;
      }
      if (ev.xselection.property == None) return false;
      auto list = property(win_, into_);
      if (!list) return false;
      XSetSelectionOwner(dpy_, clipboard_, win_, CurrentTime);
      std::lock_guard lk(mu_);
      saved_ = *list;
      asked_ = names;
      return owner != None;
    }
    return false;
  }

  Display* dpy_ = nullptr;
  Window win_ = 0;
  Atom manager_ = 0, save_targets_ = 0, clipboard_ = 0, uri_list_ = 0, into_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string saved_;
  std::vector<std::string> asked_;
};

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
  EXPECT_EQ(Json(*empty).dump(), R"({"paths":[],"changeCount":1})");  // nobody owns it yet

  write(ws / "a b.txt", "a");
  stdfs::create_directories(ws / "dir");
  stdfs::create_symlink(ws / "a b.txt", ws / "alias");
  ASSERT_TRUE(clipboard_set_file_paths(*db_, {(ws / "a b.txt").string(), (ws / "missing").string(),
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
  EXPECT_EQ(clipboard_set_file_paths(*db_, {(outside).string(), ""}).error(),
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
  ASSERT_TRUE(clipboard_set_file_paths(*db_, {(ws / "x y.txt").string()}));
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
  auto r = files::paste_clipboard_items(host, *db_, (ws / "target").string());
  host.exit(0);
  loop.join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->failed.empty()) << r->failed.front();
  EXPECT_EQ(r->created.size(), 2u);
  EXPECT_EQ(quilm::testing::slurp(ws / "target" / "from-elsewhere" / "inner.txt"), "inner");
  EXPECT_EQ(quilm::testing::slurp(ws / "target" / "note.txt"), "note");
}

// X keeps a copy only while its owner lives: at quit our list goes to the clipboard manager, which
// pastes it after our connection is gone. Without a manager, or once another client took the
// clipboard, there is nothing to hand over.
TEST_F(SystemClipboard, AClipboardManagerKeepsOurListAfterWeQuit) {
  write(ws / "kept one.txt", "k");
  const std::vector<std::string> list = {(ws / "kept one.txt").string()};

  auto ours = x11::Clipboard::open();
  ASSERT_TRUE(ours) << ours.error();
  auto none = (*ours)->save_to_manager(std::chrono::seconds(5));
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none) << "we own nothing yet";
  ASSERT_TRUE((*ours)->set_file_paths(list));
  none = (*ours)->save_to_manager(std::chrono::seconds(5));
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none) << "no manager runs";

  StandInClipboardManager manager(xvfb_.display());
  ASSERT_TRUE(manager.ok());
  auto saved = (*ours)->save_to_manager(std::chrono::seconds(10));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(*saved);
  EXPECT_EQ(manager.saved(), x11::uri_list(list));
  EXPECT_EQ(manager.asked(), (std::vector<std::string>{"text/uri-list", "x-special/gnome-copied-files"}));
  ours->reset();  // our connection goes, as at the end of the process
  EXPECT_EQ(xclip_out("text/uri-list"), x11::uri_list(list));

  // The quit path of the application: the shared clipboard hands over what it put there.
  write(ws / "second.txt", "s");
  ASSERT_TRUE(clipboard_set_file_paths(*db_, {(ws / "second.txt").string()}));
  save_for_after_quit(std::chrono::seconds(10));
  reset_for_tests();
  EXPECT_EQ(xclip_out("text/uri-list"), x11::uri_list({(ws / "second.txt").string()}));

  // Another program owns the clipboard now: nothing of ours is handed over.
  ASSERT_TRUE(uses_system_clipboard());
  xclip_owns("someone else's text", "");
  save_for_after_quit(std::chrono::seconds(10));
  EXPECT_EQ(manager.saved(), x11::uri_list({(ws / "second.txt").string()}));
}

}  // namespace
}  // namespace quilm::clipboard
