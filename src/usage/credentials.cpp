/*
 * Turns the two CLI login files into credential structs. Each read ends in one of three ways: a
 * value, missing (no login there) or unreadable (something is there but cannot be used). The file
 * text is loaded and checked first, then parsed, then picked apart by small helpers that answer
 * nullopt for a field of the wrong shape, so one odd field does not spoil the rest. Consent is not
 * checked here, so require_consent has to succeed before these readers are called.
 */
#include "usage/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "core/fs.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "history/text.h"
#include "usage/consent.h"

namespace quilm::usage_limits {

// The size of the number decides its unit: 1700000000 is below 1e12 and becomes 1700000000000,
// while 1700000000000 is kept as it is. Zero, negative and non-finite numbers give nullopt.
std::optional<int64_t> timestamp_ms(const Json& v) {
  if (v.is_number()) {
    double d = v.get<double>();
    if (v.is_number_integer() && !v.is_number_unsigned()) d = static_cast<double>(v.get<int64_t>());
    if (!std::isfinite(d) || d <= 0) return std::nullopt;
    if (d < 1e12) d *= 1000;
    // Converting a double of 2^63 or more to int64_t is undefined behaviour, so such values are
    // capped before the cast.
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(d);
  }
  if (v.is_string()) return history::parse_timestamp_ms(v.get<std::string>());
  return std::nullopt;
}

namespace credentials {

namespace {
constexpr size_t kMaxLoginFileBytes = 1 << 20;
}  // namespace

TextRead read_text_file(const std::filesystem::path& path) {
  // Without blocking: a FIFO put where a login file should be cannot hold the fetch.
  auto opened = fs::open_placed(path);
  if (!opened) {
    // Only a path that does not exist counts as missing. Something other than a regular file is
    // unreadable whatever its error number says.
    const int err = opened.error().error_number;
    const bool missing =
        opened.error().kind != fs::PathError::Kind::not_regular && (err == ENOENT || err == ENOTDIR);
    return {missing ? TextRead::Kind::missing : TextRead::Kind::unreadable, {}};
  }
  UniqueFd fd = std::move(*opened);
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t r = ::read(fd.get(), buf, sizeof buf);
    if (r < 0) {
      // A signal can interrupt the read before any data arrives; that is no failure, so it is
      // tried again.
      if (errno == EINTR) continue;
      return {TextRead::Kind::unreadable, {}};
    }
    if (r == 0) break;
    text.append(buf, static_cast<size_t>(r));
    // Checked after each chunk, so a file that never ends stops the loop at most one buffer past
    // the limit. Exactly 1048576 bytes still pass.
    if (text.size() > kMaxLoginFileBytes) return {TextRead::Kind::unreadable, {}};
  }
  if (!text::is_valid_utf8(text)) return {TextRead::Kind::unreadable, {}};
  // A file of nothing but white space is treated as no login, not as a damaged one.
  if (text::trim(text).empty()) return {TextRead::Kind::missing, {}};
  return {TextRead::Kind::text, std::move(text)};
}

std::optional<std::string> non_empty_text(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  auto t = text::trim(v.get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Numbers and booleans are accepted as text too, so 5 gives "5" and true gives "true". Null,
// arrays, objects and blank strings give nullopt.
std::optional<std::string> value_text(const Json& v) {
  if (v.is_string()) return non_empty_text(v);
  if (v.is_number()) return json::dump(v);
  if (v.is_boolean()) return std::string(v.get<bool>() ? "true" : "false");
  return std::nullopt;
}

// Decodes the part between the first and second dot, so "h.p.s" yields "p"; without a second dot
// the rest of the token is taken. Trailing '=' is cut off so that padded and unpadded tokens
// decode alike.
std::optional<Json> jwt_claims(std::string_view token) {
  auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto payload = token.substr(dot + 1);
  payload = payload.substr(0, payload.find('.'));
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  auto bytes = ids::base64url_decode(payload);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  auto j = json::parse(*bytes);
  if (!j) return std::nullopt;
  return std::move(*j);
}

// The wanted claim sits one level down, inside the object named by kOpenAiAuthClaim. A gap at
// either level gives nullopt, which lets callers try one token after another.
std::optional<std::string> auth_claim(const std::optional<Json>& claims, std::string_view name) {
  if (!claims || !claims->is_object()) return std::nullopt;
  auto ns = claims->find(kOpenAiAuthClaim);
  if (ns == claims->end() || !ns->is_object()) return std::nullopt;
  auto it = ns->find(name);
  if (it == ns->end()) return std::nullopt;
  return non_empty_text(*it);
}

namespace {
// The pointer refers into obj, so it is valid only while obj lives unchanged.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}
}  // namespace

CredentialRead<ClaudeCredentials> read_claude_file(const std::filesystem::path& path) {
  auto file = read_text_file(path);
  if (file.kind == TextRead::Kind::missing) return CredentialRead<ClaudeCredentials>::missing();
  if (file.kind == TextRead::Kind::unreadable) return CredentialRead<ClaudeCredentials>::unreadable();
  std::string_view t = text::trim(file.text);
  auto parsed = json::parse(t);
  if (!parsed) {
    // Some installations keep the file as the hexadecimal form of its JSON text.
    if (t.empty() || t.size() % 2 != 0) return CredentialRead<ClaudeCredentials>::unreadable();
    // The hexadecimal form of a JSON object begins with 7b, which is not JSON itself, so the first
    // parse fails and leads here.
    auto bytes = ids::unhex(t);
    if (!bytes || !text::is_valid_utf8(*bytes)) return CredentialRead<ClaudeCredentials>::unreadable();
    parsed = json::parse(*bytes);
    if (!parsed) return CredentialRead<ClaudeCredentials>::unreadable();
  }
  const Json* oauth = member(*parsed, "claudeAiOauth");
  // The file is sound but holds no such login, hence missing and not unreadable.
  if (!oauth || !oauth->is_object()) return CredentialRead<ClaudeCredentials>::missing();
  ClaudeCredentials c;
  // An absent or blank token still ends as a read value, unlike in the Codex reader, so callers
  // must check accessToken.
  if (auto* v = member(*oauth, "accessToken")) c.accessToken = non_empty_text(*v);
  if (auto* v = member(*oauth, "expiresAt")) c.expiresAt = timestamp_ms(*v);
  if (auto* v = member(*oauth, "subscriptionType")) c.subscriptionType = value_text(*v);
  if (auto* v = member(*oauth, "rateLimitTier")) c.rateLimitTier = value_text(*v);
  return CredentialRead<ClaudeCredentials>::of(std::move(c));
}

CredentialRead<CodexCredentials> read_codex_auth_file(const std::filesystem::path& path) {
  auto file = read_text_file(path);
  if (file.kind == TextRead::Kind::missing) return CredentialRead<CodexCredentials>::missing();
  if (file.kind == TextRead::Kind::unreadable) return CredentialRead<CodexCredentials>::unreadable();
  auto parsed = json::parse(text::trim(file.text));
  if (!parsed) return CredentialRead<CodexCredentials>::unreadable();
  const Json* tokens = member(*parsed, "tokens");
  if (!tokens) return CredentialRead<CodexCredentials>::missing();
  const Json* access = member(*tokens, "access_token");
  std::optional<std::string> access_token = access ? non_empty_text(*access) : std::nullopt;
  if (!access_token) return CredentialRead<CodexCredentials>::missing();
  // A token that is not a JWT just leaves the claims empty; the login is still returned.
  auto access_claims = jwt_claims(*access_token);
  std::optional<Json> identity_claims;
  if (auto* id = member(*tokens, "id_token"))
    if (auto t = non_empty_text(*id)) identity_claims = jwt_claims(*t);
  CodexCredentials c;
  c.accessToken = access_token;
  // The account id stored in the file wins, then the access token's claim, then the identity
  // token's. The plan type follows the same order but has no field of its own in the file.
  if (auto* a = member(*tokens, "account_id")) c.accountId = non_empty_text(*a);
  if (!c.accountId) c.accountId = auth_claim(access_claims, "chatgpt_account_id");
  if (!c.accountId) c.accountId = auth_claim(identity_claims, "chatgpt_account_id");
  c.planType = auth_claim(access_claims, "chatgpt_plan_type");
  if (!c.planType) c.planType = auth_claim(identity_claims, "chatgpt_plan_type");
  // The expiry comes from the access token alone, since the identity token may end at another
  // time. JWT times are in seconds, which timestamp_ms turns into milliseconds.
  if (access_claims)
    if (auto* e = member(*access_claims, "exp")) c.exp = timestamp_ms(*e);
  return CredentialRead<CodexCredentials>::of(std::move(c));
}

// The path is worked out and the file read on each call, so a new login is seen at the next read.
CredentialRead<ClaudeCredentials> read_claude() { return read_claude_file(claude_credentials_path()); }
CredentialRead<CodexCredentials> read_codex_auth() { return read_codex_auth_file(codex_auth_path()); }

}  // namespace credentials

}  // namespace quilm::usage_limits
