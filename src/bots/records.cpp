/*
 * Ties the bot records to their JSON form: each table pairs a key with a field and, where needed,
 * a flag for how that key is read or written. Settings travel as BotMeta in bot.json, while the
 * two long texts join them only in Bot. The functions at the end move a bot between these two
 * shapes, so a field added to one record has to be added to the other, to its table and to both
 * converters.
 */
#include "bots/records.h"

#include "core/record.h"

namespace quilm::bots {

// The three `no_write` keys are lost when an avatar is read and written back, so whatever they
// hold must be carried into the other fields before a save if it is to last.
QUILM_JSON_DEFINE(BotAvatar) = {
    {"type", &R::type},
    {"value", &R::value, skip_none},
    {"foldShape", &R::foldShape, skip_none},
    {"eyes", &R::eyes, skip_none},
    {"hue", &R::hue, skip_none},
    {"saturation", &R::saturation, skip_none},
    {"lightness", &R::lightness, skip_none},
    {"shape", &R::shape, no_write},
    {"color", &R::color, no_write},
    {"face", &R::face, no_write},
};

QUILM_JSON_DEFINE(BotCapabilities) = {
    {"skills", &R::skills, defaulted},
    {"tools", &R::tools, defaulted},
    {"mcpServers", &R::mcpServers, defaulted},
};

QUILM_JSON_DEFINE(BotRuntime) = {
    {"kind", &R::kind},
    {"model", &R::model},
    {"cwd", &R::cwd},
    {"extraArgs", &R::extraArgs, defaulted},
    {"permissionMode", &R::permissionMode},
};

QUILM_JSON_DEFINE(BotMemoryConfig) = {
    {"enabled", &R::enabled},
    {"writeApproval", &R::writeApproval},
    {"memoryCharLimit", &R::memoryCharLimit},
    {"reviewEnabled", &R::reviewEnabled},
    {"reviewEveryNTurns", &R::reviewEveryNTurns},
};

QUILM_JSON_DEFINE(BotMeta) = {
    {"id", &R::id},
    {"slug", &R::slug},
    {"name", &R::name},
    {"title", &R::title},
    {"description", &R::description},
    {"avatar", &R::avatar},
    {"capabilities", &R::capabilities, defaulted},
    {"runtime", &R::runtime, defaulted},
    {"memory", &R::memory, defaulted},
    {"source", &R::source},
    {"builtinId", &R::builtinId},
    {"pinned", &R::pinned, defaulted},
    {"hidden", &R::hidden, defaulted},
    {"schemaVersion", &R::schemaVersion},
    {"createdAt", &R::createdAt},
    {"updatedAt", &R::updatedAt},
};

QUILM_JSON_DEFINE(Bot) = {
    {"id", &R::id},
    {"slug", &R::slug},
    {"name", &R::name},
    {"title", &R::title},
    {"description", &R::description},
    {"avatar", &R::avatar},
    {"soul", &R::soul},
    {"instructions", &R::instructions},
    {"capabilities", &R::capabilities},
    {"runtime", &R::runtime},
    {"memory", &R::memory},
    {"source", &R::source},
    {"builtinId", &R::builtinId},
    {"pinned", &R::pinned},
    {"hidden", &R::hidden},
    {"schemaVersion", &R::schemaVersion},
    {"createdAt", &R::createdAt},
    {"updatedAt", &R::updatedAt},
};

QUILM_JSON_DEFINE(BotCreate) = {
    {"name", &R::name},     {"title", &R::title},   {"description", &R::description},
    {"avatar", &R::avatar}, {"soul", &R::soul},     {"instructions", &R::instructions},
    {"slug", &R::slug},     {"source", &R::source}, {"builtinId", &R::builtinId},
};

QUILM_JSON_DEFINE(BotPatch) = {
    {"name", &R::name},
    {"slug", &R::slug},
    {"title", &R::title},
    {"description", &R::description},
    {"avatar", &R::avatar},
    {"soul", &R::soul},
    {"instructions", &R::instructions},
    {"capabilities", &R::capabilities},
    {"runtime", &R::runtime},
    {"memory", &R::memory},
    {"pinned", &R::pinned},
    {"hidden", &R::hidden},
};

QUILM_JSON_DEFINE(LegacyAgent) = {
    {"id", &R::id, defaulted}, {"name", &R::name, defaulted}, {"prompt", &R::prompt},
    {"icon", &R::icon},        {"createdAt", &R::createdAt},
};

QUILM_JSON_DEFINE(AgentStoreV1) = {
    {"agents", &R::agents, defaulted},
};

QUILM_JSON_DEFINE(LegacyAppAgent) = {
    {"id", &R::id, defaulted}, {"name", &R::name},           {"prompt", &R::prompt},
    {"icon", &R::icon},        {"createdAt", &R::createdAt},
};

QUILM_JSON_DEFINE(LegacyAppAgentFile) = {
    {"agents", &R::agents, defaulted},
};

// BotMeta and Bot start from this value. checked_runtime puts the same two words in place of empty
// strings, so a changed default has to be changed there too.
BotRuntime BotRuntime::default_runtime() {
  BotRuntime r;
  r.kind = "direct";
  r.permissionMode = "ask";
  return r;
}

// write_bot_dir saves just what this copies: a field forgotten here would be written with its
// initial value and the bot's own setting lost at the next save.
BotMeta meta_of(const Bot& b) {
  return BotMeta{
      .id = b.id,
      .slug = b.slug,
      .name = b.name,
      .title = b.title,
      .description = b.description,
      .avatar = b.avatar,
      .capabilities = b.capabilities,
      .runtime = b.runtime,
      .memory = b.memory,
      .source = b.source,
      .builtinId = b.builtinId,
      .pinned = b.pinned,
      .hidden = b.hidden,
      .schemaVersion = b.schemaVersion,
      .createdAt = b.createdAt,
      .updatedAt = b.updatedAt,
  };
}

// The strings are moved, not copied. write_all_bots depends on that for `soul` and `instructions`,
// since it takes the same buffers back out of the Bot afterwards.
Bot bot_of(BotMeta m, std::string soul, std::string instructions) {
  return Bot{
      .id = std::move(m.id),
      .slug = std::move(m.slug),
      .name = std::move(m.name),
      .title = std::move(m.title),
      .description = std::move(m.description),
      .avatar = std::move(m.avatar),
      .soul = std::move(soul),
      .instructions = std::move(instructions),
      .capabilities = std::move(m.capabilities),
      .runtime = std::move(m.runtime),
      .memory = m.memory,
      .source = std::move(m.source),
      .builtinId = std::move(m.builtinId),
      .pinned = m.pinned,
      .hidden = m.hidden,
      .schemaVersion = m.schemaVersion,
      .createdAt = m.createdAt,
      .updatedAt = m.updatedAt,
  };
}

std::string bot_json_text(const BotMeta& meta) {
  std::string out = json::write_pretty(meta);
  out.push_back('\n');
  return out;
}

}  // namespace quilm::bots
