// Start-up modes, the shipped CLI copy, the tray and window callbacks, and AppState's helpers.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "app/app_state.h"
#include "app/quit.h"
#include "app/run_app.h"
#include "app/setup.h"
#include "app/tray.h"
#include "core/fs.h"
#include "engine/registry.h"
#include "platform/host/host.h"
#include "platform/host/ipc_client.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace quilm::app {
namespace {
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Tests the program's start-up and shell layer: how the argument list picks a mode, how the
// shipped CLI is copied into the home folder, how the tray and window callbacks act on the main
// window, and how shutdown ends processes. The pure functions are called directly with literal
// arguments or temporary folders. The window tests share a fixture that wires a host without its
// socket, and push requests through the host's own dispatcher while turning its loop by hand. The
// teardown tests use real child processes, because the outcome they check is which processes
// survive and with what exit code.
TEST(RunAppModes, FlagsAreTestedInOrderAndMatchWholeArguments) {
  struct Case {
    std::vector<std::string> argv;
    Mode want;
  } cases[] = {
      {{"quilm-next"}, Mode::Desktop},
      {{"quilm-next", "--mcp-lazy", "--", "npx", "server"}, Mode::McpLazy},
      {{"quilm-next", "--mcp-lazy"}, Mode::McpLazy},  // then fails with the usage text
      {{"quilm-next", "x", "--mcp-lazy", "--", "npx"}, Mode::Desktop},
      {{"quilm-next", "--bot-id", "b1", "--memory-mcp"}, Mode::MemoryMcp},
      {{"quilm-next", "--computer-use-mcp=1"}, Mode::Desktop},
      {{"quilm-next", "--memory-mcp", "--computer-use-mcp"}, Mode::ComputerUseMcp},
      {{"--computer-use-mcp"}, Mode::ComputerUseMcp},  // the program path counts too
      {{"quilm-next", "--mcp-lazy", "--memory-mcp"}, Mode::McpLazy},
  };
  for (auto& c : cases) EXPECT_EQ(select_mode(c.argv), c.want) << fmt::format("{}", fmt::join(c.argv, " "));
}

// The separator must come directly after the flag and be followed by a command. The first word
// after it becomes the command and the rest its arguments, so "npx -y server" gives "npx" plus two
// arguments. The four bad lists lack the separator, lack the command, or have them in the wrong
// order.
TEST(RunAppModes, LazyProxyArguments) {
  auto ok = parse_lazy_args({"q", "--mcp-lazy", "--", "npx", "-y", "server"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->command, "npx");
  EXPECT_EQ(ok->args, (std::vector<std::string>{"-y", "server"}));
  for (auto bad : std::vector<std::vector<std::string>>{{"q", "--mcp-lazy"},
                                                        {"q", "--mcp-lazy", "npx"},
                                                        {"q", "--mcp-lazy", "--"},
                                                        {"q", "--mcp-lazy", "npx", "--"}})
    EXPECT_FALSE(parse_lazy_args(bad));
}

TEST(BundledCli, CopiedWhenMissingOrOfAnotherSizeOnly) {
  quilm::testing::TempDir res, home;
  auto src = res / "bin";
  std::filesystem::create_directories(src);
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before anything reads it.
  std::ofstream(src / "claude") << "#!/bin/sh\necho v2\n";
  ::chmod((src / "claude").c_str(), 0755);
  auto dst = home / "bin" / "claude";

  auto first = copy_bundled_cli(res.path(), home.path());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, dst);
  EXPECT_EQ(*fs::read_file(dst), "#!/bin/sh\necho v2\n");
  struct stat st {};
  ASSERT_EQ(::stat(dst.c_str(), &st), 0);
  // The mask drops the file type bits that stat puts in the same field. The copy has to stay
  // executable, so the mode counts as much as the content.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Same size, other content: left alone.
  std::ofstream(dst, std::ios::trunc) << "#!/bin/sh\necho v1\n";
  // Success holding nullopt means no copy was made, which is distinct from an error. Only sizes
  // are compared: the v1 and v2 scripts are both 18 bytes, so v1 stays, while the 3-byte "old"
  // below is replaced.
  EXPECT_EQ(copy_bundled_cli(res.path(), home.path()).value(), std::nullopt);
  EXPECT_EQ(*fs::read_file(dst), "#!/bin/sh\necho v1\n");
  // Another size: replaced.
  std::ofstream(dst, std::ios::trunc) << "old";
  EXPECT_EQ(copy_bundled_cli(res.path(), home.path()).value(), dst);
  EXPECT_EQ(*fs::read_file(dst), "#!/bin/sh\necho v2\n");
}

TEST(BundledCli, NothingToDoWithoutAResourceFolderOrAShippedFile) {
  quilm::testing::TempDir res, home;
  EXPECT_EQ(copy_bundled_cli(std::nullopt, home.path()).value(), std::nullopt);
  EXPECT_EQ(copy_bundled_cli(res.path(), home.path()).value(), std::nullopt);
  std::filesystem::create_directories(res / "bin" / "claude");  // a folder is not a program
  EXPECT_EQ(copy_bundled_cli(res.path(), home.path()).value(), std::nullopt);
  // The target folder is not created either when there is nothing to copy.
  EXPECT_FALSE(std::filesystem::exists(home / "bin"));
}

struct HostFixture : ::testing::Test {
  // The options are filled in by a lambda called on the spot because the host takes them at
  // construction. As a member declared before the window pointer, the host is also destroyed after
  // that pointer is released.
  host::Host host{[] {
    host::HostOptions o;
    o.serve_ipc = false;
    o.monitors = std::vector<host::Monitor>{{"m", 0, 0, 1920, 1080, 1.0}};
    o.default_window_icon = "icons/32x32.png";
    return o;
  }()};
  std::shared_ptr<host::Window> main;
  void SetUp() override {
    // Installed before the window is created, so the handler is in place for every event of that
    // window.
    host.set_window_event_handler(
        [this](host::Window& w, host::WindowEvent& e) { on_main_window_event(host, w, e); });
    host::WindowOptions o;
    o.label = "main";
    main = *host.create_window(o);
    ASSERT_TRUE(tray::build_tray(host));
  }
  // Turns a callback-style request into a plain return value. The answer may come during the call
  // or in a later loop pass, so the loop is run until it arrives, at most ten times; after that
  // the result is a failure and not an endless wait.
  Result<Json> request(const std::string& name, Json args) {
    std::optional<Result<Json>> answer;
    host.handle_host_request(name, std::move(args), [&](Result<Json> r) { answer = std::move(r); });
    for (int i = 0; i < 10 && !answer; ++i) host.loop().run_pending();
    return answer ? *answer : fail("no answer");
  }
  // Puts the window in both states at once, so that a later expect_shown() proves both were
  // undone. A failed ASSERT here leaves only this helper, not the test that called it.
  void hide_and_minimise() {
    ASSERT_TRUE(main->hide());
    ASSERT_TRUE(main->minimize());
  }
  void expect_shown() {
    EXPECT_TRUE(main->is_visible().value());
    EXPECT_FALSE(main->is_minimized().value());
    EXPECT_TRUE(main->is_focused().value());
  }
};

TEST_F(HostFixture, TheTrayHasItsIdTooltipAndMenu) {
  auto t = host.tray_icon(tray::kTrayId);
  ASSERT_TRUE(t);
  auto snap = t->snapshot();
  EXPECT_EQ(snap["tooltip"], "Velamor（点击显示主界面）");
  EXPECT_EQ(snap["icon"], "icons/32x32.png");
  EXPECT_EQ(snap["menuOnLeftClick"], false);
  // Both the order of the menu items and the order of keys within each item matter, since
  // ordered_json keeps and compares insertion order.
  EXPECT_EQ(snap["menu"], (Json::parse(R"([{"id":"norv-tray-show","text":"显示主界面","enabled":true},
                                           {"id":"norv-tray-quit","text":"退出Velamor","enabled":true}])")));
}

TEST_F(HostFixture, ClosingTheMainWindowHidesItAndTheTrayBringsItBack) {
  ASSERT_TRUE(main->set_focus());
  ASSERT_TRUE(request("window", {{"label", "main"}, {"action", "close"}}));
  EXPECT_FALSE(main->is_destroyed());
  EXPECT_FALSE(main->is_visible().value());
  EXPECT_FALSE(main->is_focused().value());

  // The window is already hidden by the close request; minimising it too means the menu item has
  // to restore as well as show.
  ASSERT_TRUE(main->minimize());
  ASSERT_TRUE(request("tray-menu", {{"item", "norv-tray-show"}}));
  expect_shown();

  hide_and_minimise();
  ASSERT_TRUE(request("tray-click", {{"button", "right"}}));  // opens the menu, shows nothing
  EXPECT_FALSE(main->is_visible().value());
  EXPECT_TRUE(host.tray_icon(tray::kTrayId)->menu_open());
  // Pointer events other than a plain click must leave the window hidden.
  for (auto kind : {"double", "enter", "move", "leave"}) ASSERT_TRUE(request("tray-click", {{"kind", kind}}));
  EXPECT_FALSE(main->is_visible().value());
  ASSERT_TRUE(request("tray-click", {{"button", "left"}}));
  expect_shown();
}

// With a live run the tray's quit asks the front end instead of ending the process.
TEST(TrayQuit, DuringARunShowsTheWindowAndAsksTheFrontEnd) {
  quilm::testing::TempDir home;
  host::HostOptions o;
  o.app_home = home.path();
  o.monitors = std::vector<host::Monitor>{{"m", 0, 0, 1920, 1080, 1.0}};
  host::Host host(o);
  // The front end is reached over the socket here, so this host has to serve it, unlike the one in
  // the fixture.
  ASSERT_TRUE(host.start_ipc());
  host::WindowOptions w;
  w.label = "main";
  auto main = *host.create_window(w);
  ASSERT_TRUE(main->hide());
  ASSERT_TRUE(tray::build_tray(host));
  auto state = std::make_shared<AppState>();
  // The reserved entry is what makes the run count as live; no engine is started.
  state->engine_runs = engine::RunRegistry::create();
  ASSERT_TRUE(
      state->engine_runs->reserve(engine::RunEntry::fresh("run-1", std::make_shared<std::atomic<bool>>(false),
                                                          std::make_shared<engine::TaskSlot>()),
                                  std::nullopt));
  host.manage<AppState>(state);
  ASSERT_TRUE(tray::has_live_runs(*state));
  auto client = host::IpcClient::connect(host.socket_path());
  ASSERT_TRUE(client);
  // A completed round trip shows that the host is serving this connection before the first click
  // sends an event, which connecting alone would not show.
  ASSERT_TRUE(client->call("cmd", "ping", Json::object(), 5s));

  // Two clicks, because each must send its own request: the first must not use up or block the
  // next.
  for (int click = 0; click < 2; ++click) {
    tray::on_menu_event(host, std::string(tray::kQuitItemId));
    EXPECT_TRUE(main->is_visible().value());
    auto m = client->read_message(5s);
    ASSERT_TRUE(m && *m);
    EXPECT_EQ(**m, (Json{{"event", "app://exit-requested"}, {"payload", nullptr}}));
  }
  EXPECT_EQ(state->engine_runs->active_run_count(), 1u);  // nothing was killed
}

TEST_F(HostFixture, ASecondStartShowsRestoresAndFocusesTheMainWindow) {
  hide_and_minimise();
  focus_main_window(host, {"quilm-next"}, "/");
  expect_shown();
}

TEST_F(HostFixture, DestroyingTheMainWindowClosesThePetOverlay) {
  host::WindowOptions o;
  o.label = "pet-overlay";
  auto pet = *host.create_window(o);
  host.manage<AppState>(std::make_shared<AppState>());
  ASSERT_TRUE(main->destroy());
  // Gives work queued by the destruction a chance to run before the overlay is checked.
  host.loop().run_pending();
  EXPECT_TRUE(pet->is_destroyed());
  EXPECT_EQ(host.get_window("pet-overlay"), nullptr);
}

TEST_F(HostFixture, OtherWindowsAreLeftToThemselves) {
  host::WindowOptions o;
  o.label = "cu-cursor";
  auto other = *host.create_window(o);
  ASSERT_TRUE(request("window", {{"label", "cu-cursor"}, {"action", "close"}}));
  EXPECT_TRUE(other->is_destroyed());  // only "main" is kept alive by hiding
}

// Running (a zombie waiting for whoever adopted it counts as ended).
bool alive(pid_t pid) {
  // The line reads "pid (name) state ...", and the name may itself hold spaces or brackets, so the
  // state is found from the last closing bracket. In "123 (sh) S 1" that bracket is at index 7 and
  // the state at 9. A file that cannot be read counts as an ended process.
  auto stat = fs::read_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return false;
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z' &&
         (*stat)[close + 2] != 'X';
}

TEST(KillBackgroundChild, KillsTheServerWithItsChildrenAndEmptiesEverySlot) {
  BackgroundChild slot;
  platform::SpawnOptions o;
  // The server and a tool it started, which moves to a session of its own.
  o.argv = {"/bin/sh", "-c", "setsid sleep 60 & echo $!; exec sleep 60"};
  o.out = platform::Stdio::pipe();
  auto child = platform::spawn(o);
  ASSERT_TRUE(child) << child.error().text();
  auto out_fd = child->take_stdout();
  // Read byte by byte up to the newline, because the sleeping processes keep the pipe open and
  // waiting for its end would block until they finish.
  std::string line;
  char c;
  while (::read(out_fd.get(), &c, 1) == 1 && c != '\n') line += c;
  // The shell printed the pid of the background job. Having its own session, that process is
  // outside the server's process group, so a signal to the group alone would miss it.
  pid_t grandchild = std::stoi(line);
  // Taken before the child is moved into the slot on the next line.
  pid_t server = child->pid();
  slot.child = std::make_shared<platform::Child>(std::move(*child));
  slot.base_url = "http://127.0.0.1:4096";
  // Any pointer will do, as the test only checks whether the slot is filled.
  slot.set_event_task(std::make_shared<int>(1));

  quit_guard::kill_background_child(slot);
  EXPECT_FALSE(slot.base_url);
  EXPECT_FALSE(slot.has_event_task());
  EXPECT_FALSE(slot.child);
  EXPECT_FALSE(alive(server));
  EXPECT_FALSE(alive(grandchild));
  quit_guard::kill_background_child(slot);  // an empty slot is fine
}

// A teardown step that never returns (here: the OpenCode server's slot, locked by a thread that
// never lets go) must not keep the process alive: the watchdog, started before any step, ends it
// with code 0. The child ends without running a destructor, so it makes no folder: nothing would
// remove it (a host that does not serve its socket has no use for its application home).
TEST(ForcedExit, AHangingTeardownStepStillEndsTheProcessWithCodeZero) {
  // In this style the child runs the test binary afresh up to this statement, and does not carry
  // on from a fork of a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        host::HostOptions o;
        o.serve_ipc = false;
        host::Host host(o);
        auto state = std::make_shared<AppState>();
        state->background_child = std::make_shared<BackgroundChild>();
        host.manage<AppState>(state);
        std::promise<void> held;
        std::thread([slot = state->background_child, &held] {
          slot->child_mu.lock();
          // Signalled only once the lock is held, so the main thread cannot reach force_exit()
          // while the slot is still free.
          held.set_value();
          for (;;) ::pause();
        }).detach();
        held.get_future().wait();
        ::alarm(60);  // without a watchdog the process hangs; SIGALRM then fails the expectation
        quit_guard::force_exit(host);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quilm::app
