// The bot records as bot.json and the commands carry them, and the avatar rules.
#include "bots/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>

#include "bots/avatar.h"
#include "bots/store.h"
#include "core/json.h"
#include "core/record.h"
#include "support/files.h"
#include "support/golden.h"
#include "support/temp_dir.h"

namespace quilm::bots {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::J;

// A complete bot.json with `extra` spliced in before its last key (so that a key can be given
// twice or replaced by the later of two) and `drop` keys removed.
std::string meta_text(std::string_view extra = "", std::initializer_list<std::string_view> drop = {}) {
  // The text is spliced by hand because a parsed document cannot hold the same key twice. The
  // object is dumped without updatedAt, its closing brace is taken off, and `extra` and updatedAt
  // are appended. With "name":"again" as `extra` the text ends in
  // "createdAt":1,"name":"again","updatedAt":2}.
  Json doc = J(R"({"id":"b1","slug":"s","name":"N","title":"T","description":"D",
      "avatar":{"type":"generated"},
      "capabilities":{"skills":[],"tools":[],"mcpServers":[]},
      "runtime":{"kind":"direct","model":null,"cwd":null,"extraArgs":[],"permissionMode":"ask"},
      "memory":{"enabled":true,"writeApproval":false,"memoryCharLimit":2200,"reviewEnabled":true,"reviewEveryNTurns":5},
      "source":"custom","builtinId":null,"pinned":false,"hidden":false,"schemaVersion":1,"createdAt":1})");
  for (std::string_view k : drop) doc.erase(std::string(k));
  std::string text = doc.dump();
  text.pop_back();
  if (!extra.empty()) text += "," + std::string(extra);
  return text + R"(,"updatedAt":2})";
}

