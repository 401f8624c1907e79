// The headless host's windows, tray, schemes, main loop, timers and control requests.
#include <future>

#include "core/time.h"
#include "platform/host/host.h"
#include "platform/host/timers.h"
#include "support/temp_dir.h"

namespace quilm::host {
namespace {
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Leaves the socket off, so a test hands its requests to the host directly through
// `handle_host_request`. The version is a made-up value that a later test expects back from
// `plugin:app|version`.
HostOptions headless(std::vector<Monitor> monitors) {
  HostOptions o;
  o.monitors = std::move(monitors);
  o.serve_ipc = false;
  o.version = "9.9.9";
  o.product_name = "Test";
  return o;
}

// The two monitors share the edge at x = 1920: `kLeft` covers x 0 to 1919 and `kRight` 1920 to
// 4479. Their scales differ, so crossing the edge shows up as a scale change.
const Monitor kLeft{"left", 0, 0, 1920, 1080, 1.0};
const Monitor kRight{"right", 1920, 0, 2560, 1440, 1.5};

// Keeps a copy of each event next to its kind. The handler points back at this object, so a
// Recorder must stay at its address while events are delivered. Tests clear `kinds` alone, after
// which the indexes of the two vectors no longer match.
struct Recorder {
  std::vector<WindowEventKind> kinds;
  std::vector<WindowEvent> events;
  WindowEventHandler handler() {
    return [this](Window&, WindowEvent& e) {
      kinds.push_back(e.kind);
      events.push_back(e);
    };
  }
};

// Runs a host request and the loop until it has answered.
Result<Json> request(Host& host, const std::string& name, Json args) {
  std::optional<Result<Json>> answer;
  host.handle_host_request(name, std::move(args), [&](Result<Json> r) { answer = std::move(r); });
  // The answer may come inside the call above, in which case the loop is not run at all, or from
  // closures posted to it. Ten passes bound the wait, so a request that is never answered becomes
  // an error instead of a hang.
  for (int i = 0; i < 10 && !answer; ++i) host.loop().run_pending();
  if (!answer) return fail("no answer");
  return *answer;
}

TEST(HostWindow, OpensCentredOnThePrimaryMonitorAtItsScale) {
  // `kRight` is listed first and thereby becomes the primary monitor, although it does not sit at
  // the origin.
  Host host(headless({kRight, kLeft}));
  WindowOptions o;
  o.label = "main";
  o.inner_size = {1400, 900};
  auto w = host.create_window(o);
  ASSERT_TRUE(w);
  // Sizes in the options are logical: 1400 x 900 at scale 1.5 gives 2100 x 1350 physical pixels.
  EXPECT_EQ((*w)->inner_size().value(), (PhysicalSize{2100, 1350}));
  // Centring splits what is left over: (2560 - 2100) / 2 = 230 from the monitor's left edge at
  // 1920, and (1440 - 1350) / 2 = 45 from its top.
  EXPECT_EQ((*w)->outer_position().value(), (PhysicalPosition{1920 + 230, 45}));
  EXPECT_DOUBLE_EQ((*w)->scale_factor().value(), 1.5);
  // A label identifies one window, so the second creation is refused and the first window stays
  // registered under it.
  auto again = host.create_window(o);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "a window labelled `main` already exists");
  EXPECT_EQ(host.get_window("main"), *w);
}

TEST(HostWindow, MovesAndResizesArriveAsEventsOnTheLoop) {
  Host host(headless({kLeft, kRight}));
  Recorder app, own;
  host.set_window_event_handler(app.handler());
  WindowOptions o;
  o.label = "main";
  o.min_inner_size = LogicalSize{900, 600};
  auto w = *host.create_window(o);
  w->on_window_event(own.handler());

  ASSERT_TRUE(w->set_position({100, 100}));
  ASSERT_TRUE(w->set_size({300, 200}));  // below the minimum: held at 900 x 600
  EXPECT_TRUE(app.kinds.empty());        // nothing until the loop runs
  host.loop().run_pending();
  // The kinds come in the order of the two calls, and the window's own handler sees the same
  // sequence as the host-wide one.
  EXPECT_EQ(app.kinds, (std::vector{WindowEventKind::Moved, WindowEventKind::Resized}));
  EXPECT_EQ(own.kinds, app.kinds);
  EXPECT_EQ(w->inner_size().value(), (PhysicalSize{900, 600}));

  // Onto the right monitor: its scale differs, so the scale change comes before the move.
  app.kinds.clear();
  // x = 2500 lies within `kRight`, so this single call yields two events.
  ASSERT_TRUE(w->set_position({2500, 300}));
  host.loop().run_pending();
  EXPECT_EQ(app.kinds, (std::vector{WindowEventKind::ScaleFactorChanged, WindowEventKind::Moved}));
  // `events` was not cleared with `kinds` and holds four entries by now, so the scale change is
  // counted from the end: index 4 - 2 = 2.
  EXPECT_DOUBLE_EQ(app.events[app.events.size() - 2].scale, 1.5);
  EXPECT_DOUBLE_EQ(w->scale_factor().value(), 1.5);
}

TEST(HostWindow, MaximisedAndFullscreenWindowsCoverTheirMonitorAndComeBack) {
  Host host(headless({kLeft, kRight}));
  WindowOptions o;
  o.label = "main";
  auto w = *host.create_window(o);
  // This position is on `kRight`, so that is the monitor the window must cover below. Position and
  // size are also the bounds it must return to.
  ASSERT_TRUE(w->set_position({2000, 100}));
  ASSERT_TRUE(w->set_size({1000, 700}));
  ASSERT_TRUE(w->maximize());
  EXPECT_TRUE(w->is_maximized().value());
  EXPECT_EQ(w->outer_position().value(), (PhysicalPosition{1920, 0}));
  EXPECT_EQ(w->inner_size().value(), (PhysicalSize{2560, 1440}));
  // Maximised and fullscreen are separate states. Leaving the first while the second holds must
  // not shrink the window; the remembered bounds come back once both are off.
  ASSERT_TRUE(w->set_fullscreen(true));
  ASSERT_TRUE(w->unmaximize());
  EXPECT_EQ(w->inner_size().value(), (PhysicalSize{2560, 1440}));  // still fullscreen
  ASSERT_TRUE(w->set_fullscreen(false));
  EXPECT_EQ(w->outer_position().value(), (PhysicalPosition{2000, 100}));
  EXPECT_EQ(w->inner_size().value(), (PhysicalSize{1000, 700}));
}

TEST(HostWindow, CloseRequestsCanBePreventedElseTheWindowIsDestroyed) {
  Host host(headless({kLeft}));
  Recorder rec;
  bool prevent = true;
  // `prevent` is captured by reference, so the test can change the handler's decision between the
  // two requests. The handler takes the event by reference too, since `prevent_close` has to act
  // on the host's event and not on the Recorder's copy.
  host.set_window_event_handler([&](Window& w, WindowEvent& e) {
    rec.handler()(w, e);
    if (e.kind == WindowEventKind::CloseRequested && prevent) e.prevent_close();
  });
  WindowOptions o;
  o.label = "main";
  auto w = *host.create_window(o);

  // The request succeeds even though the close is prevented: it reports that the close was asked
  // for, not that the window went away.
  ASSERT_TRUE(request(host, "window", {{"label", "main"}, {"action", "close"}}));
  EXPECT_EQ(rec.kinds, (std::vector{WindowEventKind::CloseRequested}));
  EXPECT_FALSE(w->is_destroyed());

  prevent = false;
  rec.kinds.clear();
  ASSERT_TRUE(request(host, "window", {{"label", "main"}, {"action", "close"}}));
  EXPECT_EQ(rec.kinds, (std::vector{WindowEventKind::CloseRequested, WindowEventKind::Destroyed}));
  EXPECT_TRUE(w->is_destroyed());
  // The host forgets the label, but the handle held here stays usable and answers with an error.
  // The same action sent by label fails earlier, at the lookup.
  EXPECT_EQ(host.get_window("main"), nullptr);
  EXPECT_EQ(w->show().error(), "window `main` is destroyed");
  EXPECT_EQ(request(host, "window", {{"label", "main"}, {"action", "show"}}).error(),
            "no window labelled `main`");
}

TEST(HostWindow, FocusBelongsToOneWindowAtATime) {
  Host host(headless({kLeft}));
  WindowOptions a, b;
  a.label = "main";
  b.label = "pet-overlay";
  auto wa = *host.create_window(a);
  auto wb = *host.create_window(b);
  ASSERT_TRUE(wa->set_focus());
  ASSERT_TRUE(wb->set_focus());
  EXPECT_FALSE(wa->is_focused().value());
  EXPECT_TRUE(wb->is_focused().value());
  // Minimising gives up the focus as well, without another window having to take it.
  ASSERT_TRUE(wb->minimize());
  EXPECT_FALSE(wb->is_focused().value());
  auto snap = request(host, "windows", Json::object());
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->size(), 2u);
  EXPECT_EQ((*snap)[1]["label"], "pet-overlay");
  EXPECT_EQ((*snap)[1]["minimized"], true);
  // The options set no size, so this is the default width; at scale 1.0 logical and physical
  // pixels are equal.
  EXPECT_EQ((*snap)[1]["logical"]["width"], 800.0);
}

