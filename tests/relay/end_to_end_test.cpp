// A phone's browser through the whole relay: headless Chromium visits the relay worker (workerd),
// which hands the request to the relay client of the real quilm-next over its agent connection (TLS,
// trusted through SSL_CERT_FILE naming the test CA), which replays it against the real web access
// server. The desktop side is driven the way the desktop's front end drives it: over the IPC socket
// with quilm-ipc.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "core/env.h"
#include "core/json.h"
#include "platform/process.h"
#include "support/browser_page.h"
#include "support/phone_http.h"
#include "support/programs.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/wait.h"
#include "support/workerd.h"

namespace quilm::relay::testing {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using quilm::testing::wait_until;

// Made only of letters and hyphens, which percent-encoding leaves alone. One plain search
// therefore finds the key both as given and inside a URL.
constexpr const char* kRelayKey = "relay-test-key";
constexpr const char* kPairingTitle = "Velamor 需要配对密钥";
constexpr const char* kWaitingTitle = "Velamor 等待授权";

// The real program with a home of its own and the test CA as its trusted roots.
class QuilmNext {
 public:
  // Starts the program and returns once its IPC socket exists. A failure does not throw but is
  // left in error(), so the caller has to check that before the first call.
  QuilmNext(const stdfs::path& home, const std::string& ca_file) : home_(home) {
    // The program gets the whole environment of the test with two entries replaced. The map is
    // kept, because quilm-ipc is later run with the same one.
    env_ = env::snapshot();
    env_["HOME"] = home.string();
    env_["SSL_CERT_FILE"] = ca_file;
    platform::SpawnOptions o;
    o.argv = {quilm::testing::built_program("src/quilm-next")};
    o.env = env_;
    o.err = platform::Stdio::file(home / "quilm-next.log");
    auto child = platform::spawn(o);
    if (!child) {
      // Returning here leaves child_ invalid, which the destructor takes as nothing to stop.
      error_ = child.error().text();
      return;
    }
    child_ = std::move(*child);
    // The group is kept beside the child so that the destructor can end the program together with
    // the processes in its group.
    group_ = child_.group();
    // The socket file is the sign that the program is ready. If it does not appear, the child is
    // still held, and the destructor stops it.
    if (!wait_until([&] { return stdfs::exists(socket()); })) error_ = "no IPC socket: " + log();
  }
  // Asks the program to exit, waits up to 60 seconds and kills the group if it has not ended by
  // then. The result of the request is ignored, since a program that no longer answers is covered
  // by the kill.
  ~QuilmNext() {
    if (!child_.valid()) return;
    (void)ipc("norv_force_exit");
    if (auto ended = child_.wait_for(60s); !ended || !*ended) group_.kill();
    (void)child_.wait();
  }

