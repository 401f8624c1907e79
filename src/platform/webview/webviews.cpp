/*
 * Runs one headless browser and drives its pages over a DevTools pipe, each page known by a label.
 * A public method looks up the page's ids and uses call, which writes a numbered JSON message and
 * sleeps until the reader thread files the answer under that number. The reader thread also turns
 * browser events into callbacks, scheme requests and posted commands; it must not use call, since
 * it alone delivers answers. browser_mu covers starting and ending, mu the shared maps and
 * write_mu the pipe; where both are needed, browser_mu is taken before mu. The first create starts
 * the browser, and a create after its end starts another.
 */
#include "platform/webview/webviews.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "core/env.h"
#include "core/fs.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/log.h"
#include "platform/process.h"

namespace quilm::webview {

namespace {

using namespace std::chrono_literals;
// How long call waits for one answer before it reports a failure.
constexpr auto kAnswerTimeout = 15s;
// How long a closed page may take to go before the close is sent again.
constexpr auto kCloseWait = 2s;
// Limit on the bytes kept for a message whose end has not arrived; beyond it read_loop gives up on
// the browser.
constexpr std::size_t kMaxMessage = 64 * 1024 * 1024;

// The browser expects its pipe on descriptors 3 (commands in) and 4 (answers out); the spawner
// hands the child only its standard streams, so a fixed shell line moves them there. The browser's
// arguments follow as positional parameters and are never part of the script.
// The browser reports a title change only with the next navigation, so each top-level document
// reports its own through a binding (a function of the page that sends a DevTools event).
constexpr const char* kTitleBinding = "__quilmTitleChanged";
// Runs before the document is parsed, so it watches the whole tree and checks again at
// DOMContentLoaded. `last` starts empty, so a document without a title sends nothing.
constexpr const char* kTitleScript = R"JS((function () {
  var send = window.__quilmTitleChanged;
  if (typeof send !== 'function') return;
  var last = '';
  function check() {
    var t = document.title;
    if (t !== last) { last = t; send(t); }
  }
  new MutationObserver(check).observe(document, {subtree: true, childList: true, characterData: true});
  document.addEventListener('DOMContentLoaded', check);
})();)JS";

// The order matters: 3 and 4 must copy the pipes before 0 and 1 are pointed at /dev/null. The
// final exec replaces the shell, so the child's pid is the browser's own.
constexpr const char* kPipeScript = "exec 3<&0 4>&1 </dev/null >/dev/null; exec \"$@\"";

