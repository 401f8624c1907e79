// The memory review: a language model reads the latest stretch of a bot's conversation and decides
// what to keep. The review borrows the model channel (base URL, key, model) of the provider the
// bot's engine runs on, asks once with a fixed prompt, and submits the add / replace / remove ops of
// its answer through the approval queue with origin "review", so a bot with write approval gets them
// queued. At most one review runs per bot at a time.
//
// Every failure becomes a `ReviewOutcome`; the command never answers an error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http.h"
#include "core/json.h"
#include "core/result.h"
#include "memory/pending.h"
#include "settings/config.h"
#include "settings/fwd.h"

namespace quilm::memory::review {

struct ReviewOutcome {
  std::string status;  // "skipped", "failed", "empty", "applied", "staged"
  std::uint64_t applied = 0;
  std::uint64_t staged = 0;
  std::uint64_t failed = 0;
  std::optional<std::string> message;
  std::int64_t at = 0;
  bool operator==(const ReviewOutcome&) const = default;
};
Json to_json(const ReviewOutcome& o);

struct ReviewChannel {
  std::string kind;  // "anthropic", "openai", "openai-responses"
  std::string baseUrl;
  std::string apiKey;
  std::string model;
  bool operator==(const ReviewChannel&) const = default;
};

struct ReviewOp {
  MemoryTarget target = MemoryTarget::Memory;
  MemoryOp op;
};

// A running review of one bot. Releasing it (destruction) lets the next review of that bot run, so
// an early return, an exception or a dropped task all free the bot.
class Claim {
 public:
  explicit Claim(std::string bot_id) : bot_id_(std::move(bot_id)) {}
  Claim(Claim&& o) noexcept : bot_id_(std::move(o.bot_id_)), held_(std::exchange(o.held_, false)) {}
  Claim& operator=(Claim&&) = delete;
  Claim(const Claim&) = delete;
  ~Claim();
  const std::string& bot_id() const { return bot_id_; }

 private:
  std::string bot_id_;
  bool held_ = true;
};

// None when a review of that bot is already running.
std::optional<Claim> claim_bot(std::string_view bot_id);

Result<ReviewChannel> resolve_channel(std::string_view engine, const Json& provider,
                                      const std::optional<std::string>& model);
std::vector<std::string> candidate_endpoints(const ReviewChannel& channel);
std::string build_prompt(std::string_view notes, std::uint64_t notes_used, std::uint64_t notes_limit,
                         std::string_view profile, std::uint64_t profile_used, std::uint64_t profile_limit,
                         std::string_view transcript);
std::string clip_transcript(std::string_view transcript);
Json build_request_body(const ReviewChannel& channel, std::string_view prompt);
http::Headers request_headers(const ReviewChannel& channel);
std::string http_error_text(int status, std::string_view body);
std::optional<std::string> extract_reply_text(const ReviewChannel& channel, const Json& reply);
// (ops, number of ignored elements), or why the reply holds no ops object.
Result<std::pair<std::vector<ReviewOp>, std::size_t>> parse_ops(std::string_view reply);

struct Applied {
  std::uint64_t applied = 0;
  std::uint64_t staged = 0;
  std::uint64_t failed = 0;
  std::optional<std::string> first_error;
};
Applied apply_ops(db::Db& db, std::string_view bot_id, const std::vector<ReviewOp>& ops);

// What the review reaches outside its arguments; tests replace the HTTP options (the loopback
// server needs no proxy) and keep the rest.
struct ReviewEnv {
  config::SyncProviderFiles sync;
  http::ClientOptions http{.connect_timeout = std::chrono::seconds(10),
                           .timeout = std::chrono::seconds(60),
                           .follow_redirects = false};
};

ReviewOutcome review_conversation(db::Db& db, const ReviewEnv& env, std::string_view bot_id,
                                  std::string_view engine, const std::optional<std::string>& provider_id,
                                  const std::optional<std::string>& model, std::string_view transcript);

// The command body (run on the blocking pool).
ReviewOutcome memory_review(db::Db& db, config::ConfigStore& store, std::string botId, std::string engine,
                            std::optional<std::string> providerId, std::optional<std::string> model,
                            std::string transcript);

}  // namespace quilm::memory::review
