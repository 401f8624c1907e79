// The host's address, the clients that reach it, the credentials we hold for it and one RPC.
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/http.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/random_token.h"
#include "core/runtime_asio.h"
#include "core/text.h"
#include "engine/adapters/dsh/host_rpc.h"
#include "engine/json_util.h"
#include "platform/credentials.h"
#include "settings/paths.h"
#include "settings/settings.h"

namespace quilm::dsh_host {
namespace stdfs = std::filesystem;

// ---- endpoint ----

DshHostEndpoint host_endpoint(const settings::AppSettings& s) {
  DshHostEndpoint e;
  // The view points into s.dshHost. A setting of blanks alone trims to empty and gets the default,
  // like a missing one.
  const std::string_view host = s.dshHost ? text::trim(*s.dshHost) : std::string_view();
  e.host = host.empty() ? "127.0.0.1" : std::string(host);
  // Port 0 counts as not set: 0 or no value gives 3080, while 4000 stays 4000.
  e.port = s.dshPort && *s.dshPort != 0 ? *s.dshPort : 3080;
  e.origin = fmt::format("http://{}:{}", e.host, e.port);
  e.auto_start = s.dshAutoStart.value_or(true);
  return e;
}

std::string host_origin(const settings::AppSettings& s) { return host_endpoint(s).origin; }

bool is_allowed_host(std::string_view text) {
  // v is a view into t, so t must stay unchanged while v is narrowed.
  std::string t = text::ascii_lower(text::trim(text));
  std::string_view v = t;
  if (v.starts_with("http://"))
    v.remove_prefix(7);
  else if (v.starts_with("https://"))
    v.remove_prefix(8);
  v = v.substr(0, v.find_first_of("/?#"));
  // The last colon starts a port only if nothing but digits follows it. "[::1]:3080" loses
  // ":3080"; in "[::1]" the text after the last colon is "1]", so the address stays whole.
  if (auto colon = v.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = v.substr(colon + 1);
    if (!port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      v = v.substr(0, colon);
  }
  const std::string host = text::ascii_lower(text::trim(v));
  for (std::string_view ok : {"127.0.0.1", "localhost", "::1", "0.0.0.0", "[::1]", "[::]"})
    if (host == ok) return true;
  return false;
}

// ---- clients ----

// g++ 12 reports the optional proxy text of a fresh ClientOptions as maybe uninitialised when the
// options are moved into the client (a known false positive of its flow analysis).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
const http::Client& http_client_for(const std::string& origin, ClientPurpose purpose) {
  // Built once each and shared, so that every call finds the connections the others kept.
  static const auto make = [](bool direct, bool follow) {
    http::ClientOptions o;
    o.connect_timeout = std::chrono::milliseconds(800);
    o.timeout = std::chrono::seconds(3);
    // Without following, the caller gets the redirect answer itself and not the page it points to.
    o.follow_redirects = follow;
    o.max_redirects = 10;
    if (direct) o.proxy = "";  // neither configured nor system proxies for the local host
    return http::Client(std::move(o));
  };
  // The options are fixed once a client is built, so each pair of proxy and redirect choices needs
  // a client of its own. C++ runs this initialisation once, even when several threads arrive
  // together.
  static const http::Client rpc_direct = make(true, true), rpc_default = make(false, true),
                            token_direct = make(true, false), token_default = make(false, false);
  const bool direct = is_allowed_host(origin);
  if (purpose == ClientPurpose::rpc) return direct ? rpc_direct : rpc_default;
  return direct ? token_direct : token_default;
}
#pragma GCC diagnostic pop

// ---- credentials ----

stdfs::path credentials_path() { return paths::app_home() / "dsh-host-credentials.json"; }

namespace {

// The file's content is sealed with AES-256-GCM under a random key kept in the application's
// credential store, the Linux form of per-user data protection: the file alone gives nothing away.
constexpr std::string_view kSealPrefix = "quilm-sealed-v1:";
// Under another name the stored key would not be found, and files sealed before would count as
// empty.
constexpr std::string_view kSealKeyName = "dsh-host-credentials-key";
// These sizes are part of the stored layout (nonce, ciphertext, tag): unseal finds the parts by
// them alone, so a change makes existing files unreadable.
constexpr std::size_t kNonceBytes = 12, kTagBytes = 16, kKeyBytes = 32;

// save_credentials holds this over its whole read, change and write.
std::mutex& credentials_file_mutex() {
  static std::mutex mu;
  return mu;
}

// Two digits make one byte: "0aff" gives the bytes 10 and 255. An odd length gives none; empty
// text gives an empty string, which sealing_key turns down by its size.
std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
    // from_chars reports no error once it has read one digit: for "1g" it returns 1 and stops one
    // character short. The check on p catches that.
    if (ec != std::errc() || p != hex.data() + i + 2) return std::nullopt;
    out += static_cast<char>(value);
  }
  return out;
}

// The sealing key; with `create`, a new one is made and stored when there is none.
Result<std::string> sealing_key(bool create) {
  // A stored value that is not hex or not 32 bytes long counts as no key. With `create` it is then
  // replaced, and content sealed under an earlier key no longer opens.
  auto& store = settings::credentials();
  if (auto hex = store.get(kSealKeyName))
    if (auto key = from_hex(*hex); key && key->size() == kKeyBytes) return *key;
  // unseal comes here with false: a key made now could not open content that was sealed earlier.
  if (!create) return fail("no sealing key");
  std::string hex = random_hex_token(2 * kKeyBytes);
  // Stored before it is used: if storing fails, seal fails too, and no file is written whose key
  // is already lost.
  QTRY_VOID(store.put_all({{std::string(kSealKeyName), hex}}));
  return *from_hex(hex);
}

// Frees the context on each way out of seal and unseal. The allocation can give null, which both
// test first; EVP_CIPHER_CTX_free accepts null.
struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

// The result is the prefix and the base64 of nonce, ciphertext and tag. GCM does not pad, so 100
// bytes of text make a blob of 12 + 100 + 16 = 128 bytes.
Result<std::string> seal(std::string_view plain) {
  const std::string key = QTRY(sealing_key(true));
  unsigned char nonce[kNonceBytes];
  // A new nonce for each call: GCM loses its protection when a nonce is used twice under one key,
  // so without random bytes nothing is sealed.
  if (RAND_bytes(nonce, sizeof nonce) != 1) return fail("no random bytes");
  CipherCtx ctx;
  std::string out(plain.size() + kTagBytes, '\0');
  int len = 0, fin = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The order matters: first the cipher, then the nonce length, then key and nonce. The tag exists
  // only after the final step and goes right behind the ciphertext. The chain stops at the first
  // failure.
  if (!ctx.p || EVP_EncryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.p, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         nonce) != 1 ||
      EVP_EncryptUpdate(ctx.p, o, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.p, o + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_GET_TAG, kTagBytes, o + len + fin) != 1)
    return fail("sealing failed");
  out.resize(static_cast<std::size_t>(len + fin) + kTagBytes);
  std::string blob(reinterpret_cast<const char*>(nonce), kNonceBytes);
  blob += out;
  return std::string(kSealPrefix) + ids::base64_encode(blob);
}

