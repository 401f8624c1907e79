// Browser tabs behind the real IPC socket, rendered by Debian's headless Chromium, loading pages
// from a small local site. The pages act on their own when they load (a click, a submit, a
// window.open), since a tab takes no input from the commands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "app/dispatch/dispatcher.h"
#include "app/served_host.h"
#include "core/json.h"
#include "platform/host/host.h"
#include "platform/host/ipc_client.h"
#include "platform/png_encode.h"
#include "platform/process.h"
#include "platform/webview/webviews.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "workspace/preview_protocol.h"

namespace quilm::app::dispatch {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::wait_until;
using quilm::testing::write;
using namespace std::chrono_literals;

bool have_chromium() { return ::access("/usr/bin/chromium", X_OK) == 0; }

// Processes whose command line mentions `needle`.
std::size_t processes_mentioning(const std::string& needle) {
  std::size_t n = 0;
  for (const auto& e : stdfs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == ::getpid()) continue;
    // A process may end while it is read; its read then fails (ESRCH) and it no longer counts.
    const int fd = ::open((e.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string cmd;
    char buf[4096];
    ssize_t got;
    while ((got = ::read(fd, buf, sizeof buf)) > 0) cmd.append(buf, static_cast<std::size_t>(got));
    ::close(fd);
    if (got == 0 && cmd.find(needle) != std::string::npos) ++n;
  }
  return n;
}

class BrowserTabs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_chromium()) GTEST_SKIP() << "chromium is not installed";
    base = stdfs::canonical(home.path());
    site = base / "site";
    write(site / "index.html", "<title>Start</title><p>start</p>");
    write(site / "a.html", "<title>A</title><p>a</p>");
    write(site / "b.html", "<title>B</title><p>b</p>");
    write(site / "c.html", "<title>C</title><p>c</p>");
    write(site / "a2.html", "<title>A2</title>");
    write(site / "b2.html", "<title>B2</title>");
    // The page changes its own title after it loaded (the timer is the page's, not a wait of the
    // test, which waits for the title event).
    write(site / "retitle.html",
          "<title>Before</title><script>setTimeout(function () { document.title = 'After'; }, 50);</script>");
    write(site / "size.html",
          "<script>function t() { document.title = innerWidth + 'x' + innerHeight; } onresize = t; onload = "
          "t;</script>");
    write(site / "link.html",
          "<a id=l href='/a.html' target='_BLANK'><span id=inner>go</span></a>"
          "<script>onload = function () { document.getElementById('inner').click(); };</script>");
    write(site / "form.html",
          "<form id=f action='/b.html' target='_new'></form>"
          "<script>onload = function () { document.getElementById('f').requestSubmit(); };</script>");
    write(site / "open1.html", "<script>onload = function () { window.open('/a2.html'); };</script>");
    write(site / "open2.html",
          "<script>onload = function () { window.open('/b2.html', '_blank'); };</script>");
    write(site / "open3.html", "<script>onload = function () { window.open('/c.html', 'named'); };</script>");