TEST(HostTray, ClicksReachTheHandlerAndTheRightButtonOpensTheMenu) {
  Host host(headless({kLeft}));
  std::vector<std::pair<MouseButton, ButtonState>> clicks;
  std::vector<std::string> picked;
  TrayOptions o;
  o.id = "tray";
  o.menu = *make_menu({*make_menu_item("show", "Show", true), *make_menu_item("off", "Off", false)});
  o.show_menu_on_left_click = false;
  o.on_icon_event = [&](TrayIcon&, const TrayIconEvent& e) { clicks.emplace_back(e.button, e.state); };
  o.on_menu_event = [&](const std::string& id) { picked.push_back(id); };
  auto tray = host.add_tray_icon(o);
  ASSERT_TRUE(tray);
  EXPECT_FALSE(host.add_tray_icon(o));  // one icon per id

  // One click request produces a press and a release, hence four entries after two clicks. With
  // `show_menu_on_left_click` off, the left click reaches the handler but opens nothing.
  ASSERT_TRUE(request(host, "tray-click", {{"button", "left"}}));
  EXPECT_FALSE((*tray)->menu_open());
  ASSERT_TRUE(request(host, "tray-click", {{"button", "right"}}));
  EXPECT_TRUE((*tray)->menu_open());
  EXPECT_EQ(clicks,
            (std::vector<std::pair<MouseButton, ButtonState>>{{MouseButton::Left, ButtonState::Down},
                                                              {MouseButton::Left, ButtonState::Up},
                                                              {MouseButton::Right, ButtonState::Down},
                                                              {MouseButton::Right, ButtonState::Up}}));
  // Picking an item closes the menu and passes the item's id to the handler. The requests below
  // come when the menu is already closed, and still tell a disabled item from an unknown one.
  ASSERT_TRUE(request(host, "tray-menu", {{"item", "show"}}));
  EXPECT_FALSE((*tray)->menu_open());
  EXPECT_EQ(picked, (std::vector<std::string>{"show"}));
  EXPECT_EQ(request(host, "tray-menu", {{"item", "off"}}).error(), "menu item `off` is disabled");
  EXPECT_EQ(request(host, "tray-menu", {{"item", "nope"}}).error(), "no menu item `nope`");
  EXPECT_EQ(request(host, "tray-click", {{"button", "thumb"}}).error(), "unknown button `thumb`");
}

