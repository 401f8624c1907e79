/*
 * Turns the agents of two older JSON files into bot folders, each file handled by its own entry
 * point and its own database marker. Both check the marker, read the file, build bots through
 * legacy_bot and write them with write_bot_dir, setting the marker last. An error that returns
 * early leaves the marker unset, so the next call starts over and passes by agents whose folder
 * already exists. Agents with an invalid name or id are logged and left out.
 */
#include "bots/migrate.h"

#include <fmt/format.h>

#include <set>
#include <system_error>

#include "bots/avatar.h"
#include "bots/store.h"
#include "core/fs.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/record.h"
#include "core/text.h"
#include "core/time.h"
#include "settings/legacy_import.h"
#include "settings/paths.h"

namespace quilm::bots {

namespace stdfs = std::filesystem;

namespace {

// 64 MiB, the read limit for both older files and for the copy made as a backup.
constexpr std::size_t kMaxLegacyFileBytes = 64u << 20;

// The database lock is held for the one statement only, never across the file work.
bool marker_done(db::Db& db, std::string_view key) {
  auto w = db.writer();
  return db::marker_set(*w, key);
}

Result<void> mark_done(db::Db& db, std::string_view key) {
  auto w = db.writer();
  return db::write_marker(*w, key);
}

Result<std::string> read_utf8(const stdfs::path& path) {
  auto bytes = fs::read_file_reason(path, kMaxLegacyFileBytes);
  if (!bytes) return bytes;
  // Bad encoding is reported as a read error, so the callers stop before the parser sees the text.
  if (!text::is_valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
  return bytes;
}

bool folder_exists(const stdfs::path& root, const std::string& id) {
  // The error-code overload does not throw; a failed lookup counts as no folder.
  std::error_code ec;
  return stdfs::is_directory(root / id, ec);
}

// The slugs taken so far: listed once, on the first agent that needs one, then kept up to date
// (no bot command runs during start-up).
class Slugs {
 public:
  explicit Slugs(stdfs::path root) : root_(std::move(root)) {}
  Result<std::string> take(std::string_view name, std::string_view id) {
    if (!taken_) taken_ = QTRY(taken_slugs(root_));
    std::string slug = QTRY(free_slug(*taken_, slug_from_name(name, id)));
    // Recorded at once, so that free_slug sees it when a later agent has the same name.
    taken_->insert(slug);
    return slug;
  }

 private:
  stdfs::path root_;
  std::optional<std::set<std::string>> taken_;
};

// The old prompt becomes the bot's soul, trimmed; without a prompt the soul keeps its default.
// Both timestamps start at the creation time.
Bot legacy_bot(std::string id, std::string slug, std::string name, const std::optional<std::string>& prompt,
               BotAvatar avatar, std::uint64_t created_at) {
  Bot bot;
  bot.id = std::move(id);
  bot.slug = std::move(slug);
  bot.name = std::move(name);
  bot.avatar = std::move(avatar);
  if (prompt) bot.soul = std::string(text::trim(*prompt));
  bot.source = "custom";
  bot.createdAt = bot.updatedAt = created_at;
  return bot;
}

// A clock reading below zero becomes 0, since the cast would turn it into a huge number.
std::uint64_t legacy_now() { return static_cast<std::uint64_t>(std::max<std::int64_t>(util::now_ms(), 0)); }

}  // namespace

Result<void> import_legacy_agents(db::Db& db) {
  if (marker_done(db, kLegacyAgentsMarker)) return {};
  const stdfs::path file = paths::legacy_agent_json_path();
  std::error_code ec;
  // With no file the marker is still set, so a file that appears later is not imported.
  if (stdfs::is_regular_file(file, ec)) {
    auto text = read_utf8(file);
    if (!text) return fail(fmt::format("read {}: {}", file.string(), text.error()));
    auto doc = json::read_text<LegacyAppAgentFile>(*text);
    // Text that cannot be parsed ends the import with the marker unset; migrate_agents_json only
    // logs that case and goes on.
    if (!doc) return fail(fmt::format("parse {}: {}", file.string(), doc.error()));
    const stdfs::path root = bots_dir();
    Slugs slugs(root);
    for (auto& [key, agent] : doc->agents) {
      std::string id(text::trim(agent.id));
      // A blank id falls back to the key the agent is stored under.
      if (id.empty()) id = key;
      auto name = validate_name(agent.name);
      if (!name || !is_valid_bot_id(id)) {
        log::line("bots", fmt::format("skipping invalid legacy agent {}", id));
        continue;
      }
      // An existing folder is left untouched, which also lets a repeated run continue after the
      // agents it already wrote.
      if (folder_exists(root, id)) continue;
      std::string slug = QTRY(slugs.take(*name, id));
      // This file's time may be negative; such a value, like a missing one, is replaced by the
      // current time.
      const std::uint64_t created = agent.createdAt && *agent.createdAt >= 0
                                        ? static_cast<std::uint64_t>(*agent.createdAt)
                                        : legacy_now();
      // The seed is fixed, so agents without an emoji icon all get the same generated look.
      BotAvatar avatar = legacy_avatar(agent.icon, "legacy");
      QTRY_VOID(write_bot_dir(
          root, legacy_bot(id, std::move(slug), std::move(*name), agent.prompt, std::move(avatar), created)));
    }
  }
  return mark_done(db, kLegacyAgentsMarker);
}

Result<std::size_t> migrate_agents_json(db::Db& db) {
  if (marker_done(db, kAgentsToBotsMarker)) return 0;
  const stdfs::path file = paths::app_home() / "agents.json";
  std::size_t count = 0;
  std::error_code ec;
  if (stdfs::is_regular_file(file, ec)) {
    const stdfs::path backup = paths::app_home() / "agents.json.migrated.bak";
    std::error_code exists_ec;
    // symlink_status does not follow links, so even a dangling link counts as an existing backup
    // and is kept.
    if (!stdfs::exists(stdfs::symlink_status(backup, exists_ec))) {
      // The raw bytes are copied before any UTF-8 check or parsing, so a file that fails either
      // still has its backup.
      auto bytes = fs::read_file_reason(file, kMaxLegacyFileBytes);
      if (!bytes) return fail(fmt::format("Failed to back up {}: {}", file.string(), bytes.error()));
      // Never over an existing file, also one that appeared since the check.
      if (auto r = fs::write_file_atomic(backup, *bytes, {.no_replace = true}); !r)
        return fail(fmt::format("Failed to back up {}: {}", file.string(), r.error()));
    }
    auto text = read_utf8(file);
    if (!text) return fail(fmt::format("Failed to read {}: {}", file.string(), text.error()));
    auto doc = json::read_text<AgentStoreV1>(*text);
    if (!doc) {
      log::line("bots", fmt::format("cannot parse {}: {}", file.string(), doc.error()));
    } else {
      const stdfs::path root = bots_dir();
      Slugs slugs(root);
      for (LegacyAgent& agent : doc->agents) {
        auto name = validate_name(agent.name);
        if (!name) {
          log::line("bots", fmt::format("skipping migration of blank-named agent {}", agent.id));
          continue;
        }
        std::string id(text::trim(agent.id));
        // This list has no key to fall back on, so a blank id is replaced by a random one.
        if (id.empty()) id = ids::uuid_v4();
        if (!is_valid_bot_id(id)) {
          log::line("bots", fmt::format("skipping invalid legacy agent {}", id));
          continue;
        }
        if (folder_exists(root, id)) continue;
        std::string slug = QTRY(slugs.take(*name, id));
        // The id is the seed here, so looks vary between agents but stay fixed for a given id.
        BotAvatar avatar = legacy_avatar(agent.icon, id);
        const std::uint64_t created = agent.createdAt ? *agent.createdAt : legacy_now();
        QTRY_VOID(write_bot_dir(root, legacy_bot(id, std::move(slug), std::move(*name), agent.prompt,
                                                 std::move(avatar), created)));
        // Counts only the folders written in this run; skipped agents are not included.
        ++count;
      }
    }
    std::error_code rename_ec;
    // Renamed only after the loop, because a run that returned early needs to find the file again.
    // A failed rename is just logged, as the marker alone keeps the next call from repeating the
    // work.
    stdfs::rename(file, paths::app_home() / "agents.json.v1", rename_ec);
    if (rename_ec)
      log::line("bots",
                fmt::format("could not retire {}: {}", file.string(), fs::errno_text(rename_ec.value())));
  }
  QTRY_VOID(mark_done(db, kAgentsToBotsMarker));
  return count;
}

}  // namespace quilm::bots