    platform::SpawnOptions o;
    o.argv = {"python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", site.string(), "0"};
    o.out = platform::Stdio::pipe();
    auto c = platform::spawn(o);
    ASSERT_TRUE(c) << c.error().text();
    server = std::move(*c);
    // "Serving HTTP on 127.0.0.1 port 40123 (http://127.0.0.1:40123/) ..."
    const UniqueFd out = server.take_stdout();
    std::string line;
    char ch;
    while (::read(out.get(), &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    const auto at = line.find("port ");
    ASSERT_NE(at, std::string::npos) << line;
    origin = "http://127.0.0.1:" + std::to_string(std::stoi(line.substr(at + 5)));

    served = std::make_unique<testing::ServedHost>(base);
    // As root the browser's sandbox cannot start; scripted windows must not be held back as
    // unrequested pop-ups, since no user clicks here.
    // The tabs reach the host's schemes as the application wires them.
    views = std::make_shared<webview::WebViews>(webview::Options{
        .profile_dir = base / "browser-profile",
        .program = program,
        .extra_args = {"--no-sandbox", "--disable-popup-blocking"},
        .has_scheme = [h = &served->host()](const std::string& scheme) { return h->schemes().has(scheme); },
        .serve_scheme =
            [h = &served->host()](host::SchemeRequest req, host::SchemeResponder respond) {
              h->schemes().handle(std::move(req), std::move(respond));
            }});
    served->host().manage<webview::WebViews>(views);
    served->start();
    auto cl = host::IpcClient::connect(served->socket());
    ASSERT_TRUE(cl) << cl.error();
    client = std::make_unique<host::IpcClient>(std::move(*cl));
  }
  void TearDown() override {
    if (views) views->shutdown();
    client.reset();
    served.reset();
    if (server.valid()) (void)server.kill();
  }

  // The answer of one command: its payload, or the error text as a JSON string under "error".
  Json call(const std::string& cmd, const Json& args) {
    auto r = client->call("cmd", cmd, args, 60s, [&](const std::string& name, const Json& payload) {
      events.push_back({name, payload});
    });
    if (!r || !*r) return Json{{"error", r ? "closed" : r.error()}};
    if (!(*r)->ok) return Json{{"error", (*r)->error}};
    return (*r)->payload;
  }
  std::string error_of(const std::string& cmd, const Json& args) {
    Json a = call(cmd, args);
    return a.is_object() && a.contains("error") ? a["error"].get<std::string>() : "(succeeded)";
  }
  // Waits until an event with this name and payload has arrived since `from`.
  bool saw(const std::string& name, const Json& payload, std::size_t from = 0) {
    return wait_until(
        [&] {
          for (std::size_t i = from; i < events.size(); ++i)
            if (events[i].first == name && events[i].second == payload) return true;
          auto m = client->read_message(50ms);
          if (m && *m && (**m).contains("event"))
            events.push_back({(**m)["event"], (**m).value("payload", Json())});
          return false;
        },
        120s);  // headless Chromium on two loaded cores can take most of a minute to settle a page
  }
  // The payloads of the events with this name seen so far, for failure messages.
  std::string seen(const std::string& name) const {
    Json all = Json::array();
    for (const auto& [n, payload] : events)
      if (n == name) all.push_back(payload);
    return all.dump();
  }
  Json nav(const std::string& id, const std::string& path) {
    return Json{{"id", id}, {"url", origin + path}};
  }
  Json title(const std::string& id, const std::string& t) { return Json{{"id", id}, {"title", t}}; }
  Json create_args(const std::string& id, const std::string& url, double w = 800, double h = 600) {
    return Json{{"id", id}, {"url", url}, {"x", 10}, {"y", 20}, {"width", w}, {"height", h}};
  }

  std::string program = "chromium";  // the browser the tabs start
  quilm::testing::TempDir home;
  stdfs::path base, site;
  std::string origin;
  platform::Child server;
  std::unique_ptr<testing::ServedHost> served;
  std::shared_ptr<webview::WebViews> views;
  std::unique_ptr<host::IpcClient> client;
  std::vector<std::pair<std::string, Json>> events;
};

TEST_F(BrowserTabs, IdsUrlsAndMissingTabs) {
  struct Case {
    std::string id;
    bool ok;
  };
  const Case ids[] = {{std::string(64, 'a'), true},
                      {"Tab_1-x", true},
                      {std::string(65, 'a'), false},
                      {"", false},
                      {"a b", false},
                      {"a.b", false},
                      {"tab\"1", false}};
  for (const Case& c : ids) {
    const std::string err = error_of("browser_current_url", {{"id", c.id}});
    if (c.ok) {
      EXPECT_EQ(call("browser_current_url", {{"id", c.id}}), Json(nullptr)) << c.id;
    } else {
      EXPECT_EQ(err, "invalid browser tab id: " + Json(c.id).dump()) << c.id;
      EXPECT_EQ(error_of("browser_create", create_args(c.id, origin + "/index.html")), err);
    }
  }
  EXPECT_EQ(error_of("browser_create", create_args("t", "/x")).rfind("invalid url \"/x\": ", 0), 0u);
  EXPECT_EQ(error_of("browser_navigate", {{"id", "nope"}, {"url", origin}}),
            "browser webview nope not found");
  for (const char* cmd : {"browser_go_back", "browser_go_forward", "browser_reload"})
    EXPECT_EQ(error_of(cmd, {{"id", "nope"}}), "browser webview nope not found") << cmd;
  EXPECT_EQ(error_of("browser_set_visible", {{"id", "nope"}, {"visible", true}}),
            "browser webview nope not found");
  EXPECT_EQ(call("browser_close", {{"id", "nope"}}), Json(nullptr));
  // None of this started a browser.
  EXPECT_EQ(views->browser_pid(), -1);
}

TEST_F(BrowserTabs, ATabNavigatesReportsTitlesAndKeepsItsFirstPage) {
  ASSERT_EQ(call("browser_create", create_args("t1", origin + "/index.html")), Json(nullptr));
  EXPECT_TRUE(saw("browser-tab-nav", nav("t1", "/index.html")));
  EXPECT_TRUE(saw("browser-tab-title", title("t1", "Start")));
  auto info = views->info("browser-t1");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->rect.width, 800);
  EXPECT_EQ(info->rect.x, 10);