TEST(HostTray, MenusNeedIdsThatAreThereAndDistinct) {
  EXPECT_FALSE(make_menu_item("", "x", true));
  // Picks are reported by id alone, so two items with the same id could not be told apart.
  EXPECT_FALSE(make_menu({*make_menu_item("a", "1", true), *make_menu_item("a", "2", true)}));
  EXPECT_TRUE(make_menu({*make_menu_item("a", "1", true), *make_menu_item("b", "2", true)}));
}

TEST(HostSchemes, SchemeOfAUri) {
  // A scheme can be written directly or as the first label of a `.localhost` host under http or
  // https. Letter case and port do not matter, and the result is in lower case. A plain
  // `localhost` has no label in front, so it gives an empty scheme, as does text without `://`.
  struct Case {
    const char* uri;
    const char* scheme;
  } cases[] = {{"quilm-preview://localhost/a/b", "quilm-preview"},
               {"http://pluginasset.localhost/x.png", "pluginasset"},
               {"https://QUILM-PREVIEW.localhost:80/x", "quilm-preview"},
               {"PluginAsset://localhost/", "pluginasset"},
               {"http://example.com/x", ""},
               {"http://localhost/x", ""},
               {"no-scheme", ""}};
  for (auto& c : cases) EXPECT_EQ(scheme_of(c.uri), c.scheme) << c.uri;
}