// The caller must have seen the prefix, since its length is cut off here unchecked.
std::optional<std::string> unseal(std::string_view text) {
  auto key = sealing_key(false);
  if (!key) return std::nullopt;
  auto blob = ids::base64_decode(text::trim(text.substr(kSealPrefix.size())));
  // At least 28 bytes, or the subtraction below would wrap around to a huge size. Exactly 28 means
  // empty content.
  if (!blob || blob->size() < kNonceBytes + kTagBytes) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(blob->data());
  const std::size_t body = blob->size() - kNonceBytes - kTagBytes;
  std::string out(body, '\0');
  unsigned char tag[kTagBytes];
  // A copy, because EVP_CIPHER_CTX_ctrl takes a pointer to non-const.
  std::memcpy(tag, b + kNonceBytes + body, kTagBytes);
  CipherCtx ctx;
  int len = 0, fin = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // DecryptUpdate writes plain bytes before anything is verified; DecryptFinal compares the tag.
  // So the tag must be set before it, and `out` may be used only after it succeeds.
  if (!ctx.p || EVP_DecryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.p, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key->data()), b) !=
          1 ||
      EVP_DecryptUpdate(ctx.p, o, &len, b + kNonceBytes, static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.p, o + len, &fin) != 1)
    return std::nullopt;  // another key, or changed content
  out.resize(static_cast<std::size_t>(len + fin));
  return out;
}