  // A second create of the id changes nothing.
  ASSERT_EQ(call("browser_create", create_args("t1", origin + "/a.html", 5, 5)), Json(nullptr));
  EXPECT_EQ(call("browser_current_url", {{"id", "t1"}}), Json(origin + "/index.html"));
  EXPECT_EQ(views->info("browser-t1")->rect.width, 800);

  EXPECT_EQ(
      error_of("browser_navigate", {{"id", "t1"}, {"url", "/a.html"}}).rfind("invalid url \"/a.html\": ", 0),
      0u);
  ASSERT_EQ(call("browser_navigate", {{"id", "t1"}, {"url", origin + "/retitle.html"}}), Json(nullptr));
  EXPECT_TRUE(saw("browser-tab-nav", nav("t1", "/retitle.html")));
  EXPECT_TRUE(saw("browser-tab-title", title("t1", "After")));

  // Back, forward and reload.
  std::size_t from = events.size();
  ASSERT_EQ(call("browser_go_back", {{"id", "t1"}}), Json(nullptr));
  EXPECT_TRUE(saw("browser-tab-nav", nav("t1", "/index.html"), from));
  from = events.size();
  ASSERT_EQ(call("browser_go_forward", {{"id", "t1"}}), Json(nullptr));
  EXPECT_TRUE(saw("browser-tab-nav", nav("t1", "/retitle.html"), from));
  from = events.size();
  ASSERT_EQ(call("browser_reload", {{"id", "t1"}}), Json(nullptr));
  EXPECT_TRUE(saw("browser-tab-nav", nav("t1", "/retitle.html"), from));

  // Hiding keeps the page.
  ASSERT_EQ(call("browser_set_visible", {{"id", "t1"}, {"visible", false}}), Json(nullptr));
  EXPECT_FALSE(views->info("browser-t1")->visible);
  EXPECT_EQ(call("browser_current_url", {{"id", "t1"}}), Json(origin + "/retitle.html"));

  ASSERT_EQ(call("browser_close", {{"id", "t1"}}), Json(nullptr));
  EXPECT_EQ(call("browser_current_url", {{"id", "t1"}}), Json(nullptr));
  EXPECT_EQ(error_of("browser_reload", {{"id", "t1"}}), "browser webview t1 not found");
}