TEST(HostSchemes, RequestsReachTheirHandlerOverTheControlChannel) {
  Host host(headless({kLeft}));
  host.schemes().register_sync("quilm-preview", [](const SchemeRequest& r) {
    // Echoes all parts of the request, so one comparison shows that method, URI and body arrived,
    // the body already decoded from the form it has on the channel.
    return SchemeResponse{200, {{"Content-Type", "text/plain"}}, r.method + " " + r.uri + " " + r.body};
  });
  // Carries the responder out of the handler so that the test decides when to answer. A promise
  // can be set once, so this handler serves a single request.
  std::promise<SchemeResponder> later;
  host.schemes().register_async("pluginasset",
                                [&](SchemeRequest, SchemeResponder respond) { later.set_value(respond); });

  auto a =
      request(host, "scheme", {{"uri", "quilm-preview://localhost/f"}, {"method", "POST"}, {"body", "aGk="}});
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ((*a)["status"], 200);
  EXPECT_EQ((*a)["headers"]["Content-Type"], "text/plain");
  EXPECT_EQ((*a)["body"], "UE9TVCBxdWlsbS1wcmV2aWV3Oi8vbG9jYWxob3N0L2YgaGk=");  // "POST … hi"

  std::optional<Result<Json>> b;
  // Calls the host directly because `request` would give up after its ten passes: no answer exists
  // until the responder is called. That call delivers the answer at once, without running the
  // loop.
  host.handle_host_request("scheme", {{"uri", "http://pluginasset.localhost/x"}},
                           [&](Result<Json> r) { b = r; });
  EXPECT_FALSE(b);
  later.get_future().get()(SchemeResponse{204, {}, ""});
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((**b)["status"], 204);

  // An unregistered scheme is still an answered request: the failure is a 404 status, not an error
  // Result.
  auto c = request(host, "scheme", {{"uri", "other://localhost/"}});
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)["status"], 404);
}

