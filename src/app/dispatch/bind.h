// How a table line becomes running code: Sync<body, args...> and Async<body, args...>.
//
//   {"pet_remove", desktop, "pets", Sync<&pets::pet_remove, Text<"id">>},
//   {"send_message", web, "engine", Async<&glue::send_message, State, Text<"engine">, ...>},
//   {"git_status", web, "git", Async<unbuilt>},
//
// The argument list is checked against the body's signature at compile time: the same number of
// parameters, each of exactly the argument's type (a `double` argument never silently feeds an
// `int64_t` parameter), injected states by reference. The body's result is answered as JSON: a plain
// value always succeeds, a Result<T> answers its error text unchanged, a std::expected<T, E> with an
// error record E answers the record as a JSON object, "none" (void, Result<void>, an empty optional)
// is null.
//
// A synchronous body runs on the calling thread. An asynchronous one runs on the runtime: a coroutine
// (runtime::Task<R>) is awaited there; a plain function is run on the blocking pool, because an
// asynchronous body may block (files, SQLite, child processes) and a runtime thread must not.
//
// Include this only where the table is defined: it pulls in Asio.
#pragma once

#include <array>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "app/dispatch/args.h"
#include "app/dispatch/json_text.h"
#include "app/dispatch/table.h"
#include "core/log.h"
#include "core/runtime_asio.h"
#include "platform/host/host.h"