TEST_F(BrowserTabs, BoundsBelowOnePixelGiveOne) {
  ASSERT_EQ(call("browser_create", create_args("s", origin + "/size.html", 300, 200)), Json(nullptr));
  EXPECT_TRUE(saw("browser-tab-title", title("s", "300x200")));
  ASSERT_EQ(call("browser_set_bounds", {{"id", "s"}, {"x", 0}, {"y", 0}, {"width", 0}, {"height", -5}}),
            Json(nullptr));
  EXPECT_TRUE(saw("browser-tab-title", title("s", "1x1")));
  EXPECT_EQ(views->info("browser-s")->rect.width, 1);
  ASSERT_EQ(call("browser_set_bounds", {{"id", "s"}, {"x", 0}, {"y", 0}, {"width", 640.4}, {"height", 480}}),
            Json(nullptr));
  EXPECT_TRUE(saw("browser-tab-title", title("s", "640x480")));
}

TEST_F(BrowserTabs, NewWindowsLoadInTheSameTab) {
  ASSERT_EQ(call("browser_create", create_args("w", origin + "/index.html")), Json(nullptr));
  ASSERT_TRUE(saw("browser-tab-nav", nav("w", "/index.html")));
  auto pages = views->page_count();
  ASSERT_TRUE(pages) << pages.error();
  const std::size_t baseline = *pages;
  struct Case {
    std::string page, lands_on;
  };
  const Case cases[] = {
      {"/link.html", "/a.html"},    // target "_BLANK" on an ancestor of the clicked element
      {"/form.html", "/b.html?"},   // target "_new" on a form
      {"/open1.html", "/a2.html"},  // window.open without a target
      {"/open2.html", "/b2.html"},  // window.open with "_blank"
      {"/open3.html", "/c.html"},   // a named window: refused, its address loaded here
  };
  for (const Case& c : cases) {
    const std::size_t from = events.size();
    ASSERT_EQ(call("browser_navigate", {{"id", "w"}, {"url", origin + c.page}}), Json(nullptr));
    EXPECT_TRUE(saw("browser-tab-nav", nav("w", c.lands_on), from)) << c.page;
    EXPECT_TRUE(wait_until([&] {
      auto n = views->page_count();
      return n && *n == baseline;
    })) << c.page
        << ": " << views->page_count().value_or(0);
  }
}

TEST_F(BrowserTabs, TabsGoWithTheirWindow) {
  for (int round = 0; round < 2; ++round) {
    // The calling client speaks for the window "main" (a socket client that names no window).
    auto main = served->host().create_window({.label = "main"});
    ASSERT_TRUE(main) << main.error();
    for (const char* id : {"p1", "p2"}) {
      ASSERT_EQ(call("browser_create", create_args(id, origin + "/index.html")), Json(nullptr));
      ASSERT_TRUE(saw("browser-tab-nav", nav(id, "/index.html")));
    }
    EXPECT_TRUE(views->exists("browser-p1") && views->exists("browser-p2")) << round;
    ASSERT_EQ(call("browser_close", {{"id", "p2"}}), Json(nullptr));  // closed before: no harm later
    ASSERT_EQ(call("browser_create", create_args("p2", origin + "/a.html")), Json(nullptr));

    ASSERT_TRUE((*main)->destroy());
    EXPECT_TRUE(wait_until([&] { return !views->exists("browser-p1") && !views->exists("browser-p2"); }))
        << round;
    EXPECT_EQ(call("browser_current_url", {{"id", "p1"}}), Json(nullptr));
    EXPECT_EQ(call("browser_current_url", {{"id", "p2"}}), Json(nullptr));
    // Their pages are gone from the browser too (it closes them a moment after it answers).
    EXPECT_TRUE(wait_until([&] {
      auto urls = views->page_urls();
      return urls && std::none_of(urls->begin(), urls->end(),
                                  [&](const std::string& u) { return u.starts_with(origin); });
    })) << round
        << ": " << Json(views->page_urls().value_or(std::vector<std::string>{})).dump();
  }
}