TEST(HostInvoke, FrameworkCommandsAreAnsweredByTheHost) {
  Host host(headless({kLeft}));
  // Does not run the loop, so each of these commands has to be answered before `handle_invocation`
  // returns.
  auto call = [&](std::string cmd, Json args = Json::object()) {
    std::optional<Result<Json>> out;
    host.handle_invocation(Invocation{std::move(cmd), std::move(args), "main"},
                           [&](Result<Json> r) { out = r; });
    return out;
  };
  EXPECT_EQ(call("plugin:app|version")->value(), "9.9.9");
  EXPECT_EQ(call("plugin:dialog|open")->value(), Json());  // cancelled
  EXPECT_EQ(call("plugin:dialog|confirm")->value(), false);
  ASSERT_TRUE(request(host, "dialog-preset", {{"answer", "/picked/file"}}));
  EXPECT_EQ(call("plugin:dialog|open")->value(), "/picked/file");
  EXPECT_EQ(call("plugin:dialog|open")->value(), Json());  // a preset answers once
  EXPECT_EQ(call("plugin:nope|x")->error(), "Command plugin:nope|x not found");
  EXPECT_EQ(call("anything")->error(), "Command anything not found");  // no invoke handler yet
  // Once set, the handler receives commands the host does not answer itself, along with the label
  // of the calling window.
  host.set_invoke_handler([](Invocation inv, Reply r) { r(Json(inv.cmd + "@" + inv.window_label)); });
  EXPECT_EQ(call("anything")->value(), "anything@main");
  EXPECT_EQ(request(host, "nope", Json::object()).error(), "unknown host request `nope`");
}

TEST(HostShortcuts, OnlyRegisteredShortcutsReachTheHandler) {
  Host host(headless({kLeft}));
  std::vector<std::pair<std::string, ShortcutState>> seen;
  host.set_global_shortcut_handler(
      [&](Host&, const std::string& s, ShortcutState st) { seen.emplace_back(s, st); });
  // Fails because nothing is registered yet, and must not reach the handler: `seen` holds just the
  // two later events.
  EXPECT_FALSE(request(host, "shortcut", {{"shortcut", "Escape"}}));
  ASSERT_TRUE(host.register_shortcut("Escape"));
  EXPECT_FALSE(host.register_shortcut("Escape"));
  ASSERT_TRUE(request(host, "shortcut", {{"shortcut", "Escape"}}));
  // The state is optional and means pressed when left out, as in the request above.
  ASSERT_TRUE(request(host, "shortcut", {{"shortcut", "Escape"}, {"state", "released"}}));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, ShortcutState>>{{"Escape", ShortcutState::Pressed},
                                                                      {"Escape", ShortcutState::Released}}));
}

TEST(HostMonitors, TableFromJson) {
  // Name and scale may be missing, the scale then being 1.0, and a monitor may lie left of the
  // origin. Position and size are required, and the top level must be an array.
  auto ms = monitors_from_json(R"([{"x":0,"y":0,"width":1920,"height":1080},
                                  {"name":"r","x":-1280,"y":0,"width":1280,"height":1024,"scale":1.25}])");
  ASSERT_TRUE(ms);
  ASSERT_EQ(ms->size(), 2u);
  EXPECT_EQ((*ms)[1], (Monitor{"r", -1280, 0, 1280, 1024, 1.25}));
  EXPECT_DOUBLE_EQ((*ms)[0].scale, 1.0);
  EXPECT_FALSE(monitors_from_json(R"([{"x":0}])"));
  EXPECT_FALSE(monitors_from_json(R"({})"));
}

TEST(MainLoop, RunsPostedClosuresInOrderUntilQuit) {
  MainLoop loop;
  std::vector<int> order;
  // Posts from another thread while this one runs the loop. `order` needs no lock because the
  // closures run on the loop's thread. Posting `quit` last lets all 100 run first, and its
  // argument becomes the result of `run`.
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) loop.post([&order, i] { order.push_back(i); });
    loop.post([&] { loop.quit(7); });
  });
  EXPECT_EQ(loop.run(), 7);
  poster.join();
  ASSERT_EQ(order.size(), 100u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_TRUE(loop.ended());
  loop.post([&] { order.push_back(-1); });  // dropped
  EXPECT_EQ(loop.run_pending(), 0u);
}