  const std::string& error() const { return error_; }
  stdfs::path socket() const { return home_ / ".quilm-next" / "ipc.sock"; }
  // Reads the file anew on each call, so it shows what the program has written up to that moment.
  std::string log() const {
    std::ifstream in(home_ / "quilm-next.log");
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // One call through quilm-ipc: the payload, or the error it printed.
  Result<Json> ipc(const std::string& cmd, const Json& args = Json::object()) {
    platform::SpawnOptions c;
    // Each call is a process of its own. The arguments go as one JSON text in last place, and "{}"
    // is passed when the caller gives none.
    c.argv = {quilm::testing::built_program("src/quilm-ipc"),
              "--socket",
              socket().string(),
              "--timeout",
              "60000",
              cmd,
              json::dump(args)};
    c.env = env_;
    auto r = platform::run_captured(std::move(c));
    // Three failures are told apart: quilm-ipc could not be run, it ended with a non-zero code and
    // its error output is passed on, or it succeeded but printed something other than JSON.
    if (!r) return fail(r.error());
    if (r->status.code != 0) return fail(cmd + ": " + r->err.data);
    auto parsed = json::parse(r->out.data);
    if (!parsed) return fail(cmd + " printed no JSON: " + r->out.data);
    return *parsed;
  }

 private:
  stdfs::path home_;
  std::map<std::string, std::string> env_;
  std::string error_;
  platform::Child child_;
  platform::ProcessGroup group_;
};

// The page's socket says a settings announcement in the title.
constexpr const char* kSettingsWatch =
    "function (name) { if (name === 'settings://changed') document.title = 'event settings://changed'; }";

// The phone: one page of headless Chromium whose title the test reads.
class Phone : public quilm::testing::BrowserPage {
 public:
  using BrowserPage::BrowserPage;
  // Dumping the key as JSON yields a quoted and escaped string that is also a JavaScript literal.
  // Submitting the form loads a new page, so the caller has to wait for its title before reading
  // anything else.
  void submit_key(const std::string& key) {
    EXPECT_TRUE(run("document.querySelector('input[name=key]').value=" + json::dump(Json(key)) +
                    ";document.querySelector('form').submit();"));
  }
};

// The status of the page's own navigation, as the browser received it.
constexpr const char* kNavigationStatus = "performance.getEntriesByType('navigation')[0].responseStatus";

// The blocks are steps of one story and depend on their order: pairing is needed for the socket,
// the socket for the commands and events, and the server is stopped last because nothing reaches
// the phone after that.
TEST(RelayEndToEnd, APhonePairsAndRunsCommandsThroughTheWorkerAndTheRelayClient) {
  quilm::testing::TestCa ca;
  ASSERT_TRUE(ca.ok()) << "openssl could not make the test CA";
  quilm::testing::Workerd worker(quilm::testing::WorkerdOptions{.tls = ca.files("server")});
  ASSERT_TRUE(worker.ok()) << worker.error();
  quilm::testing::TempDir home;
  // Pairing is on: the desktop hands out pairing keys.
  stdfs::create_directories(home.path() / ".quilm-next");
  // The temporary stream is closed at the end of this statement, so the settings are complete on
  // disk before the program starts and reads them.
  std::ofstream(home.path() / ".quilm-next" / "settings.json") << R"({"webAuthEnabled": true})";
  // Declared after the home directory and the worker, so it is destroyed before them: the program
  // has stopped when its directory is removed.
  QuilmNext app(home.path(), ca.ca());
  ASSERT_EQ(app.error(), "");

  // The agent connection goes to the worker's https socket: only the test CA vouches for it.
  auto started = app.ipc("web_relay_start", Json{{"url", worker.https_base()}, {"key", kRelayKey}});
  ASSERT_TRUE(started) << started.error() << app.log();
  // A successful start call is not taken as proof of a connection. The status is polled instead,
  // and a failed or odd reply counts as not connected yet.
  auto connected = [&] {
    auto s = app.ipc("web_relay_status");
    return s && s->is_object() && s->value("connected", false);
  };
  ASSERT_TRUE(wait_until(connected)) << app.log() << worker.log();
  auto access = app.ipc("web_access_status");
  ASSERT_TRUE(access && access->is_object()) << (access ? json::dump(*access) : access.error());
  // The port and token lead straight to the web access server, past the relay. They are used later
  // to fetch the answer that the phone should get.
  const int server_port = access->value("port", 0);
  const std::string token = access->value("token", "");

  // The phone uses the worker's http address, while the agent connection above uses the https one.
  const std::string phone_url = worker.http_base() + "/";
  {
    SCOPED_TRACE("a visit without a device gets the pairing page and a device cookie");
    // This request is separate from the browser's, so the cookie it is given does not become the
    // browser's device.
    const auto first = quilm::testing::phone_get(worker.http_port(), "/");
    EXPECT_EQ(first.status, 403);
    EXPECT_TRUE(first.set_cookie.starts_with("quilm_device=")) << first.set_cookie;
    EXPECT_NE(first.body.find(kPairingTitle), std::string::npos);
  }

  Phone phone(home.path() / "browser-profile");
  ASSERT_TRUE(phone.open(phone_url));
  ASSERT_EQ(phone.title_is(kPairingTitle), kPairingTitle);
  EXPECT_EQ(phone.value_of(kNavigationStatus), "403");

  auto key = app.ipc("rotate_web_pair_key");
  ASSERT_TRUE(key && key->is_string() && !key->get<std::string>().empty())
      << (key ? json::dump(*key) : key.error());
  {
    SCOPED_TRACE("a wrong key is refused");
    // Picks a second fixed key in case the real one happens to equal the first, so the key sent is
    // wrong in either case.
    const std::string wrong = key->get<std::string>() == "BCDFGHJK" ? "CDFGHJKL" : "BCDFGHJK";
    phone.submit_key(wrong);
    EXPECT_EQ(phone.title_when([](const std::string& t) { return t.starts_with("v") == false; }),
              kPairingTitle);
    EXPECT_EQ(phone.value_of("document.body.innerText.indexOf('密钥不正确') >= 0"), "true");
    auto devices = app.ipc("web_devices");
    ASSERT_TRUE(devices) << devices.error();
    // The list is still empty after two visits and a refused key: only a correct key puts a device
    // on it.
    EXPECT_EQ(*devices, Json::array());
  }
  phone.submit_key(key->get<std::string>());
  ASSERT_EQ(phone.title_is(kWaitingTitle), kWaitingTitle)
      << "key " << key->get<std::string>() << "; the page says: " << phone.value_of("document.body.innerText")
      << "\n"
      << app.log();

  auto devices = app.ipc("web_devices");
  // The size is checked before element 0 is read below, and a single entry shows that the plain
  // visit at the start was not counted.
  ASSERT_TRUE(devices && devices->is_array() && devices->size() == 1)
      << (devices ? json::dump(*devices) : devices.error());
  const std::string device_id = (*devices)[0].value("id", "");
  auto approved = app.ipc("web_device_approve", Json{{"id", device_id}});
  ASSERT_TRUE(approved) << approved.error();
  {
    SCOPED_TRACE("once approved, the waiting page's reload gets the front end the server serves");
    // The direct answer is the measure for the relayed one, whatever status the server gives to
    // its front end. Excluding 403 makes sure that the token got past the gate, or the comparison
    // would accept the pairing page.
    const auto direct = quilm::testing::phone_get(server_port, "/?token=" + token);
    ASSERT_NE(direct.status, 0);
    ASSERT_NE(direct.status, 403);
    // The waiting page reloads itself; the page past the gate has the status of the direct answer.
    const std::string want = "true " + std::to_string(direct.status);
    // Kept outside the lambda so that a timeout reports the last state seen.
    std::string seen;
    EXPECT_TRUE(wait_until([&] {
      // Both facts come from one evaluation and so describe the same page, even while it reloads.
      // With a direct status of 200 the expected text is "true 200": the waiting text is gone and
      // the navigation got that status.
      seen = phone.value_of(
          "(document.body.innerText.indexOf('密钥已提交') < 0) + ' ' + " + std::string(kNavigationStatus),
          5s);
      return seen == want;
    })) << seen;
    // Fetched by the page with the browser's own cookie, so an equal body shows that the approved
    // device gets through the relay what the server serves directly.
    EXPECT_EQ(phone.awaited("fetch('/').then(function (r) { return r.text(); })"), direct.body);
  }

  // The watch has to be in place before the settings are changed below, since the test learns of
  // the event only from the page's title.
  ASSERT_TRUE(phone.drive(kSettingsWatch));
  {
    SCOPED_TRACE("the page's socket runs commands; the relay's key is masked for it");
    const std::string status = phone.call("web_relay_status", Json::object());
    EXPECT_TRUE(status.starts_with("ok:{")) << status;
    EXPECT_NE(status.find("\"connected\":true"), std::string::npos) << status;
    // The address must still be there while the key is not, which proves that the key was masked
    // and not that the whole address was left out.
    EXPECT_NE(status.find("/agent?key="), std::string::npos) << status;
    EXPECT_EQ(status.find(kRelayKey), std::string::npos) << status;
  }
  {
    SCOPED_TRACE("a desktop change of the settings reaches the page's socket");
    // The change is made over the desktop's IPC socket, so the page can learn of it only by being
    // told.
    auto set = app.ipc("web_relay_unattended_set", Json{{"enabled", true}});
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(phone.title_is("event settings://changed"), "event settings://changed");
  }
  {
    SCOPED_TRACE("revoking the device ends its session; the next visit is the pairing page again");
    auto revoked = app.ipc("web_device_revoke", Json{{"id", device_id}});
    ASSERT_TRUE(revoked) << revoked.error();
    // Waited for before the reload, so the closing is the effect of the revocation and not of
    // leaving the page.
    EXPECT_EQ(phone.title_is("socket closed"), "socket closed");
    ASSERT_TRUE(phone.run("location.reload()"));
    EXPECT_EQ(phone.title_is(kPairingTitle), kPairingTitle);
    EXPECT_EQ(phone.value_of(kNavigationStatus), "403");
  }
  {
    SCOPED_TRACE("with the server stopped, phone requests end in 502 and the relay stays connected");
    auto stopped = app.ipc("web_access_stop");
    ASSERT_TRUE(stopped) << stopped.error();
    // The same kind of visit got the pairing page with 403 at the start. Now it gets 502, so the
    // pairing gate is answered by the web access server and not by the worker.
    EXPECT_EQ(quilm::testing::phone_get(worker.http_port(), "/").status, 502);
    EXPECT_EQ(phone.awaited("fetch('/').then(function (r) { return r.status; })"), "502");
    auto s = app.ipc("web_relay_status");
    ASSERT_TRUE(s && s->is_object()) << (s ? json::dump(*s) : s.error());
    // Losing the local server must not end the agent connection; only the stop call below does
    // that.
    EXPECT_EQ(s->value("connected", false), true) << json::dump(*s);
  }
  auto relay_stopped = app.ipc("web_relay_stop");
  EXPECT_TRUE(relay_stopped) << relay_stopped.error();
  // Read at the end so that it covers the start, the commands and the stop of the relay, each of
  // which had a chance to write the key.
  const std::string log = app.log();
  EXPECT_EQ(log.find(kRelayKey), std::string::npos) << log;
}

}  // namespace
}  // namespace quilm::relay::testing