// A name with a slash is checked as it stands; other names are looked up along PATH. Empty PATH
// entries are skipped, so "/a::/b" tries /a and then /b, and not the current directory.
std::optional<std::string> find_program(const std::string& name) {
  if (name.find('/') != std::string::npos)
    return ::access(name.c_str(), X_OK) == 0 ? std::optional(name) : std::nullopt;
  const std::string path = env::get("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  for (std::string_view rest = path; !rest.empty();) {
    const auto colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Rounds to a whole size from 1 to 100000: 799.6 gives 800 and 0 gives 1. The range is checked
// before the conversion, which has no defined result for values an int cannot hold.
int logical_size(double v) {
  if (!(v > 1)) return 1;  // also NaN
  if (v > 100000) return 100000;
  return static_cast<int>(std::lround(v));
}

}  // namespace

// What is known of one page. create adds the entry; close, the page's own end or the browser's end
// removes it.
struct View {
  std::string label;
  ViewInfo info;
  std::string target_id;
  std::string session_id;
  // Empty until the first Page.frameNavigated of the top document.
  std::string main_frame;
  // Its scheme decides which of our schemes the page's subrequests may reach.
  std::string url;  // of the top document
  std::string title;
  // Both callbacks run on the reader thread with mu released. They must not wait for a browser
  // command: its answer could not be read until they return, so the wait would run into the
  // timeout.
  std::function<void(const std::string&)> on_navigation;
  std::function<void(const std::string&)> on_title;
};

// Held by shared pointer because the reader thread and queued event actions keep it alive, while
// pending scheme answers refer to it weakly.
struct WebViews::Impl : std::enable_shared_from_this<WebViews::Impl> {
  Options options;

  // The browser, when one runs.
  std::mutex browser_mu;  // held while starting or ending it
  std::shared_ptr<platform::Child> child;
  std::shared_ptr<platform::ProcessGroup> group;
  UniqueFd to_browser;
  std::thread reader;

  // A message may take several writes; this lock keeps two threads' messages from mixing on the
  // pipe.
  std::mutex write_mu;

  mutable std::mutex mu;  // guards everything below
  // Signalled for answers, for closed targets and for the browser's end, so a waiter must test its
  // own condition after waking.
  std::condition_variable answered;
  bool alive = false;
  long next_id = 1;
  // Answers by command id, held until the waiting call takes them.
  std::map<long, Json> answers;
  std::map<std::string, View> views;  // by label
  std::set<std::string> watched_parents;
  // Targets a close waits for, and those of them the browser reported gone.
  std::set<std::string> closing, closed;

  // The caller must hold mu, and the pointer is good only while it does. Null when no page has
  // this session.
  View* by_session(const std::string& s) {
    for (auto& [l, v] : views)
      if (v.session_id == s) return &v;
    return nullptr;
  }
  // Same rule as by_session: mu must be held while the pointer is in use.
  View* by_target(const std::string& t) {
    for (auto& [l, v] : views)
      if (v.target_id == t) return &v;
    return nullptr;
  }

  // Sends one command; the answer is kept under its id.
  Result<long> send(const std::string& method, Json params, const std::string& session = {}) {
    long id;
    {
      // mu is released before the write. If the pipe is full the write blocks, and the reader
      // thread needs mu to go on emptying the other direction.
      std::lock_guard lk(mu);
      if (!alive) return fail("the browser is not running");
      id = next_id++;
    }
    Json msg = Json::object();
    msg["id"] = id;
    msg["method"] = method;
    msg["params"] = std::move(params);
    if (!session.empty()) msg["sessionId"] = session;
    std::string text = json::dump(msg);
    // A null byte ends each message on the DevTools pipe.
    text.push_back('\0');
    std::lock_guard lk(write_mu);
    std::string_view rest(text);
    while (!rest.empty()) {
      ssize_t n = ::write(to_browser.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(fmt::format("writing to the browser: {}", std::strerror(errno)));
      // A write may take only part of the text; the loop goes on with what is left.
      rest.remove_prefix(std::size_t(n));
    }
    return id;
  }

  // A command and its result; the browser's error message is the failure.
  Result<Json> call(const std::string& method, Json params, const std::string& session = {}) {
    const long id = QTRY(send(method, std::move(params), session));
    std::unique_lock lk(mu);
    // Testing alive as well ends the wait as soon as the browser is gone, without sitting out the
    // full timeout.
    if (!answered.wait_for(lk, kAnswerTimeout, [&] { return answers.contains(id) || !alive; }))
      return fail(fmt::format("the browser did not answer {}", method));
    auto it = answers.find(id);
    // The wait ended without an answer, so alive must have dropped. An answer filed before the end
    // is still returned.
    if (it == answers.end()) return fail("the browser ended");
    Json answer = std::move(it->second);
    answers.erase(it);
    lk.unlock();
    if (const auto e = answer.find("error"); e != answer.end()) {
      if (e->is_object() && e->contains("message") && (*e)["message"].is_string())
        return fail((*e)["message"].get<std::string>());
      return fail(e->dump());
    }
    auto r = answer.find("result");
    return r == answer.end() ? Json::object() : *r;
  }

  // A command whose answer nobody waits for (from the reader thread, which must not wait).
  void post(const std::string& method, Json params, const std::string& session = {}) {
    auto id = send(method, std::move(params), session);
    if (!id) return;
    std::lock_guard lk(mu);
    forgotten.insert(*id);
  }
  // Ids of posted commands; read_loop throws their answers away where it would otherwise store
  // them for a caller.
  std::set<long> forgotten;

  void on_event(const std::string& method, const Json& params, const std::string& session) {
    // Built while mu is held and run after it is released: post takes mu itself, and so may a
    // callback that asks for a view, which would deadlock here.
    std::function<void()> emit;
    {
      std::lock_guard lk(mu);
      if (method == "Page.frameNavigated") {
        View* v = by_session(session);
        const Json& frame = params.value("frame", Json::object());
        // A frame with a parent is embedded in the page; its navigation is not the page's.
        if (v && !frame.contains("parentId")) {
          v->main_frame = frame.value("id", std::string());
          const std::string url =
              frame.value("url", std::string()) + frame.value("urlFragment", std::string());
          v->url = url;
          if (v->on_navigation) emit = [f = v->on_navigation, url] { f(url); };
        }
      } else if (method == "Page.navigatedWithinDocument") {
        View* v = by_session(session);
        // Embedded frames send this event too, so the frame must be the page's own.
        if (v && params.value("frameId", std::string()) == v->main_frame) {
          const std::string url = params.value("url", std::string());
          if (v->on_navigation) emit = [f = v->on_navigation, url] { f(url); };
        }
      } else if (method == "Runtime.bindingCalled") {
        View* v = by_session(session);
        if (v && params.value("name", std::string()) == kTitleBinding) {
          const std::string title = params.value("payload", std::string());
          // The script starts anew in each document, while this title lasts across them, so a new
          // document with an unchanged title is not reported again.
          if (title != v->title) {
            v->title = title;
            if (v->on_title) emit = [f = v->on_title, title] { f(title); };
          }
        }
      } else if (method == "Page.windowOpen") {
        // A window the page asked for: its address goes to the tab that asked.
        if (by_session(session)) {
          Json p = Json::object();
          p["url"] = params.value("url", std::string());
          emit = [self = shared_from_this(), p, session] { self->post("Page.navigate", p, session); };
        }
      } else if (method == "Target.targetCreated") {
        const Json& t = params.value("targetInfo", Json::object());
        const std::string opener = t.value("openerId", std::string());
        // A window opened by one of our pages is closed again; its address has its own way to the
        // opener through Page.windowOpen.
        if (!opener.empty() && by_target(opener)) {
          Json p = Json::object();
          p["targetId"] = t.value("targetId", std::string());
          emit = [self = shared_from_this(), p] { self->post("Target.closeTarget", p); };
        }
      } else if (method == "Fetch.requestPaused") {
        if (View* v = by_session(session)) {
          const std::string frame = params.value("frameId", std::string());
          // Embedded frames load documents too, so the frame id has to match. The target id is
          // accepted as well because main_frame is still empty while the first document is being
          // requested.
          const bool top_document = params.value("resourceType", std::string()) == "Document" &&
                                    (frame == v->target_id || frame == v->main_frame);
          // The view's data is copied, since the View may be gone once mu is released.
          emit = [self = shared_from_this(), params, session, parent = v->info.parent, top_document,
                  page_scheme = host::scheme_of(v->url)] {
            self->serve_paused(params, session, parent, top_document, page_scheme);
          };
        }
      } else if (method == "Target.targetDestroyed") {
        const std::string gone = params.value("targetId", std::string());
        // Only targets that a close is waiting for are noted, so the set does not grow with pages
        // that end by themselves.
        if (closing.contains(gone)) {
          closed.insert(gone);
          answered.notify_all();
        }
        View* v = by_target(gone);
        // The page went without close being called, so its label is freed here.
        if (v) views.erase(v->label);
      }
    }
    if (emit) emit();
  }

  // A request of a page to "http://<name>.localhost/…": the scheme's answer when it is one of ours
  // and the page may reach it, refused when it may not, else on to the network.
  void serve_paused(const Json& params, const std::string& session, const std::string& parent,
                    bool top_document, const std::string& page_scheme) {
    const std::string request_id = params.value("requestId", std::string());
    const Json request = params.value("request", Json::object());
    host::SchemeRequest req;
    req.method = request.value("method", std::string("GET"));
    req.uri = request.value("url", std::string());
    const std::string scheme = host::scheme_of(req.uri);
    Json p = Json::object();
    p["requestId"] = request_id;
    // A paused request hangs until it is continued, failed or fulfilled, so each way out of this
    // method has to lead to one of these.
    if (scheme.empty() || !options.has_scheme(scheme)) {
      post("Fetch.continueRequest", std::move(p), session);
      return;
    }
    // The top document may be loaded from any scheme of ours, other requests only from the page's
    // own. A page of scheme "a" can load an image from "a", but one from a known scheme "b" gets
    // AccessDenied.
    if (!top_document && page_scheme != scheme) {
      p["errorReason"] = "AccessDenied";
      post("Fetch.failRequest", std::move(p), session);
      return;
    }
    const Json headers = request.value("headers", Json::object());
    for (const auto& [name, value] : headers.items())
      if (value.is_string()) req.headers.emplace_back(name, value.get<std::string>());
    req.body = request.value("postData", std::string());
    // The handler is told the parent's label, not the label of the web view itself.
    req.window_label = parent;
    // A slow answer must not keep the object alive; one that comes after it is gone is dropped.
    std::weak_ptr<Impl> weak = shared_from_this();
    auto respond = [weak, request_id, session](host::SchemeResponse r) {
      auto self = weak.lock();
      if (!self) return;
      std::string body = host::take_body_base64(r);  // first: a failed read changes the answer
      Json headers = Json::array();
      for (const auto& [name, value] : r.headers) headers.push_back(Json{{"name", name}, {"value", value}});
      Json a = Json::object();
      a["requestId"] = request_id;
      a["responseCode"] = r.status;
      a["responseHeaders"] = std::move(headers);
      a["body"] = std::move(body);
      self->post("Fetch.fulfillRequest", std::move(a), session);
    };
    options.serve_scheme(std::move(req), std::move(respond));
  }

  // Body of the reader thread, which owns the answer end of the pipe. It runs until the pipe ends,
  // a read fails or the unfinished message grows past the limit.
  void read_loop(UniqueFd from_browser) {
    std::string buf;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(from_browser.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, std::size_t(n));
      std::size_t start = 0;
      // Messages and reads do not line up. A chunk holding one whole message and half of the next
      // handles the first and leaves the half in buf for the next read.
      for (std::size_t nul; (nul = buf.find('\0', start)) != std::string::npos; start = nul + 1) {
        auto msg = json::parse(std::string_view(buf).substr(start, nul - start));
        if (!msg || !msg->is_object()) continue;
        if (auto id = msg->find("id"); id != msg->end() && id->is_number_integer()) {
          std::lock_guard lk(mu);
          const long key = id->get<long>();
          if (forgotten.erase(key) == 0) answers[key] = std::move(*msg);
          // Several callers may be waiting, each for a different id, so all of them are woken to
          // look.
          answered.notify_all();
        } else if (auto m = msg->find("method"); m != msg->end() && m->is_string()) {
          const auto sid = msg->find("sessionId");
          const std::string session =
              sid != msg->end() && sid->is_string() ? sid->get<std::string>() : std::string();
          // The callbacks started by on_event run inside this try too, so a standard exception
          // from one ends that event and not the thread.
          try {
            const Json params = msg->value("params", Json::object());
            if (params.is_object()) on_event(m->get<std::string>(), params, session);
          } catch (const std::exception&) {
            // An event of a shape we do not know: nothing of ours depends on it.
          }
        }
      }
      buf.erase(0, start);
      if (buf.size() > kMaxMessage) break;  // not the browser speaking any more
    }
    // Whatever ended the loop, callers still waiting must wake and fail, and no label may go on
    // naming a page that is gone.
    std::lock_guard lk(mu);
    alive = false;
    views.clear();
    answered.notify_all();
  }

  // += extends the last name without a separator: /x/profile becomes /x/profile-tmp, a sibling of
  // the profile.
  std::filesystem::path temp_dir() const {
    auto p = options.profile_dir;
    p += "-tmp";
    return p;
  }

  Result<void> ensure_browser() {
    // Held for the whole start, so of two threads creating views at once the second waits and then
    // finds the browser running.
    std::lock_guard blk(browser_mu);
    {
      std::lock_guard lk(mu);
      if (alive) return {};
    }
    // Clears what a browser that ended by itself left behind. Its thread must be joined before
    // `reader` is assigned below, as assigning to a joinable std::thread terminates the program.
    end_browser_locked();
    const auto program = find_program(options.program);
    if (!program) return fail("chromium not found");
    std::error_code ec;
    quilm::fs::create_dirs(options.profile_dir, ec);
    // The browser's temporary files (its singleton socket folder among them) go to a folder of its
    // own beside the profile, emptied when it ends, instead of a world-readable /tmp where each start
    // left one behind.
    const std::filesystem::path temp = temp_dir();
    (void)quilm::fs::remove_tree(temp);
    quilm::fs::create_dirs(temp, ec);
    platform::SpawnOptions o;
    auto env = quilm::env::snapshot();
    env["TMPDIR"] = temp.string();
    o.env = std::move(env);
    // The word after the script becomes the shell's $0, so "$@" begins with the program's path.
    o.argv = {"/bin/sh", "-c", kPipeScript, "sh", *program, "--headless=new", "--remote-debugging-pipe",
              "--user-data-dir=" + options.profile_dir.string(), "--no-first-run",
              "--no-default-browser-check",
              // Only the tabs' pages reach the network: none of the browser's own services (updates,
              // metrics, safe-browsing lists, translation, crash reports, suggestions) runs.
              "--disable-background-networking", "--disable-component-update", "--disable-default-apps",
              "--disable-domain-reliability", "--disable-breakpad", "--disable-crash-reporter",
              "--disable-client-side-phishing-detection", "--disable-field-trial-config",
              "--disable-features=Translate,OptimizationHints,OptimizationGuideModelDownloading,MediaRouter,"
              "DialMediaRouteProvider,AutofillServerCommunication,CertificateTransparencyComponentUpdater,"
              "InterestFeedContentSuggestions,PrivacySandboxSettings4,NetworkTimeServiceQuerying",
              // The component updater still asks its server for updates at start although it is told
              // not to update; its host (and the network-time one) resolve to nothing, so no query
              // leaves the machine.
              "--host-resolver-rules=MAP update.googleapis.com ~NOTFOUND, MAP clients2.google.com ~NOTFOUND",
              "--safebrowsing-disable-auto-update", "--metrics-recording-only", "--no-pings",
              "--no-service-autorun", "--password-store=basic", "--disable-sync", "--mute-audio"};
    o.argv.insert(o.argv.end(), options.extra_args.begin(), options.extra_args.end());
    o.argv.push_back("about:blank");
    o.in = platform::Stdio::pipe();
    o.out = platform::Stdio::pipe();
    o.err = platform::Stdio::null();
    auto c = platform::spawn(o);
    if (!c) return fail(c.error().text());
    to_browser = c->take_stdin();
    UniqueFd from_browser = c->take_stdout();
    group = std::make_shared<platform::ProcessGroup>(c->group());
    child = std::make_shared<platform::Child>(std::move(*c));
    {
      std::lock_guard lk(mu);
      // Set before the reader starts. Set afterwards, it could overwrite the false of a reader
      // whose browser had already ended, and later calls would write to a dead pipe.
      alive = true;
    }
    reader = std::thread([self = shared_from_this(), fd = std::move(from_browser)]() mutable {
      self->read_loop(std::move(fd));
    });
    Json discover = Json::object();
    discover["discover"] = true;
    // Turns on the targetCreated and targetDestroyed events; without them close could never learn
    // that a page has gone. This is also the first proof that the browser answers.
    if (auto r = call("Target.setDiscoverTargets", discover); !r) {
      end_browser_locked();
      return fail(r.error());
    }
    return {};
  }

  // The caller holds browser_mu but not mu, which the reader needs on its way out. The kill comes
  // first because it is what ends the reader's blocking read; joining before it would hang. Does
  // no harm when no browser runs.
  void end_browser_locked() {
    if (group) group->kill();
    group.reset();
    if (child) (void)child->kill();
    to_browser.reset();
    if (reader.joinable()) {
      // A callback that shuts the browser down runs on the reader thread, and a thread cannot join
      // itself.
      if (reader.get_id() == std::this_thread::get_id())
        reader.detach();
      else
        reader.join();
    }
    if (child) (void)child->wait();
    // Done after the wait, when the browser no longer writes there, and only if there was a child.
    if (child) (void)quilm::fs::remove_tree(temp_dir());
    child.reset();
    std::lock_guard lk(mu);
    alive = false;
    views.clear();
    answers.clear();
    forgotten.clear();
  }

  // Returns copies, so the caller can go on without mu, which call needs for itself. The page may
  // vanish in between; the command then comes back as an error.
  std::optional<std::pair<std::string, std::string>> ids_of(const std::string& label) {
    std::lock_guard lk(mu);
    auto it = views.find(label);
    if (it == views.end()) return std::nullopt;
    return std::pair{it->second.target_id, it->second.session_id};
  }

  // Sends just the size, as whole pixels at scale 1; the rectangle as given is kept in the View by
  // the callers.
  Result<void> apply_bounds(const std::string& session, const Rect& r) {
    Json p = Json::object();
    p["width"] = logical_size(r.width);
    p["height"] = logical_size(r.height);
    p["deviceScaleFactor"] = 1;
    p["mobile"] = false;
    QTRY_VOID(call("Emulation.setDeviceMetricsOverride", p, session));
    return {};
  }
};

WebViews::WebViews(Options options) : impl_(std::make_shared<Impl>()) { impl_->options = std::move(options); }

WebViews::~WebViews() { shutdown(); }

// May be called more than once. It does not bar a later create, which starts a new browser.
void WebViews::shutdown() {
  std::lock_guard blk(impl_->browser_mu);
  impl_->end_browser_locked();
}

// Waits while a browser is being started or ended. The child is kept when the browser ends by
// itself, so its pid is still returned until the next start or shutdown.
pid_t WebViews::browser_pid() const {
  std::lock_guard blk(impl_->browser_mu);
  return impl_->child ? impl_->child->pid() : -1;
}

bool WebViews::exists(const std::string& label) const {
  std::lock_guard lk(impl_->mu);
  return impl_->views.contains(label);
}

std::optional<ViewInfo> WebViews::info(const std::string& label) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->views.find(label);
  if (it == impl_->views.end()) return std::nullopt;
  return it->second.info;
}