TEST(MainLoop, AFailingClosureDoesNotEndTheLoop) {
  MainLoop loop;
  bool after = false;
  // The loop has to catch this itself; otherwise it would leave `run` and the second closure would
  // never get its turn.
  loop.post([] { throw std::runtime_error("boom"); });
  loop.post([&] {
    after = true;
    loop.quit(0);
  });
  EXPECT_EQ(loop.run(), 0);
  EXPECT_TRUE(after);
}

TEST(Timers, RunWhatIsDueInDeadlineOrder) {
  // Time moves only through `advance`, so each pass has an exact expected count.
  ManualClock clock;
  TimerQueue q(clock);
  std::vector<std::string> ran;
  // Queued before the earlier deadline to show that deadlines decide the order. "b" and "c" share
  // 20ms and run in the order they were added.
  q.after(20ms, [&] { ran.push_back("b"); });
  q.after(10ms, [&] { ran.push_back("a"); });
  q.after(20ms, [&] {
    ran.push_back("c");
    q.after(0ms, [&] { ran.push_back("d"); });  // due at once: runs in the same pass
  });
  EXPECT_EQ(q.run_due(), 0u);
  clock.advance(10ms);
  EXPECT_EQ(q.run_due(), 1u);
  clock.advance(9ms);
  EXPECT_EQ(q.run_due(), 0u);
  clock.advance(1ms);
  // The clock is now at 10 + 9 + 1 = 20ms: "b" and "c" are due, and "d", added by "c" during the
  // pass, makes three.
  EXPECT_EQ(q.run_due(), 3u);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(q.pending(), 0u);
}

TEST(Timers, TheTimerThreadRunsClosuresAndDropsPendingOnesAtTheEnd) {
  std::promise<std::thread::id> ran;
  auto t = std::make_unique<TimerThread>("test-timers");
  t->after(1ms, [&] { ran.set_value(std::this_thread::get_id()); });
  auto f = ran.get_future();
  EXPECT_NE(f.get(), std::this_thread::get_id());
  auto flag = std::make_shared<int>(0);
  t->after(std::chrono::hours(1), [flag] { ++*flag; });
  // Must return without waiting out the hour, and with the pending closure already destroyed, or
  // the count below would still be 2.
  t.reset();
  EXPECT_EQ(flag.use_count(), 1);  // the closure was destroyed, never run
  EXPECT_EQ(*flag, 0);
}

// A client may connect the moment the socket is served, before the application has set up its
// state; its calls wait for the set-up instead of meeting a half-built application.
TEST(HostStartUp, CallsThatArriveBeforeTheSetUpWaitForItAndKeepTheirOrder) {
  Host host(headless({kLeft}));
  bool set_up = false;
  std::vector<std::string> answers;
  // The answer depends on the state at the moment the handler runs, so a call let through too
  // early would show up as "not set up".
  host.set_invoke_handler(
      [&](Invocation inv, Reply reply) { reply(Json(set_up ? inv.cmd : std::string("not set up"))); });
  host.set_setup([&](Host&) -> Result<void> {
    set_up = true;
    return {};
  });
  auto call = [&](const char* name) {
    Invocation inv;
    inv.cmd = name;
    inv.args = Json::object();
    host.handle_invocation(std::move(inv), [&](Answer a) {
      answers.push_back(a ? a->get<std::string>() : std::string("error"));
    });
  };
  call("first");
  call("second");
  EXPECT_TRUE(answers.empty());
  // `run` performs the set-up and then answers the waiting calls in order of arrival. Exiting on
  // Ready is what lets it return.
  host.run([](Host& h, const RunEvent& e) {
    if (e.kind == RunEventKind::Ready) h.exit(0);
  });
  EXPECT_EQ(answers, (std::vector<std::string>{"first", "second"}));
  // With the set-up done, a call no longer waits: it is answered within the call itself, even
  // after `run` has returned.
  call("third");
  EXPECT_EQ(answers, (std::vector<std::string>{"first", "second", "third"}));
}

}  // namespace
}  // namespace quilm::host