// A preview page in a tab: its inline script runs, a sibling image loads, fetch() is refused by the
// preview's policy and a sound seeks through range answers. A web page in a tab cannot load from
// the preview.
TEST_F(BrowserTabs, APreviewPageRunsUnderItsPolicyAndWebPagesCannotReachIt) {
  std::mutex mu;
  std::vector<std::pair<std::string, int>> answered;  // path and status, as served
  served->host().schemes().register_async(
      preview_protocol::kPreviewScheme, [&](host::SchemeRequest req, host::SchemeResponder respond) {
        const std::string uri = req.uri;
        preview_protocol::scheme_entry(std::move(req), [&, uri, respond](host::SchemeResponse r) {
          {
            std::lock_guard lk(mu);
            answered.emplace_back(uri, r.status);
          }
          respond(std::move(r));
        });
      });
  const stdfs::path dir = base / "preview";
  auto png = image::encode_png_rgba(2, 1, std::vector<uint8_t>(8, 200));
  ASSERT_TRUE(png) << png.error();
  write(dir / "pic.png", *png);
  write(dir / "other.png", *png);  // only the web page below asks for it
  // Four seconds of 8 kHz 8-bit mono silence.
  std::string wav = "RIFF";
  auto le = [&wav](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) wav.push_back(char((v >> (8 * i)) & 0xff));
  };
  const uint32_t samples = 32000;
  le(36 + samples, 4);
  wav += "WAVEfmt ";
  le(16, 4), le(1, 2), le(1, 2), le(8000, 4), le(8000, 4), le(1, 2), le(8, 2);
  wav += "data";
  le(samples, 4);
  wav.append(samples, char(0x80));
  write(dir / "tone.wav", wav);
  write(dir / "data.txt", "secret");
  write(dir / "index.html",
        R"(<title>loading</title><img id=i src="pic.png"><audio id=a src="tone.wav" preload=auto></audio>
<script>
var r = {};
function done() { if ('img' in r && 'fetch' in r && 'seek' in r) document.title = [r.img, r.fetch, r.seek].join(','); }
var i = document.getElementById('i');
i.onload = function () { r.img = i.naturalWidth; done(); };
i.onerror = function () { r.img = 'error'; done(); };
fetch('data.txt').then(function () { r.fetch = 'allowed'; done(); }, function () { r.fetch = 'refused'; done(); });
var a = document.getElementById('a');
a.onloadedmetadata = function () { a.currentTime = 2.5; };
a.onseeked = function () { r.seek = Math.round(a.currentTime * 10) / 10; done(); };
a.onerror = function () { r.seek = 'error'; done(); };
</script>)");
  auto target = preview_protocol::register_file(dir / "index.html", preview_protocol::preview_table());
  ASSERT_TRUE(target) << target.error();
  const std::string page = "http://quilm-preview.localhost/" + target->token + "/index.html";

  ASSERT_EQ(call("browser_create", create_args("pv", page)), Json(nullptr));
  EXPECT_TRUE(saw("browser-tab-title", title("pv", "2,refused,2.5"))) << seen("browser-tab-title");
  {
    std::lock_guard lk(mu);
    auto served_as = [&](const std::string& name, int status) {
      return std::any_of(answered.begin(), answered.end(),
                         [&](const auto& a) { return a.first.ends_with("/" + name) && a.second == status; });
    };
    EXPECT_TRUE(served_as("index.html", 200));
    EXPECT_TRUE(served_as("pic.png", 200));
    EXPECT_TRUE(served_as("tone.wav", 206));
    EXPECT_FALSE(served_as("data.txt", 200));  // the policy stopped it before it was asked
  }

  // A web page in a tab that points at the preview gets nothing from it.
  write(site / "probe.html", "<title>probing</title><img id=p src='" + page.substr(0, page.rfind('/')) +
                                 "/other.png'><script>var p = document.getElementById('p');"
                                 "p.onload = function () { document.title = 'reached'; };"
                                 "p.onerror = function () { document.title = 'refused'; };</script>");
  ASSERT_EQ(call("browser_create", create_args("web", origin + "/probe.html")), Json(nullptr));
  EXPECT_TRUE(saw("browser-tab-title", title("web", "refused")));
  std::lock_guard lk(mu);
  for (const auto& a : answered) EXPECT_FALSE(a.first.ends_with("/other.png")) << a.first;
}