// Opens a blank page first and loads the real address last, so that interception, binding, script
// and size are in place for the first real document. A failure on the way closes the page again.
Result<void> WebViews::create(CreateSpec spec) {
  Impl& d = *impl_;
  QTRY_VOID(d.ensure_browser());
  Json p = Json::object();
  p["url"] = "about:blank";
  const Json created = QTRY(d.call("Target.createTarget", p));
  const std::string target = created.value("targetId", std::string());
  Json a = Json::object();
  a["targetId"] = target;
  // Makes the page's messages travel on the browser's own pipe marked with a sessionId, the form
  // send and read_loop work with.
  a["flatten"] = true;
  auto attached = d.call("Target.attachToTarget", a);
  auto drop_target = [&] {
    Json c = Json::object();
    c["targetId"] = target;
    (void)d.call("Target.closeTarget", c);
  };
  if (!attached) {
    drop_target();
    return fail(attached.error());
  }
  const std::string session = attached->value("sessionId", std::string());
  {
    // Registered before the setup, because events of the first navigation find their view by
    // session.
    std::lock_guard lk(d.mu);
    View v;
    v.label = spec.label;
    v.info = {.parent = spec.parent, .rect = spec.rect, .visible = true};
    v.target_id = target;
    v.session_id = session;
    v.title = "";
    v.on_navigation = std::move(spec.on_navigation);
    v.on_title = std::move(spec.on_title);
    d.views[spec.label] = std::move(v);
  }
  auto setup = [&]() -> Result<void> {
    // Without both functions requests are not paused, and serve_paused never runs.
    if (d.options.has_scheme && d.options.serve_scheme) {
      Json pattern = Json::object();
      pattern["urlPattern"] = "http://*.localhost/*";
      pattern["requestStage"] = "Request";
      Json f = Json::object();
      f["patterns"] = Json::array({pattern});
      QTRY_VOID(d.call("Fetch.enable", f, session));
    }
    QTRY_VOID(d.call("Page.enable", Json::object(), session));
    QTRY_VOID(d.call("Runtime.enable", Json::object(), session));
    Json b = Json::object();
    b["name"] = kTitleBinding;
    QTRY_VOID(d.call("Runtime.addBinding", b, session));
    Json s = Json::object();
    // Top-level documents only: frames inside a page keep their own behaviour.
    s["source"] =
        "if (window === window.top) {\n" + std::string(kTitleScript) + "\n" + spec.init_script + "\n}";
    // Takes effect for documents created from now on, so it has to come before the navigation.
    QTRY_VOID(d.call("Page.addScriptToEvaluateOnNewDocument", s, session));
    // Before the navigation too, so the page is first laid out at its real size.
    QTRY_VOID(d.apply_bounds(session, spec.rect));
    Json n = Json::object();
    n["url"] = spec.url;
    const Json nav = QTRY(d.call("Page.navigate", n, session));
    // A load that fails is reported inside a successful answer. It is logged and the view stays,
    // showing the browser's error page.
    if (nav.contains("errorText") && nav["errorText"].is_string() &&
        !nav["errorText"].get<std::string>().empty())
      log::info("webview", "{} did not load: {}", spec.url, nav["errorText"].get<std::string>());
    return {};
  };
  if (auto r = setup(); !r) {
    {
      std::lock_guard lk(d.mu);
      d.views.erase(spec.label);
    }
    // Called after mu is released, since it waits for an answer.
    drop_target();
    return r;
  }
  return {};
}