TEST(BotRecords, BotJsonReadingTable) {
  // The first row's check captures this by reference, so it must be declared before the table and
  // live as long.
  const BotMemoryConfig defaults{};
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // leading part of the error; empty: readable
    std::function<void(const BotMeta&)> check = nullptr;
  };
  // Defaults apply to a whole absent key, not to what is inside it. An absent memory or runtime
  // gets its default, but a memory that is given must be complete and a runtime must name kind and
  // permissionMode. The lists in capabilities may each be left out. Title may be null or absent
  // alike, while null is an error for pinned and memory. The runtime kind and the schema version
  // are not checked against known values here. An unknown key is read past and is gone when the
  // record is written again.
  const std::vector<Case> cases = {
      {"memory absent", meta_text("", {"memory"}), "",
       [&](const BotMeta& m) {
         EXPECT_EQ(m.memory, defaults);
         EXPECT_TRUE(m.memory.enabled && m.memory.reviewEnabled && !m.memory.writeApproval);
         EXPECT_EQ(m.memory.memoryCharLimit, 2200u);
         EXPECT_EQ(m.memory.reviewEveryNTurns, 5u);
       }},
      {"memory with only enabled", meta_text(R"("memory":{"enabled":true})", {"memory"}),
       "missing field `writeApproval`"},
      {"memory empty", meta_text(R"("memory":{})", {"memory"}), "missing field `enabled`"},
      {"memory null", meta_text(R"("memory":null)", {"memory"}), "invalid type: null"},
      {"runtime absent", meta_text("", {"runtime"}), "",
       [](const BotMeta& m) { EXPECT_EQ(m.runtime, BotRuntime::default_runtime()); }},
      {"runtime kind alone", meta_text(R"("runtime":{"kind":"codex"})", {"runtime"}),
       "missing field `permissionMode`"},
      {"runtime unknown kind", meta_text(R"("runtime":{"kind":"robot","permissionMode":"x"})", {"runtime"}),
       "",
       [](const BotMeta& m) {
         EXPECT_EQ(m.runtime.kind, "robot");
         EXPECT_EQ(m.runtime.permissionMode, "x");
         EXPECT_TRUE(m.runtime.extraArgs.empty());
       }},
      {"capabilities skills only", meta_text(R"("capabilities":{"skills":["a"]})", {"capabilities"}), "",
       [](const BotMeta& m) {
         EXPECT_EQ(m.capabilities.skills, std::vector<std::string>{"a"});
         EXPECT_TRUE(m.capabilities.tools.empty() && m.capabilities.mcpServers.empty());
       }},
      {"createdAt negative", meta_text(R"("createdAt":-1)", {"createdAt"}), "invalid value: integer `-1`"},
      {"createdAt fraction", meta_text(R"("createdAt":1.5)", {"createdAt"}), "invalid type: floating point"},
      {"schemaVersion above u32", meta_text(R"("schemaVersion":4294967296)", {"schemaVersion"}),
       "invalid value: integer `4294967296`"},
      {"schemaVersion 7", meta_text(R"("schemaVersion":7)", {"schemaVersion"}), "",
       [](const BotMeta& m) { EXPECT_EQ(m.schemaVersion, 7u); }},
      {"name twice", meta_text(R"("name":"again")"), "duplicate field `name`"},
      {"title null", meta_text(R"("title":null)", {"title"}), "",
       [](const BotMeta& m) { EXPECT_FALSE(m.title); }},
      {"title absent", meta_text("", {"title"}), "", [](const BotMeta& m) { EXPECT_FALSE(m.title); }},
      {"pinned null", meta_text(R"("pinned":null)", {"pinned"}), "invalid type: null"},
      {"unknown top-level key", meta_text(R"("color":"red")"), "",
       [](const BotMeta& m) { EXPECT_EQ(bot_json_text(m).find("color"), std::string::npos); }},
      {"avatar without type", meta_text(R"("avatar":{"value":"x"})", {"avatar"}), "missing field `type`"},
      {"source absent", meta_text("", {"source"}), "missing field `source`"},
      {"not an object", "\"bot\"", "invalid type: string \"bot\""},
      {"array form, complete without defaults",
       R"(["b1","s","N",null,null,{"type":"emoji","value":"x"},{"skills":[]},{"kind":"direct","permissionMode":"ask"},
          {"enabled":true,"writeApproval":true,"memoryCharLimit":300,"reviewEnabled":false,"reviewEveryNTurns":2},
          "custom",null,true,false,1,3,4])",
       "",
       [](const BotMeta& m) {
         EXPECT_EQ(m.avatar.value, "x");
         EXPECT_TRUE(m.pinned);
         EXPECT_TRUE(m.memory.writeApproval);
         EXPECT_EQ(m.updatedAt, 4u);
       }},
      {"array form too short", R"(["b1","s","N",null,null,{"type":"x"}])",
       "invalid length 9, expected struct BotMeta with 16 elements"},
      {"array form too long", R"(["b1","s","N",null,null,{"type":"x"},{},{"kind":"k","permissionMode":"p"},
          {"enabled":true,"writeApproval":true,"memoryCharLimit":3,"reviewEnabled":false,"reviewEveryNTurns":2},
          "custom",null,true,false,1,3,4,"surplus"])",
       "trailing characters"},
  };
  // The array form gives the 16 fields in record order. The short row has six elements, yet the
  // error says 9: capabilities, runtime and memory, at positions 6 to 8, fall back to their
  // defaults, and source at position 9 is the first without one. One element too many is reported
  // as trailing characters and not as a wrong length.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = json::read_text<BotMeta>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      if (c.check) c.check(*got);
    } else {
      ASSERT_FALSE(got);
      // Only the start is compared, as the position that follows depends on the length of the
      // whole text; the next check asks just that a position is there.
      EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
      EXPECT_NE(got.error().find(" at line "), std::string::npos) << got.error();
    }
  }
}

// These records differ in what may be missing. A new bot needs just a name, and a patch needs
// nothing.
TEST(BotRecords, ArgumentAndLegacyRecords) {
  auto create = json::read_value<BotCreate>(J(R"({"name":"x"})"));
  ASSERT_TRUE(create) << create.error();
  EXPECT_EQ(create->name, "x");
  EXPECT_FALSE(create->avatar || create->slug || create->soul);
  EXPECT_EQ(json::read_value<BotCreate>(J("{}")).error(), "missing field `name`");

  auto empty_patch = json::read_value<BotPatch>(J("{}"));
  ASSERT_TRUE(empty_patch);
  EXPECT_FALSE(empty_patch->name || empty_patch->memory || empty_patch->pinned);
  // In a patch null means the same as absent: leave the value alone. It cannot be used to clear a
  // flag.
  auto null_pinned = json::read_value<BotPatch>(J(R"({"pinned":null})"));
  ASSERT_TRUE(null_pinned);
  EXPECT_FALSE(null_pinned->pinned);
  // A patch replaces memory as a whole, so the settings given must be complete, just as in
  // bot.json.
  EXPECT_EQ(json::read_value<BotPatch>(J(R"({"memory":{}})")).error(), "missing field `enabled`");
  auto caps = json::read_value<BotPatch>(J(R"({"capabilities":{"tools":["t"]}})"));
  ASSERT_TRUE(caps);
  // Skills was not given and comes out as an empty list. After reading, nothing tells a list that
  // was left out from one that was emptied on purpose.
  EXPECT_TRUE(caps->capabilities->skills.empty());

  auto app_file = json::read_text<LegacyAppAgentFile>(R"({"agents":{"a":{"name":"A"},"b":{"id":"b"}}})");
  // The older application's entries must have a name and one bad entry fails the file. Entries of
  // the agent store below have defaults for everything, so it is the migration that has to deal
  // with an empty id or name.
  ASSERT_FALSE(app_file);
  EXPECT_TRUE(app_file.error().starts_with("missing field `name`")) << app_file.error();
  auto entry = json::read_text<AgentStoreV1>(R"({"agents":[{}]})");
  ASSERT_TRUE(entry) << entry.error();
  ASSERT_EQ(entry->agents.size(), 1u);
  EXPECT_EQ(entry->agents[0].id, "");
  EXPECT_EQ(entry->agents[0].name, "");
  EXPECT_TRUE(json::read_text<AgentStoreV1>("{}")->agents.empty());
  EXPECT_TRUE(json::read_text<LegacyAppAgentFile>("{}")->agents.empty());
  // The legacy application's time is signed, the agent store's is not.
  EXPECT_EQ(json::read_text<LegacyAppAgentFile>(R"({"agents":{"a":{"name":"A","createdAt":-5}}})")
                ->agents.at("a")
                .createdAt,
            -5);
  // The sign decides: -5 is refused here, while the legacy import reads it and then replaces it.
  EXPECT_FALSE(json::read_text<AgentStoreV1>(R"({"agents":[{"createdAt":-5}]})"));
}

