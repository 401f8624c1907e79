// Reading the Claude and Codex CLI logins. What is read stays in memory: no token reaches a log
// line, a file, an error text or an answer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace quilm::usage_limits {

// Numbers below 1e12 are seconds; strings are integer texts or RFC 3339 times.
std::optional<int64_t> timestamp_ms(const Json& value);

template <class T>
struct CredentialRead {
  enum class Kind { read, missing, unreadable };
  Kind kind = Kind::missing;
  T value{};
  static CredentialRead of(T v) { return {Kind::read, std::move(v)}; }
  static CredentialRead missing() { return {Kind::missing, {}}; }
  static CredentialRead unreadable() { return {Kind::unreadable, {}}; }
};

struct ClaudeCredentials {
  std::optional<int64_t> expiresAt;
  std::optional<std::string> accessToken;
  std::optional<std::string> subscriptionType;
  std::optional<std::string> rateLimitTier;
};

struct CodexCredentials {
  std::optional<int64_t> exp;
  std::optional<std::string> accessToken;
  std::optional<std::string> accountId;
  std::optional<std::string> planType;
};

namespace credentials {

// The member of a token's claims that holds the account details of the ChatGPT login.
inline constexpr std::string_view kOpenAiAuthClaim = "https://api.openai.com/auth";

struct TextRead {
  enum class Kind { text, missing, unreadable } kind = Kind::missing;
  std::string text;
};
TextRead read_text_file(const std::filesystem::path& path);
std::optional<std::string> non_empty_text(const Json& value);
std::optional<std::string> value_text(const Json& value);
std::optional<Json> jwt_claims(std::string_view token);
std::optional<std::string> auth_claim(const std::optional<Json>& claims, std::string_view name);

CredentialRead<ClaudeCredentials> read_claude_file(const std::filesystem::path& path);
CredentialRead<CodexCredentials> read_codex_auth_file(const std::filesystem::path& path);
CredentialRead<ClaudeCredentials> read_claude();
CredentialRead<CodexCredentials> read_codex_auth();

}  // namespace credentials

// How the limits fetch reads logins; tests give their own.
class CredentialReader {
 public:
  virtual ~CredentialReader() = default;
  virtual CredentialRead<ClaudeCredentials> read_claude() = 0;
  virtual CredentialRead<CodexCredentials> read_codex() = 0;
};

// Reads the real login files.
class FileCredentialReader final : public CredentialReader {
 public:
  CredentialRead<ClaudeCredentials> read_claude() override { return credentials::read_claude(); }
  CredentialRead<CodexCredentials> read_codex() override { return credentials::read_codex_auth(); }
};

}  // namespace quilm::usage_limits