TEST_F(BrowserTabs, ShutdownLeavesNoBrowserProcess) {
  ASSERT_EQ(call("browser_create", create_args("q", origin + "/index.html")), Json(nullptr));
  ASSERT_TRUE(saw("browser-tab-nav", nav("q", "/index.html")));
  const std::string profile = (base / "browser-profile").string();
  EXPECT_GT(processes_mentioning(profile), 0u);
  views->shutdown();
  EXPECT_TRUE(wait_until([&] { return processes_mentioning(profile) == 0; }));
  EXPECT_EQ(call("browser_current_url", {{"id", "q"}}), Json(nullptr));
}

// The browser in a network namespace of its own that holds only loopback, with the test's site
// served inside it on the same port, a name server on loopback that records every question, and the
// network calls of all its processes recorded.
class BrowserTabsAlone : public BrowserTabs {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || ::access("/usr/bin/strace", X_OK) != 0 || ::access("/usr/bin/unshare", X_OK) != 0)
      GTEST_SKIP() << "needs root, strace and unshare for a network namespace";
    // A container may refuse new namespaces even to root.
    if (std::system("unshare --net --mount -- sh -c 'ip link set lo up' >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "this machine refuses a network namespace";
    // The TempDir exists before SetUp, so the wrapper's paths are known now; the port only once the
    // site is served, so the wrapper reads it when the first tab starts the browser.
    const stdfs::path dir = stdfs::canonical(home.path());
    wrapper = dir / "netns-chromium";
    log = dir / "syscalls.log";
    port_file = dir / "port";
    questions = dir / "dns-questions";
    // Inside the namespace: the test's site on its port, and a name server that answers every
    // question with "no such name" and writes the name down. It says "ready" once both listen.
    write(dir / "site.py", R"py(import functools, http.server, socket, sys, threading
questions, site, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
names = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
names.bind(("127.0.0.1", 53))
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
web = http.server.ThreadingHTTPServer(("127.0.0.1", port), functools.partial(Quiet, directory=site))
def answer():
    out = open(questions, "a", buffering=1)
    while True:
        d, a = names.recvfrom(4096)
        i, parts = 12, []
        while i < len(d) and d[i]:
            parts.append(d[i + 1:i + 1 + d[i]].decode("ascii", "replace"))
            i += d[i] + 1
        out.write(".".join(parts) + "\n")
        names.sendto(d[:2] + bytes([0x81, 0x83]) + d[4:6] + bytes(6) + d[12:i + 5], a)
threading.Thread(target=answer, daemon=True).start()
print("ready", flush=True)
web.serve_forever()
)py");
    write(dir / "resolv.conf", "nameserver 127.0.0.1\n");
    write(wrapper, fmt::format(R"sh(#!/bin/sh
exec unshare --net --mount -- /bin/sh -c '
  ip link set lo up || exit 1
  mount --bind "{3}/resolv.conf" /etc/resolv.conf || exit 1
  mkfifo "{3}/ready" || exit 1
  python3 "{3}/site.py" "{4}" "{1}" "$(cat "{0}")" >"{3}/ready" 2>/dev/null &
  read ready <"{3}/ready"
  [ "$ready" = ready ] || exit 1
  exec strace --seccomp-bpf -f -qq -yy -e trace=connect,sendto,sendmsg,sendmmsg,close -e signal=none -o "{2}" /usr/bin/chromium "$@"' sh "$@"
)sh",
                               port_file.string(), (dir / "site").string(), log.string(), dir.string(),
                               questions.string()));
    ::chmod(wrapper.c_str(), 0755);
    program = wrapper.string();
    BrowserTabs::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    write(port_file, origin.substr(origin.rfind(':') + 1));
  }

  // The recorded calls that reach, or would reach, an address that is not loopback: a TCP connect,
  // a datagram sent to such an address, or one sent on a datagram socket connected to one. Connecting
  // a datagram socket sends nothing (the browser does that to learn whether IPv6 has a route), so
  // such a connect counts only once that socket carries a datagram before it is closed.
  std::vector<std::string> outside_attempts() const {
    std::vector<std::string> out;
    std::map<std::pair<std::string, std::string>, std::string> connected_outside;  // (pid, fd) → line
    auto outside_address = [](const std::string& line) -> std::optional<std::string> {
      for (const char* mark : {"inet_addr(\"", "inet_pton(AF_INET6, \""}) {
        auto at = line.find(mark);
        if (at == std::string::npos) continue;
        at += std::strlen(mark);
        std::string addr = line.substr(at, line.find('"', at) - at);
        if (!addr.starts_with("127.") && addr != "::1" && !addr.starts_with("::ffff:127.")) return addr;
      }
      return std::nullopt;
    };
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      // "1234  connect(22<UDPv6:[1458442]>, {...}, 28) = -1 ENETUNREACH ..."
      std::istringstream words(line);
      std::string pid, call;
      words >> pid >> call;
      const auto paren = call.find('(');
      if (paren == std::string::npos) continue;  // "<... connect resumed>"
      const std::string name = call.substr(0, paren);
      const std::string rest = line.substr(line.find('(') + 1);
      const std::string fd = rest.substr(0, rest.find_first_of("<,)"));
      const bool datagram = rest.find("<UDP") != std::string::npos && rest.find("<UDP") < rest.find(',');
      const auto addr = outside_address(line);
      if (name == "close") {
        connected_outside.erase({pid, fd});
      } else if (name == "connect" && addr) {
        if (datagram)
          connected_outside[{pid, fd}] = line;
        else
          out.push_back(line);
      } else if (name.starts_with("send")) {
        if (addr) {
          out.push_back(line);
        } else if (auto it = connected_outside.find({pid, fd}); it != connected_outside.end()) {
          out.push_back(it->second);
          out.push_back(line);
          connected_outside.erase(it);
        }
      }
    }
    return out;
  }

  stdfs::path wrapper, log, port_file, questions;
};