// Every value is there to show something in the output: a control character, a slash and a
// non-ASCII letter in the name, quotes and a line break in the description, whole and fractional
// numbers in the avatar, a list that stays empty, and times that do not fit in 32 bits.
Bot full_bot() {
  Bot b;
  b.id = "0b6f1f8e-2a51-4a8e-9a7c-5d1c2b3a4f60";
  b.slug = "writer";
  b.name = "Writer \x01/é";
  b.title = "Editor";
  b.description = "Writes \"well\"\n";
  b.avatar = {.type = "generated",
              .foldShape = "star",
              .eyes = "happy",
              .hue = 200,
              .saturation = 50.5,
              .lightness = 40};
  b.soul = "be kind";
  b.instructions = "# rules";
  b.capabilities = {.skills = {"a"}, .tools = {"t1", "t2"}, .mcpServers = {}};
  b.runtime = {.kind = "codex", .model = "m", .cwd = "/w", .extraArgs = {"--x"}, .permissionMode = "full"};
  b.memory = {.enabled = true,
              .writeApproval = true,
              .memoryCharLimit = 300,
              .reviewEnabled = false,
              .reviewEveryNTurns = 3};
  b.source = "builtin";
  b.builtinId = "writer";
  b.pinned = true;
  b.schemaVersion = 1;
  b.createdAt = 1700000000000;
  b.updatedAt = 1700000000001;
  return b;
}

