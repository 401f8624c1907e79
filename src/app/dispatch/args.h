// Argument kinds of the IPC commands and the texts of a failed argument.
//
// A command's line in the table lists its arguments in reading order, each as one of the kinds below:
// JSON arguments looked up by their camelCase key in the call's payload, and injected arguments taken
// from the application (the managed states, the calling window). Reading stops at the first argument
// that fails; its error text is the call's answer and the body does not run.
//
// Nothing here knows how the call arrived: a `Payload` is a JSON value (or a raw byte body) plus the
// command name, so the same readers serve every transport that hands us a JSON argument object.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app/dispatch/dispatcher.h"
#include "app/fwd.h"
#include "core/json.h"
#include "core/record.h"
#include "core/result.h"
#include "engine/fwd.h"
#include "history/fwd.h"
#include "settings/fwd.h"

namespace quilm::app::dispatch {

using ::quilm::Json;

// ---- error texts ------------------------------------------------------------------------------

// "invalid args `{key}` for command `{cmd}`: {detail}"
std::string invalid_args(std::string_view key, std::string_view cmd, std::string_view detail);
// The detail of a required key that is not there: "command {cmd} missing required key {key}".
std::string missing_key_detail(std::string_view cmd, std::string_view key);
// The detail when the call carried a raw byte body instead of a JSON object.
std::string bytes_payload_detail(std::string_view cmd, std::string_view key);
// An injected state that the setup hook has not registered.
std::string state_not_managed(std::string_view key, std::string_view cmd);
// A name outside the table.
std::string command_not_found(std::string_view cmd);
// A listed command whose body is not part of this build.
std::string not_available(std::string_view cmd);

// A path or name argument anywhere in `args` (a top-level key or a member of a record given as an
// argument) whose text holds a NUL: the error text naming it, "invalid args `{key}` for command
// `{cmd}`: a path or name must not contain a NUL character". The system calls would cut such a text at
// the NUL and act on another file, so the call is refused before any argument is read.
std::optional<std::string> nul_in_path_argument(std::string_view cmd, const Json& args);
// Whether an argument or record member of this name carries a path or a name (of a file, folder,
// branch, session, plugin, ...): "path", "workspacePath", "sessionId", "branch", ...
bool is_path_or_name_key(std::string_view key);

// ---- where JSON arguments come from -----------------------------------------------------------

struct Payload {
  std::string_view cmd;
  const Json& args;    // an object as a rule; any other value holds no keys
  bool bytes = false;  // the call carried a raw byte body: no key can be read from it

  // The value under `key`, or null when the payload holds no such key.
  const Json* find(std::string_view key) const;
};

// ---- the kinds --------------------------------------------------------------------------------

// A key given as a string literal in a template argument: Arg<"engine", std::string>.
template <size_t N>
struct Key {
  char chars[N]{};
  consteval Key(const char (&s)[N]) {
    for (size_t i = 0; i < N; ++i) chars[i] = s[i];
  }
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

// A required JSON argument of type T, read by the JSON layer's strict reader of T (core/record.h):
// text only from a string, a boolean only from a boolean, integers only from integers in range (3.0
// and "3" are refused), doubles from any number, lists element by element, records by their own
// field tables, plain-name enumerations from their names, Json as it is. Its error is the reader's
// description of the mismatch.
template <Key K, class T>
struct Arg {
  using type = T;
  using value = T;
  static constexpr std::string_view key = K.view();
  static constexpr bool optional = false;
  static Result<type> from(const Json& v) { return json::read_value<T>(v); }
};

// An optional JSON argument: a missing key and JSON null both mean absent.
template <Key K, class T>
struct Opt {
  using type = std::optional<T>;
  using value = T;
  static constexpr std::string_view key = K.view();
  static constexpr bool optional = true;
  static Result<type> from(const Json& v) { return json::read_value<std::optional<T>>(v); }
};

// The kinds by the names the command tables use.
template <Key K>
using Text = Arg<K, std::string>;
template <Key K>
using Bool = Arg<K, bool>;
template <Key K>
using Number = Arg<K, double>;  // any JSON number, with or without a fraction
template <Key K>
using I64 = Arg<K, int64_t>;  // strict signed 64-bit integer
template <Key K>
using Texts = Arg<K, std::vector<std::string>>;
template <Key K>
using Raw = Arg<K, Json>;  // any JSON value, null included, handed on unchanged

// ---- reading one JSON argument ----------------------------------------------------------------

template <class A>
concept JsonArg = requires(const Json& v) {
  typename A::type;
  { A::key } -> std::convertible_to<std::string_view>;
  { A::from(v) } -> std::same_as<Result<typename A::type>>;
};

template <JsonArg A>
Result<typename A::type> read(const Payload& p) {
  if (p.bytes) return fail(invalid_args(A::key, p.cmd, bytes_payload_detail(p.cmd, A::key)));
  const Json* v = p.find(A::key);
  if (!v) {
    if constexpr (A::optional) {
      return typename A::type{};
    } else {
      return fail(invalid_args(A::key, p.cmd, missing_key_detail(p.cmd, A::key)));
    }
  }
  auto r = A::from(*v);
  if (!r) return fail(invalid_args(A::key, p.cmd, r.error()));
  return r;
}

// ---- injected arguments -----------------------------------------------------------------------

// What an injected argument may be taken from: the managed states and the calling window.
struct Context {
  std::string_view cmd;
  const App& app;
  const Window& window;
};

// A managed state, looked up by its type in the host's registry each time it is read and handed to
// the body as a reference: `state`, `db`, `store`, `appState`. The registry gives a shared owner, so
// the state stays alive for the whole call. (Instantiate only where T is a complete type.)
template <Key K, class T>
struct Managed {
  using type = T;
  static constexpr std::string_view key = K.view();
  static Result<std::shared_ptr<T>> get(const Context& c);
};

// Forward-declared states; their definitions are included where a table line uses them.
namespace managed {
using AppState = ::quilm::app::AppState;
using Db = ::quilm::db::Db;
using ConfigStore = ::quilm::config::ConfigStore;
using MetricsState = ::quilm::metrics::MetricsState;
using EngineServices = ::quilm::engine::EngineServices;
using HistoryServices = ::quilm::history::HistoryServices;
}  // namespace managed

using State = Managed<"state", managed::AppState>;
using AppStateArg = Managed<"appState", managed::AppState>;
using DbArg = Managed<"db", managed::Db>;
using Store = Managed<"store", managed::ConfigStore>;
// The diagnostics commands call their `state` argument the metrics state.
using Metrics = Managed<"state", managed::MetricsState>;
// The engine commands' `state` is the part of AppState the engine core reaches (its registry, run
// sinks and database), registered beside AppState by the setup hook.
using Engine = Managed<"state", managed::EngineServices>;
// The session history's services (the database, its two events, the run registry).
using History = Managed<"state", managed::HistoryServices>;

// The application handle: the host. A running application always has one; only a dispatcher
// driven without a host (tests) fails it, with the same text as an unregistered state.
struct AppArg {
  using type = host::Host;
  static constexpr std::string_view key = "app";
  static Result<std::reference_wrapper<host::Host>> get(const Context& c) {
    if (!c.app.host) return fail(state_not_managed(key, c.cmd));
    return std::ref(*c.app.host);
  }
};

// The window of the calling web view; never fails.
struct WindowArg {
  using type = Window;
  static constexpr std::string_view key = "window";
  static Result<std::reference_wrapper<const Window>> get(const Context& c) { return std::cref(c.window); }
};

template <class A>
concept InjectedArg = requires(const Context& c) {
  A::get(c);
};

}  // namespace quilm::app::dispatch