// The whole file as an object; anything unusable (also sealed content that cannot be opened)
// counts as empty. Plain JSON from before sealing is read and sealed on the next save.
Json read_credentials_file() {
  auto bytes = settings::read_file_text(credentials_path());
  if (!bytes) return Json::object();
  std::optional<std::string> plain = *bytes;
  if (std::string_view(*bytes).starts_with(kSealPrefix)) plain = unseal(*bytes);
  if (!plain) return Json::object();
  auto v = json::parse(*plain);
  if (!v || !v->is_object()) return Json::object();
  return std::move(*v);
}

// Both fields must be there as strings; half an entry counts as no credentials.
std::optional<HostCredentials> credentials_from(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto c = v.find("cookie");
  auto t = v.find("launch_token");
  if (c == v.end() || t == v.end() || !c->is_string() || !t->is_string()) return std::nullopt;
  return HostCredentials{c->get<std::string>(), t->get<std::string>()};
}

// Guards mark(), which hands out a bare reference: hold this for as long as that reference is
// used.
std::mutex& mark_mutex() {
  static std::mutex mu;
  return mu;
}
// Room for one origin: remembering a second replaces the first. It lives in memory, so a new
// process starts without a mark.
std::optional<std::string>& mark() {
  static std::optional<std::string> origin;
  return origin;
}

}  // namespace

std::optional<HostCredentials> load_credentials(const std::string& origin) {
  Json all = read_credentials_file();
  auto it = all.find(origin);
  if (it == all.end()) return std::nullopt;
  return credentials_from(*it);
}

// Failures are logged and not returned, so a caller cannot tell whether the entry was stored. When
// serializing or sealing fails, the file is not touched.
void save_credentials(const std::string& origin, const HostCredentials& credentials) {
  // Read, change and write as one step: two saves for different origins must both stay.
  std::lock_guard lk(credentials_file_mutex());
  Json all = read_credentials_file();
  std::map<std::string, Json> sorted;
  for (auto& [k, v] : all.items()) sorted[k] = v;
  // Replaces the origin's whole entry; the entries of other origins are carried over.
  sorted[origin] = Json{{"cookie", credentials.cookie}, {"launch_token", credentials.launch_token}};
  Json out = Json::object();
  for (auto& [k, v] : sorted) out[k] = std::move(v);
  std::string body;
  try {
    // nlohmann's dump throws on a string that is not valid UTF-8.
    body = json::dump_pretty(out);
  } catch (const std::exception& e) {
    log::info("dsh", "serializing host credentials failed: {}", e.what());
    return;
  }
  auto sealed = seal(body);
  if (!sealed) {
    log::info("dsh", "persisting host credentials failed: {}", sealed.error());
    return;
  }
  std::error_code ec;
  quilm::fs::create_dirs(credentials_path().parent_path(), ec);
  // Live credentials of a local service: readable by this user only.
  if (auto r = settings::write_secret_file_atomic(credentials_path(), *sealed); !r)
    log::info("dsh", "persisting host credentials failed: {}", r.error());
}