TEST_F(BrowserTabsAlone, TheBrowserMakesNoConnectionButThePagesAndLeavesNoTemporaryFolder) {
  const stdfs::path temp = base / "browser-profile-tmp";
  ASSERT_EQ(call("browser_create", create_args("t", origin + "/index.html")), Json(nullptr));
  ASSERT_TRUE(saw("browser-tab-title", title("t", "Start"))) << seen("browser-tab-title");
  ASSERT_EQ(call("browser_navigate", nav("t", "/a.html")), Json(nullptr));
  ASSERT_TRUE(saw("browser-tab-title", title("t", "A"))) << seen("browser-tab-title");
  // The browser's own temporary files live beside its profile while it runs.
  bool own_temp = false;
  for (const auto& e : stdfs::directory_iterator(temp))
    own_temp = own_temp || e.path().filename().string().starts_with("org.chromium.Chromium.");
  EXPECT_TRUE(own_temp) << "the browser did not use its own temporary folder";
  views->shutdown();

  std::ifstream in(log);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The pages' own connections are there: the recording saw the loopback site.
  EXPECT_NE(all.find("inet_addr(\"127.0.0.1\")"), std::string::npos) << all.substr(0, 2000);
  EXPECT_EQ(outside_attempts(), std::vector<std::string>{});
  // The pages are addressed by number, so the browser has no name to look up.
  std::ifstream asked(questions);
  std::string names((std::istreambuf_iterator<char>(asked)), std::istreambuf_iterator<char>());
  EXPECT_EQ(names, "");
  EXPECT_TRUE(!stdfs::exists(temp) || stdfs::is_empty(temp)) << "left in " << temp;
}

}  // namespace
}  // namespace quilm::app::dispatch