// Unknown labels count as closed. The view leaves the map first, so from then on exists is false
// and new events of the page reach no callback.
Result<void> WebViews::close(const std::string& label) {
  std::string target;
  {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->views.find(label);
    if (it == impl_->views.end()) return {};
    target = it->second.target_id;
    impl_->views.erase(it);
  }
  // The browser answers a close at once but may keep a page that is in the middle of loading (it
  // then stays, unseen and running, for as long as the browser does): the close counts once the
  // target is gone, and is sent again when it is not.
  Impl& d = *impl_;
  {
    std::lock_guard lk(d.mu);
    // Must come before the first closeTarget, or the page's end could pass unrecorded and the wait
    // would miss it.
    d.closing.insert(target);
  }
  // Stands if all three attempts run out, after up to 6 seconds of waiting besides the answers
  // themselves.
  Result<void> outcome = fail("the browser kept the page open");
  for (int attempt = 0; attempt < 3; ++attempt) {
    Json c = Json::object();
    c["targetId"] = target;
    if (auto r = d.call("Target.closeTarget", c); !r) {
      outcome = fail(r.error());
      break;
    }
    std::unique_lock lk(d.mu);
    // A browser that has ended took the page with it, so that counts as closed too.
    if (d.answered.wait_for(lk, kCloseWait, [&] { return d.closed.contains(target) || !d.alive; })) {
      outcome = {};
      break;
    }
  }
  std::lock_guard lk(d.mu);
  d.closing.erase(target);
  d.closed.erase(target);
  return outcome;
}