// The cookie is given out only for the origin that carries the mark now, even if the file holds
// entries for others.
std::optional<std::string> credentials_for_origin(const std::string& origin) {
  if (!is_spawned_origin(origin)) return std::nullopt;
  auto c = load_credentials(origin);
  if (!c) return std::nullopt;
  return c->cookie;
}

// ---- the spawned-origin mark ----

SpawnedOriginGuard::~SpawnedOriginGuard() {
  // Unless kept_ is set, the mark goes away with the guard, so an early return or an exception in
  // the owner's scope clears it too.
  if (!kept_) forget_spawned_origin(origin_);
}

// Clears the mark now. Setting kept_ stops the destructor from doing it again, when a later start
// may have marked the same origin.
void SpawnedOriginGuard::release() {
  forget_spawned_origin(origin_);
  kept_ = true;
}

// The lock ends with the inner block. The guard is built in the caller's place, so no temporary
// guard is destroyed here and the mark stays.
SpawnedOriginGuard remember_spawned_origin(const std::string& origin) {
  {
    std::lock_guard lk(mark_mutex());
    mark() = origin;
  }
  return SpawnedOriginGuard(origin);
}

// Compares before clearing: if A was marked and then B, the guard of A ends without removing the
// mark of B.
void forget_spawned_origin(const std::string& origin) {
  std::lock_guard lk(mark_mutex());
  if (mark() && *mark() == origin) mark().reset();
}

bool is_spawned_origin(const std::string& origin) {
  std::lock_guard lk(mark_mutex());
  return mark() && *mark() == origin;
}

// ---- one RPC ----

namespace {

// POST {origin}/api/{method} with the request envelope (a fresh rpc id) and the host's cookie.
http::Request rpc_request(const Json& payload, const std::string& origin, const std::string& method,
                          std::optional<std::string> cookie) {
  http::Request req;
  req.method = "POST";
  req.url = fmt::format("{}/api/{}", origin, method);
  req.headers.emplace_back("Content-Type", "application/json");
  if (cookie) req.headers.emplace_back("Cookie", std::move(*cookie));
  Json envelope = Json::object();
  envelope["type"] = "client-request";
  // A new id on each call, so a repeated request does not carry the id of the one before.
  envelope["rpcId"] = ids::uuid_v4();
  envelope["method"] = method;
  // The host gets the arguments one level down: a payload {"a":1} travels as {"args":{"a":1}}.
  envelope["payload"] = Json{{"args", payload}};
  req.body = json::dump(envelope);
  return req;
}

constexpr auto& at_or_null = engine::json_util::member_or_null;

// Tells the host's own envelope from other JSON, such as an error page of something else on that
// port.
bool is_server_response(const Json& body) {
  const Json& t = at_or_null(body, "type");
  return t.is_string() && t.get_ref<const std::string&>() == "server-response";
}

}  // namespace

runtime::Task<Result<std::pair<int, Json>>> post_rpc_envelope(Json payload, std::string origin,
                                                              std::string method) {
  // Only a host we started has a cookie, read from its sealed file: that read is blocking work.
  std::optional<std::string> cookie;
  // This first check spares other origins the trip to a blocking thread. credentials_for_origin
  // checks again there, as the mark may have been cleared meanwhile.
  if (is_spawned_origin(origin)) cookie = co_await runtime::on_blocking(credentials_for_origin, origin);
  http::Request req = rpc_request(payload, origin, method, std::move(cookie));
  // A failure after the head arrived is a broken answer, not an unreachable host.
  bool head_arrived = false;
  // The callback refers to a local of this coroutine, which stays alive because the request is
  // awaited below.
  req.on_status = [&head_arrived](int) { head_arrived = true; };
  const http::Client& client = http_client_for(origin, ClientPurpose::rpc);
  auto sending = client.send_async(std::move(req));
  Result<http::Response> resp = co_await std::move(sending);
  if (!resp && head_arrived) co_return fail(fmt::format("{} 响应读取失败（{}）", origin, resp.error()));
  if (!resp) co_return fail(fmt::format("无法连接 {}（{}）", origin, resp.error()));
  // A body that is not JSON becomes null and the status is kept, so callers can still recognise a
  // 401 with a plain text body.
  auto body = json::parse(resp->body);
  co_return std::pair<int, Json>(resp->status, body ? std::move(*body) : Json(nullptr));
}