namespace quilm::app::dispatch {

// Everything one call carries from the dispatcher to its answer.
struct Call {
  App app;
  Invocation inv;
  Window window;
  Reply reply;
};

template <Key K, class T>
Result<std::shared_ptr<T>> Managed<K, T>::get(const Context& c) {
  std::shared_ptr<T> p = c.app.host ? c.app.host->template state<T>() : nullptr;
  if (!p) return fail(state_not_managed(key, c.cmd));
  return p;
}

// The result of a body that ends the process (a restart, the forced exit): the call stays
// unanswered.
struct NoAnswer {};

// The line of a command whose body is not in this build.
struct Unbuilt {};
inline constexpr Unbuilt unbuilt{};

namespace bind_detail {

// Whether T is Tmpl<...>: a std::optional, a Result, a coroutine (asio::awaitable), ...
template <class T, template <class...> class Tmpl>
inline constexpr bool is_a = false;
template <template <class...> class Tmpl, class... P>
inline constexpr bool is_a<Tmpl<P...>, Tmpl> = true;

template <class T>
inline constexpr bool is_optional = is_a<T, std::optional>;
template <class T>
inline constexpr bool is_result = is_a<T, std::expected>;
template <class T>
inline constexpr bool is_task = is_a<T, boost::asio::awaitable>;

template <class T>
struct task_value {
  using type = T;
};
template <class T, class E>
struct task_value<boost::asio::awaitable<T, E>> {
  using type = T;
};

// A value as JSON: the record's own writer (`Json to_json(const T&)`) where it has one, else the
// JSON layer's writer where it knows the type, else nlohmann's conversion.
template <class T>
Json to_json_value(const T& v) {
  if constexpr (is_optional<T>) {
    return v ? to_json_value(*v) : Json(nullptr);
  } else if constexpr (requires {
                         { to_json(v) } -> std::same_as<Json>;
                       }) {
    return to_json(v);
  } else if constexpr (requires(Json & j) { json::Codec<T>::to_value(j, v, 0u); }) {
    return json::to_value(v);
  } else {
    return Json(v);
  }
}

// A payload given as JSON text, as the call's answer: the socket writes the text as it stands, so
// the value it stands for is never built.
inline host::Answer text_answer(JsonText&& t) { return host::json_text_payload(std::move(t.bytes)); }

// What a body gave, as the call's answer. A failure given as a text is answered as that text; one
// given as a record (MemoryError, HubError, McpError, or a JSON value) is answered as the record's
// JSON value, which the caller receives as an object.
template <class R>
host::Answer answer(R&& r) {
  using T = std::remove_cvref_t<R>;
  if constexpr (is_result<T>) {
    if (!r) {
      if constexpr (std::is_same_v<typename T::error_type, std::string>) {
        return fail(std::move(r).error());
      } else {
        return std::unexpected(host::CallError::of_value(to_json_value(r.error())));
      }
    }
    if constexpr (std::is_void_v<typename T::value_type>) {
      return Json(nullptr);
    } else if constexpr (std::is_same_v<typename T::value_type, JsonText>) {
      return text_answer(std::move(*r));
    } else {
      return to_json_value(*r);
    }
  } else if constexpr (std::is_same_v<T, JsonText>) {
    return text_answer(JsonText(std::move(r)));
  } else {
    return to_json_value(r);
  }
}

// ---- the body's signature ----

template <class F>
struct Signature;
template <class R, class... P>
struct Signature<R (*)(P...)> {
  using result = R;
  using params = std::tuple<P...>;
};
template <class R, class... P>
struct Signature<R (*)(P...) noexcept> : Signature<R (*)(P...)> {};

template <class A>
constexpr bool injected = InjectedArg<A>;

// Whether parameter P takes argument A: the same type (a text may also be taken as a string_view),
// and injected states by reference.
template <class P, class A>
constexpr bool param_takes() {
  using T = std::remove_cvref_t<P>;
  if constexpr (injected<A>) {
    return std::is_lvalue_reference_v<P> && std::is_same_v<T, typename A::type>;
  } else if constexpr (std::is_same_v<typename A::type, std::string>) {
    return std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>;
  } else {
    return std::is_same_v<T, typename A::type>;
  }
}

template <class Params, class... A, size_t... I>
constexpr bool params_take(std::index_sequence<I...>) {
  return (param_takes<std::tuple_element_t<I, Params>, A>() && ...);
}

template <auto Body, class... A>
constexpr bool signature_matches() {
  using Params = typename Signature<decltype(Body)>::params;
  if constexpr (std::tuple_size_v<Params> != sizeof...(A)) {
    return false;
  } else {
    return params_take<Params, A...>(std::index_sequence_for<A...>{});
  }
}

// ---- reading the arguments ----

template <class A>
struct HeldOf {
  using type = typename A::type;
};
template <InjectedArg A>
struct HeldOf<A> {
  using type = typename decltype(A::get(std::declval<const Context&>()))::value_type;
};
template <class A>
using Held = typename HeldOf<A>::type;

template <class A>
Result<Held<A>> read_one(const Context& ctx, const Payload& p) {
  if constexpr (injected<A>) {
    return A::get(ctx);
  } else {
    return read<A>(p);
  }
}

// Reads the arguments in order; the first that fails ends the reading with its error.
template <class... A>
Result<std::tuple<Held<A>...>> read_args(const Call& call) {
  const Context ctx{call.inv.cmd, call.app, call.window};
  const Payload payload{call.inv.cmd, call.inv.args};
  if (auto bad = nul_in_path_argument(call.inv.cmd, call.inv.args)) return fail(std::move(*bad));
  std::tuple<std::optional<Held<A>>...> slots;
  std::string error;
  auto one = [&]<size_t I>() {
    using Arg = std::tuple_element_t<I, std::tuple<A...>>;
    auto r = read_one<Arg>(ctx, payload);
    if (!r) {
      error = std::move(r).error();
      return false;
    }
    std::get<I>(slots).emplace(std::move(*r));
    return true;
  };
  const bool ok = [&]<size_t... I>(std::index_sequence<I...>) {
    return (one.template operator()<I>() && ...);
  }
  (std::index_sequence_for<A...>{});
  if (!ok) return fail(std::move(error));
  return std::apply([](auto&... s) { return std::tuple<Held<A>...>(std::move(*s)...); }, slots);
}

// What the body is given for a held argument: injected states as references, values moved in.
template <class H>
decltype(auto) pass(H&& h) {
  using T = std::remove_cvref_t<H>;
  if constexpr (is_a<T, std::shared_ptr>) {
    return *h;
  } else if constexpr (is_a<T, std::reference_wrapper>) {
    return h.get();
  } else {
    return std::forward<H>(h);
  }
}

template <auto Body, class Args>
decltype(auto) call_body(Args&& args) {
  return std::apply([](auto&&... a) -> decltype(auto) { return Body(pass(std::forward<decltype(a)>(a))...); },
                    std::forward<Args>(args));
}

inline std::string body_threw(std::string_view cmd, const char* what) {
  std::string text = fmt::format("command {} failed: {}", cmd, what);
  log::line("dispatch", text);
  return text;
}

// The answer of a plain (not a coroutine) body run with `args`: null for void.
template <auto Body, class Args>
host::Answer plain_answer(Args&& args) {
  if constexpr (std::is_void_v<typename Signature<decltype(Body)>::result>) {
    call_body<Body>(std::forward<Args>(args));
    return Json(nullptr);
  } else {
    return answer(call_body<Body>(std::forward<Args>(args)));
  }
}

// ---- the runners ----

template <auto Body, class... A>
void run_sync(Call&& call) {
  using R = typename Signature<decltype(Body)>::result;
  host::Answer out;
  try {
    auto args = read_args<A...>(call);
    if (!args) {
      out = fail(std::move(args).error());
    } else if constexpr (std::is_same_v<R, NoAnswer>) {
      call_body<Body>(std::move(*args));
      return;  // the process is ending; nobody is left to answer
    } else {
      out = plain_answer<Body>(std::move(*args));
    }
  } catch (const std::exception& e) {
    out = fail(body_threw(call.inv.cmd, e.what()));
  }
  call.reply(std::move(out));
}

template <auto Body, class... A>
runtime::Task<void> async_future(Call call) {
  using R = typename Signature<decltype(Body)>::result;
  host::Answer out;
  try {
    auto args = read_args<A...>(call);
    if (!args) {
      out = fail(std::move(args).error());
    } else if constexpr (is_task<R>) {
      using V = typename task_value<R>::type;
      if constexpr (std::is_void_v<V>) {
        co_await call_body<Body>(std::move(*args));
        out = Json(nullptr);
      } else {
        out = answer(co_await call_body<Body>(std::move(*args)));
      }
    } else {
      out = co_await runtime::on_blocking([&] { return plain_answer<Body>(std::move(*args)); });
    }
  } catch (const boost::system::system_error& e) {
    // The runtime is stopping and aborted the body: there is nobody to answer.
    if (e.code() == boost::asio::error::operation_aborted) co_return;
    out = fail(body_threw(call.inv.cmd, e.what()));
  } catch (const std::exception& e) {
    out = fail(body_threw(call.inv.cmd, e.what()));
  }
  call.reply(std::move(out));
}

template <auto Body, class... A>
void run_async(Call&& call) {
  runtime::spawn(async_future<Body, A...>(std::move(call)));
}

// ---- what the command list shows of the arguments ----

template <class T>
std::string kind_name() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "text";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "number";
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return "integer";
  } else if constexpr (std::is_integral_v<T>) {
    return std::string(json::detail::int_type<T>(0).name);
  } else if constexpr (std::is_same_v<T, Json>) {
    return "JSON value";
  } else if constexpr (is_a<T, std::vector>) {
    return "list of " + kind_name<typename T::value_type>();
  } else if constexpr (json::JsonRecord<T>) {
    return json::desc_of<T>().name;
  } else if constexpr (json::JsonEnum<T>) {
    std::string out;
    for (const auto& n : json::Codec<T>::desc().names) out += (out.empty() ? "" : " | ") + n;
    return out;
  } else {
    return "value";
  }
}