// Labels are collected first because close takes mu and changes the map. A failure does not stop
// the rest; the first one is returned.
Result<void> WebViews::close_children(const std::string& parent) {
  std::vector<std::string> labels;
  {
    std::lock_guard lk(impl_->mu);
    for (const auto& [label, v] : impl_->views)
      if (v.info.parent == parent) labels.push_back(label);
  }
  Result<void> outcome;
  for (const auto& label : labels)
    if (auto r = close(label); !r && outcome) outcome = r;
  return outcome;
}

// True only for the call that adds the parent, so a caller can set up its watching once;
// unwatch_parent makes the next call true again.
bool WebViews::watch_parent(const std::string& parent) {
  std::lock_guard lk(impl_->mu);
  return impl_->watched_parents.insert(parent).second;
}

void WebViews::unwatch_parent(const std::string& parent) {
  std::lock_guard lk(impl_->mu);
  impl_->watched_parents.erase(parent);
}

Result<void> WebViews::navigate(const std::string& label, const std::string& url) {
  auto ids = impl_->ids_of(label);
  if (!ids) return fail("no such web view");
  Json n = Json::object();
  n["url"] = url;
  const Json nav = QTRY(impl_->call("Page.navigate", n, ids->second));
  (void)nav;  // a page that fails to load shows the browser's error page, as a navigation does
  return {};
}