// Sends once and sorts failures by code: "transport", "unauthorized", "bad-envelope", or the
// host's own code with its details. `method` is copied into the call because the messages below
// need it.
runtime::Task<std::expected<Json, HostRpcError>> host_rpc_once(Json payload, std::string origin,
                                                               std::string method) {
  auto r = co_await post_rpc_envelope(std::move(payload), origin, method);
  if (!r) co_return std::unexpected(HostRpcError{"transport", r.error(), nullptr});
  const auto& [status, body] = *r;
  // Tested before the envelope, since a 401 need not carry one and would otherwise be reported as
  // a bad format.
  if (status == 401)
    co_return std::unexpected(HostRpcError{
        "unauthorized",
        fmt::format("{} 未授权（401）：host 凭据缺失或已失效，请在设置里重新启动 DSH host。", method),
        nullptr});
  if (!is_server_response(body))
    co_return std::unexpected(HostRpcError{
        "bad-envelope", fmt::format("{} 响应格式不正确（非 server-response）", method), nullptr});
  // Only a boolean true is success; a missing `ok` or a text "true" is treated as a refusal.
  const Json& ok = at_or_null(body, "ok");
  if (ok.is_boolean() && ok.get<bool>()) co_return at_or_null(body, "value");
  const Json& e = at_or_null(body, "error");
  const Json& code = at_or_null(e, "code");
  const Json& message = at_or_null(e, "message");
  co_return std::unexpected(HostRpcError{
      code.is_string() ? code.get<std::string>() : "unknown",
      fmt::format("{} 被拒绝：{}", method, message.is_string() ? message.get<std::string>() : "未知错误"),
      at_or_null(e, "details")});
}

// For callers that need just a text on failure: the error's code and details are dropped. The
// order of the parameters differs from host_rpc_once.
runtime::Task<Result<Json>> host_rpc(std::string origin, std::string method, Json payload) {
  auto r = co_await host_rpc_once(std::move(payload), std::move(origin), std::move(method));
  if (!r) co_return fail(std::move(r.error().message));
  co_return std::move(*r);
}

// Sorts the answer into four kinds and has no error path of its own. It uses post_rpc_envelope
// directly, because the message for a bad envelope needs the HTTP status, which host_rpc_once does
// not return.
runtime::Task<DescribeOutcome> describe_host(std::string origin) {
  auto r = co_await post_rpc_envelope(Json::object(), std::move(origin), "settings/describe");
  DescribeOutcome out;
  if (!r) {
    out.kind = DescribeOutcome::Kind::unreachable;
    out.message = r.error();
    co_return out;
  }
  const auto& [status, body] = *r;
  if (status == 401) {
    out.kind = DescribeOutcome::Kind::unauthorized;
  } else if (!is_server_response(body)) {
    // `rejected` covers both an answer in the wrong format and a refusal by the host; the message
    // tells them apart.
    out.kind = DescribeOutcome::Kind::rejected;
    out.message = fmt::format("describe 响应格式不正确（HTTP {}）", status);
  } else if (const Json& ok = at_or_null(body, "ok"); ok.is_boolean() && ok.get<bool>()) {
    out.kind = DescribeOutcome::Kind::ready;
    out.value = at_or_null(body, "value");
  } else {
    const Json& m = at_or_null(at_or_null(body, "error"), "message");
    out.kind = DescribeOutcome::Kind::rejected;
    out.message = fmt::format("describe 被拒绝：{}", m.is_string() ? m.get<std::string>() : "未知错误");
  }
  co_return out;
}

}  // namespace quilm::dsh_host