TEST(BotRecords, BotJsonGoldenFilesAndASecondReader) {
  Bot minimal;
  minimal.id = "m";
  minimal.slug = "m";
  minimal.name = "M";
  minimal.source = "custom";
  // Copied before the minimal bot gets its avatar type. The old key `shape` is set on purpose, to
  // show that it is not written.
  Bot emoji = minimal;
  emoji.avatar = {.type = "emoji", .value = "🙂", .shape = "circle"};
  minimal.avatar.type = "generated";
  const std::pair<std::string, Bot> cases[] = {{"full", full_bot()}, {"minimal", minimal}, {"emoji", emoji}};
  // QUILM_TEST_DATA has to be set before the test starts, as the path is built from it directly.
  const stdfs::path dir = stdfs::path(std::getenv("QUILM_TEST_DATA")) / "bots";
  quilm::testing::TempDir tmp;
  for (const auto& [name, bot] : cases) {
    SCOPED_TRACE(name);
    const std::string text = bot_json_text(meta_of(bot));
    const stdfs::path golden = dir / (name + ".bot.json");
    // In this mode the files are written from the current output and not compared, so such a run
    // says nothing about whether the format has changed. The checks after it still apply.
    if (quilm::testing::regenerate_golden()) {
      stdfs::create_directories(dir);
      std::ofstream(golden, std::ios::binary) << text;
    } else {
      EXPECT_EQ(text, quilm::testing::slurp(golden));
    }
    // Our reader gets back what was written, less the keys never written.
    auto back = json::read_text<BotMeta>(text);
    ASSERT_TRUE(back) << back.error();
    BotMeta expected = meta_of(bot);
    // `shape` is the one old key set in these cases. It is lost in writing, so it must be cleared
    // before the two records can be equal.
    expected.avatar.shape.reset();
    EXPECT_EQ(*back, expected);
    // python3's json reads the same values.
    const stdfs::path file = tmp / (name + ".json");
    quilm::testing::write(file, text);
    // json.dumps writes non-ASCII characters as escapes by default, so the encoding of python's
    // standard output does not matter. Both texts are then parsed again and compared as values,
    // which leaves spacing and escapes out of it.
    const std::string cmd =
        "python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1], "
        "encoding=\"utf-8\"))))' " +
        file.string();
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // pclose waits for the process and returns its status. If python rejects the text it exits
    // with an error, and that is noticed here before the output is parsed.
    ASSERT_EQ(pclose(p), 0);
    EXPECT_EQ(J(out), J(text));
  }
  const std::string full = bot_json_text(meta_of(full_bot()));
  // The hue was set as 200 and is written with a fraction, since the field is a floating point
  // number.
  EXPECT_NE(full.find("\"hue\": 200.0"), std::string::npos);
  // Only the control character is escaped; the slash and the accented letter are written as they
  // are.
  EXPECT_NE(full.find("\\u0001/é"), std::string::npos);
  EXPECT_EQ(full.back(), '\n');
  const std::string small = bot_json_text(meta_of(minimal));
  // Absent values are treated in two ways: unset avatar keys are left out, while an unset title is
  // written as null. An empty list stays on one line even in the indented form.
  EXPECT_NE(small.find("\"avatar\": {\n    \"type\": \"generated\"\n  }"), std::string::npos);
  EXPECT_NE(small.find("\"extraArgs\": [],"), std::string::npos);
  EXPECT_NE(small.find("\"title\": null"), std::string::npos);
  // A whole bot for the front end: eighteen keys in order.
  Json v = J(json::write_compact(full_bot()));
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  // The sixteen fields of bot.json plus soul and instructions, which are not part of it and stand
  // between avatar and capabilities.
  EXPECT_EQ(keys.size(), 18u);
  const std::string compact = json::write_compact(full_bot());
  EXPECT_TRUE(compact.starts_with(R"({"id":"0b6f1f8e-2a51-4a8e-9a7c-5d1c2b3a4f60","slug":"writer","name":)"));
  EXPECT_NE(compact.find(R"("soul":"be kind","instructions":"# rules","capabilities")"), std::string::npos);
}

// Normalising either repairs or refuses. Only an unknown type is an error, and the type is
// case-sensitive, so "Emoji" is refused. An emoji or image without a usable value falls back to a
// generated avatar. Text is trimmed first. A shape or face that is not in the lists is removed and
// not replaced, so "Star" goes while " star " stays.
TEST(BotAvatars, NormalizeTable) {
  auto nan = std::numeric_limits<double>::quiet_NaN();
  auto inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    BotAvatar in;
    std::string out;  // the written avatar, or the error text
  };
  // Finite colour numbers are clamped: hue to 0 to 360, saturation to 0 to 100 and lightness to 5
  // to 95, so a lightness of 100 becomes 95 and 0 becomes 5. Infinities and NaN are removed
  // instead, so an infinite saturation does not become 100.
  const Case cases[] = {
      {"empty", {}, R"({"type":"generated"})"},
      {"capital Emoji", {.type = "Emoji"}, "Unknown avatar type: Emoji"},
      {"blank emoji", {.type = "emoji", .value = "  "}, R"({"type":"generated"})"},
      {"image without value", {.type = "image"}, R"({"type":"generated"})"},
      {"emoji trimmed", {.type = "emoji", .value = " 🙂 "}, R"({"type":"emoji","value":"🙂"})"},
      {"shape trimmed, face kept",
       {.type = "generated", .foldShape = " star ", .eyes = "thinking"},
       R"({"type":"generated","foldShape":"star","eyes":"thinking"})"},
      {"Star, smile removed",
       {.type = "generated", .foldShape = "Star", .eyes = "smile"},
       R"({"type":"generated"})"},
      {"square removed", {.type = "generated", .foldShape = "square"}, R"({"type":"generated"})"},
      {"clamped high",
       {.type = "generated", .hue = 400, .saturation = 150, .lightness = 100},
       R"({"type":"generated","hue":360.0,"saturation":100.0,"lightness":95.0})"},
      {"clamped low",
       {.type = "generated", .hue = -10, .saturation = -1, .lightness = 0},
       R"({"type":"generated","hue":0.0,"saturation":0.0,"lightness":5.0})"},
      {"non-finite removed",
       {.type = "generated", .hue = nan, .saturation = inf, .lightness = -inf},
       R"({"type":"generated"})"},
      {"emoji keeps its shape",
       {.type = "emoji", .value = "🙂", .foldShape = "star"},
       R"({"type":"emoji","value":"🙂","foldShape":"star"})"},
      {"old keys dropped",
       {.type = "image", .value = "a.png", .shape = "s", .color = "c", .face = "f"},
       R"({"type":"image","value":"a.png"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = normalize_avatar(c.in);
    // The outcome need not be stated in the table: a success where an error is expected compares
    // JSON with a message and fails, and the reverse fails as well.
    if (got) {
      // The old keys do not show up in the written text, so whether they were really cleared has
      // to be checked on the record.
      EXPECT_FALSE(got->shape || got->color || got->face);
      EXPECT_EQ(json::write_compact(*got), c.out);
    } else {
      EXPECT_EQ(got.error(), c.out);
    }
  }
}

// An icon that is an emoji is trimmed and used. A word, a blank or no icon at all leads to a look
// derived from the seed, which is why "robot" and no icon give the same result for "abc". The
// exact outputs are fixed here because a different hash would give migrated agents another look.
TEST(BotAvatars, LegacyLooks) {
  struct Case {
    std::optional<std::string_view> icon;
    std::string_view seed;
    std::string out;
  };
  const Case cases[] = {
      {std::nullopt, "abc",
       R"({"type":"generated","foldShape":"diamond","eyes":"thinking","hue":78.0,"saturation":72.0})"},
      {std::nullopt, "legacy",
       R"({"type":"generated","foldShape":"slender","eyes":"thinking","hue":220.0,"saturation":85.0})"},
      {" 🤖 ", "abc", R"({"type":"emoji","value":"🤖"})"},
      {"robot", "abc",
       R"({"type":"generated","foldShape":"diamond","eyes":"thinking","hue":78.0,"saturation":72.0})"},
      {"  ", "legacy",
       R"({"type":"generated","foldShape":"slender","eyes":"thinking","hue":220.0,"saturation":85.0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.seed) + " " + std::string(c.icon.value_or("none")));
    EXPECT_EQ(json::write_compact(legacy_avatar(c.icon, c.seed)), c.out);
  }
  // Every shape and face the hash picks is one of the lists, and the colours are in range.
  std::mt19937_64 rng(54);
  for (int i = 0; i < 2000; ++i) {
    // Lengths run from 0 to 11 and the bytes can be anything, so empty seeds, zero bytes and
    // invalid UTF-8 must all give a full look.
    std::string seed(rng() % 12, '\0');
    for (char& ch : seed) ch = static_cast<char>(rng());
    BotAvatar a = legacy_avatar(std::nullopt, seed);
    // Lightness is left unset, so whoever draws the avatar has to cope without it.
    EXPECT_FALSE(a.lightness);
    // A fatal check, since the lines below dereference these values.
    ASSERT_TRUE(a.foldShape && a.eyes && a.hue && a.saturation);
    EXPECT_NE(std::find(kAvatarShapes.begin(), kAvatarShapes.end(), *a.foldShape), kAvatarShapes.end());
    EXPECT_NE(std::find(kAvatarFaces.begin(), kAvatarFaces.end(), *a.eyes), kAvatarFaces.end());
  }
  // Random avatars come out of normalisation inside the lists and ranges.
  const char* texts[] = {"", "star", " heart ", "Star", "happy", "x", "calm"};
  std::uniform_real_distribution<double> num(-1000, 1000);
  for (int i = 0; i < 2000; ++i) {
    // The values in a braced list are evaluated from left to right, so the order of the draws is
    // fixed.
    BotAvatar in{.type = "generated",
                 .foldShape = texts[rng() % 7],
                 .eyes = texts[rng() % 7],
                 .hue = num(rng),
                 .saturation = num(rng),
                 .lightness = num(rng)};
    auto a = normalize_avatar(in).value();
    // Shape and face may have been removed, so they are looked at only when present. The three
    // colours need no such test: every drawn number is finite, so it is clamped and never dropped.
    if (a.foldShape) {
      EXPECT_NE(std::find(kAvatarShapes.begin(), kAvatarShapes.end(), *a.foldShape), kAvatarShapes.end());
    }
    if (a.eyes) {
      EXPECT_NE(std::find(kAvatarFaces.begin(), kAvatarFaces.end(), *a.eyes), kAvatarFaces.end());
    }
    EXPECT_TRUE(*a.hue >= 0 && *a.hue <= 360);
    EXPECT_TRUE(*a.saturation >= 0 && *a.saturation <= 100);
    EXPECT_TRUE(*a.lightness >= 5 && *a.lightness <= 95);
  }
}

}  // namespace
}  // namespace quilm::bots