Result<void> WebViews::set_bounds(const std::string& label, Rect rect) {
  auto ids = impl_->ids_of(label);
  if (!ids) return fail("no such web view");
  // The browser is asked first, so a refused size leaves the stored rectangle as it was. The view
  // is looked up again below because it may have been closed during the wait.
  QTRY_VOID(impl_->apply_bounds(ids->second, rect));
  std::lock_guard lk(impl_->mu);
  if (auto it = impl_->views.find(label); it != impl_->views.end()) it->second.info.rect = rect;
  return {};
}

Result<void> WebViews::set_visible(const std::string& label, bool visible) {
  // Nothing is drawn by a headless browser: the page keeps running either way, as a hidden
  // child web view does.
  std::lock_guard lk(impl_->mu);
  auto it = impl_->views.find(label);
  if (it == impl_->views.end()) return fail("no such web view");
  it->second.info.visible = visible;
  return {};
}

// The value is discarded. An exception thrown by the expression is part of a normal DevTools
// answer, so it still counts as success here.
Result<void> WebViews::evaluate(const std::string& label, const std::string& expression) {
  auto ids = impl_->ids_of(label);
  if (!ids) return fail("no such web view");
  Json e = Json::object();
  e["expression"] = expression;
  QTRY_VOID(impl_->call("Runtime.evaluate", e, ids->second));
  return {};
}