inline std::string injected_kind() { return "injected"; }

template <class A>
constexpr ArgInfo info() {
  if constexpr (injected<A>) {
    return {A::key, &injected_kind, false};
  } else {
    return {A::key, &kind_name<typename A::value>, A::optional};
  }
}

template <class... A>
inline constexpr std::array<ArgInfo, sizeof...(A)> infos{info<A>()...};

template <Kind K, auto Body, class... A>
constexpr Binding make() {
  if constexpr (std::is_same_v<std::remove_cv_t<decltype(Body)>, Unbuilt>) {
    return {K, nullptr, infos<A...>};
  } else {
    static_assert(
        std::is_pointer_v<decltype(Body)> && std::is_function_v<std::remove_pointer_t<decltype(Body)>>,
        "a command body is a function");
    static_assert(signature_matches<Body, A...>(),
                  "the body's parameters must be exactly the line's arguments, in order "
                  "(injected states by reference)");
    using R = typename Signature<decltype(Body)>::result;
    if constexpr (K == Kind::sync) {
      static_assert(!is_task<R>, "a synchronous command's body is a plain function");
      return {K, &run_sync<Body, A...>, infos<A...>};
    } else {
      static_assert(!std::is_same_v<R, NoAnswer>, "only synchronous commands end the process");
      return {K, &run_async<Body, A...>, infos<A...>};
    }
  }
}

constexpr Binding on_any_thread(Binding b) {
  b.any_thread = true;
  return b;
}

}  // namespace bind_detail

template <auto Body, class... A>
inline constexpr Binding Sync = bind_detail::make<Kind::sync, Body, A...>();
// A synchronous command whose body may run on any thread (see Binding::any_thread).
template <auto Body, class... A>
inline constexpr Binding SyncAnyThread =
    bind_detail::on_any_thread(bind_detail::make<Kind::sync, Body, A...>());
template <auto Body, class... A>
inline constexpr Binding Async = bind_detail::make<Kind::async, Body, A...>();

}  // namespace quilm::app::dispatch