Result<void> WebViews::reload(const std::string& label) {
  auto ids = impl_->ids_of(label);
  if (!ids) return fail("no such web view");
  QTRY_VOID(impl_->call("Page.reload", Json::object(), ids->second));
  return {};
}

// Asks the browser, not the stored url, which misses moves within a document. An unknown label
// gives an empty optional, while a failed command is an error.
Result<std::optional<std::string>> WebViews::current_url(const std::string& label) {
  auto ids = impl_->ids_of(label);
  if (!ids) return std::optional<std::string>();
  Json t = Json::object();
  t["targetId"] = ids->first;
  const Json info = QTRY(impl_->call("Target.getTargetInfo", t));
  return std::optional<std::string>(info.value("targetInfo", Json::object()).value("url", std::string()));
}

// Lists what the browser has open, which includes its own start page and pages no longer in the
// map. With no browser running the list is empty, and none is started for it.
Result<std::vector<std::string>> WebViews::page_urls() {
  {
    std::lock_guard lk(impl_->mu);
    if (!impl_->alive) return std::vector<std::string>{};
  }
  const Json all = QTRY(impl_->call("Target.getTargets", Json::object()));
  std::vector<std::string> urls;
  // Targets of other types, such as workers, are left out.
  for (const auto& t : all.value("targetInfos", Json::array()))
    if (t.value("type", std::string()) == "page") urls.push_back(t.value("url", std::string()));
  return urls;
}

Result<std::size_t> WebViews::page_count() { return QTRY(page_urls()).size(); }

}  // namespace quilm::webview
