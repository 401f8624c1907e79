#include "engine/adapters/api/conversation.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/ids.h"
#include "engine/adapters/api/stream_decode.h"
#include "engine/adapters/fixtures.h"
#include "settings/db.h"

namespace quilm::engine::openai_api {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::PrivateHome;
using quilm::testing::write_file;

Json msg(std::string role, std::string content) {
  return Json::object({{"role", role}, {"content", content}});
}

std::vector<Json> numbered(std::size_t n, std::string_view role = "assistant") {
  std::vector<Json> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(msg(std::string(role), "m" + std::to_string(i)));
  return out;
}

std::string notice_count(const Json& m) {
  const std::string c = m["content"].get<std::string>();
  auto a = c.find("中间较早的 ") + std::string("中间较早的 ").size();
  return c.substr(a, c.find(' ', a) - a);
}

TEST(ApiTrimHistory, KeepsHeadAndFortyNewest) {
  // Budget 0 forces trimming as far as it may go.
  std::vector<Json> list = {msg("system", "mem"), msg("user", "task")};
  for (auto& m : numbered(41)) list.push_back(m);
  trim_history(list, 0, 0);
  ASSERT_EQ(list.size(), 2u + 1u + 40u);
  EXPECT_EQ(list[0]["role"], "system");
  EXPECT_EQ(list[1]["content"], "task");
  EXPECT_TRUE(is_trim_notice(list[2]));
  EXPECT_EQ(notice_count(list[2]), "1");
  EXPECT_EQ(list[3]["content"], "m1");

  // 40 or fewer: nothing dropped and no new notice, but an old one at the start goes.
  std::vector<Json> small = {msg("user", "task"), msg("user", std::string(kTrimNoticePrefix) + "old")};
  for (auto& m : numbered(40)) small.push_back(m);
  trim_history(small, 0, 0);
  ASSERT_EQ(small.size(), 41u);
  EXPECT_FALSE(is_trim_notice(small[1]));

  // Within budget: untouched, even with a notice.
  std::vector<Json> fits = {msg("user", "task"), msg("user", std::string(kTrimNoticePrefix) + "x")};
  trim_history(fits, 0, 1'000'000);
  EXPECT_EQ(fits.size(), 2u);
}

TEST(ApiTrimHistory, DropsOrphanedToolResultsAndCountsThem) {
  std::vector<Json> list = {msg("user", "task"), msg("assistant", "a")};
  for (int i = 0; i < 2; ++i) list.push_back(msg("tool", "r"));
  for (auto& m : numbered(40)) list.push_back(m);
  // Dropping only the assistant message would leave two tool results at the start.
  const std::uint64_t budget = messages_size(list) - message_size(list[1]);
  trim_history(list, 0, budget);
  ASSERT_TRUE(is_trim_notice(list[1]));
  EXPECT_EQ(notice_count(list[1]), "3");
  EXPECT_EQ(list[2]["content"], "m0");
  EXPECT_EQ(list.size(), 42u);

  // A second trimming replaces the notice with one that counts only its own drops.
  for (auto& m : numbered(1)) list.push_back(m);
  trim_history(list, 0, 0);
  ASSERT_TRUE(is_trim_notice(list[1]));
  EXPECT_EQ(notice_count(list[1]), "1");
  EXPECT_EQ(list.size(), 42u);
}

TEST(ApiStoredHistory, KeepsFirstPromptAndTwentyNewest) {
  std::vector<Json> twenty = numbered(20);
  trim_stored(twenty, 0);
  EXPECT_EQ(twenty.size(), 20u);

  std::vector<Json> list = {msg("user", "first")};
  for (auto& m : numbered(30)) list.push_back(m);
  list[11] = msg("tool", "orphan");  // would start the kept list
  trim_stored(list, 0);
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list[0]["content"], "first");
  EXPECT_EQ(list[1]["content"], "m11");
  EXPECT_EQ(list.back()["content"], "m29");
}

TEST(ApiHistoryFile, QualifyingIdsOnly) {
  PrivateHome home;
  EXPECT_FALSE(api_history_path("a/b"));
  EXPECT_FALSE(api_history_path("../x"));
  EXPECT_FALSE(api_history_path("a.b"));
  ASSERT_TRUE(api_history_path(""));
  EXPECT_EQ(api_history_path("")->filename(), ".json");

  append_api_history("a.b", {msg("user", "x")});
  EXPECT_FALSE(stdfs::exists(api_history_dir()));
  EXPECT_TRUE(load_api_history("a.b").empty());

  append_api_history("s-1_A", {msg("user", "x"), msg("assistant", "y")});
  append_api_history("s-1_A", {msg("user", "z")});
  auto back = load_api_history("s-1_A");
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[2]["content"], "z");

  write_file(*api_history_path("bad"), "{\"not\":\"an array\"}");
  EXPECT_TRUE(load_api_history("bad").empty());
}

TEST(ApiConversation, TailBlocksTitlesAndEffort) {
  EXPECT_EQ(strip_internal_tail_blocks(
                "do it\n\n[QUILM internal system-tail]\nA\n\n[QUILM internal request-tail]\nB"),
            "do it");
  const std::string other = "do it\n\n[QUILM internal system-tail]\nA\n[QUILM internal other]\nB";
  EXPECT_EQ(strip_internal_tail_blocks(other), other);

  EXPECT_EQ(session_title({msg("user", "  \nsecond line\nthird")}), "second line");
  const std::string long_line(61, 'x');
  EXPECT_EQ(session_title({msg("user", long_line)}), std::string(60, 'x') + "…");
  EXPECT_EQ(session_title({msg("user", "标题\n\n[QUILM internal request-tail]\nsecret")}), "标题");
  EXPECT_EQ(session_title({msg("assistant", "a")}), "api 会话");

  const std::pair<const char*, std::optional<std::string>> efforts[] = {
      {" XHIGH ", "high"},  {" max", "high"},          {"ultra", "high"}, {"Low", "low"},
      {"medium", "medium"}, {"minimal", std::nullopt}, {"", std::nullopt}};
  for (const auto& [in, want] : efforts) EXPECT_EQ(effort_value(in), want) << in;

  EXPECT_EQ(clip_text("abc", 3), "abc");
  EXPECT_EQ(clip_text("a中", 3), "a…");  // the 3-byte character does not fit whole
}

TEST(ApiConversation, ImageParts) {
  quilm::testing::TempDir dir;
  const std::string jpeg = std::string("\xff\xd8\xff", 3) + "jpg";
  const std::string bmp = "BMbmp";
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8);
  write_file(dir / "PHOTO.JPEG", jpeg);
  write_file(dir / "x.bmp", bmp);
  // The type sent follows the name (anything unknown is PNG); the bytes must be an image of some kind.
  EXPECT_EQ(*image_part(dir / "PHOTO.JPEG"), "data:image/jpeg;base64," + ids::base64_encode(jpeg));
  EXPECT_EQ(*image_part(dir / "x.bmp"), "data:image/png;base64," + ids::base64_encode(bmp));
  for (const char* name : {"notes.png", "id_rsa.jpg", "empty.gif"}) {
    write_file(dir / name, std::string(name) == "empty.gif" ? "" : "-----BEGIN OPENSSH PRIVATE KEY-----\n");
    auto refused = image_part(dir / name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), "读取图片 " + (dir / name).string() +
                                   " 失败: not an image file (PNG, JPEG, GIF, WebP, BMP, TIFF or AVIF)");
  }
  write_file(dir / "big.png", png + std::string(8 * 1024 * 1024 - png.size(), 'a'));
  EXPECT_TRUE(image_part(dir / "big.png"));
  write_file(dir / "big.png", png + std::string(8 * 1024 * 1024 + 1 - png.size(), 'a'));
  EXPECT_EQ(image_part(dir / "big.png").error(), "图片超过 8MB，聚合网关可能拒绝");
  auto missing = image_part(dir / "none.png");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("读取图片 " + (dir / "none.png").string() + " 失败: "))
      << missing.error();
}

TEST(ApiConversation, SessionRowFollowsEachTurn) {
  PrivateHome home;
  auto db = db::Db::open(home.root() / "app.db");
  ASSERT_TRUE(db) << db.error();
  record_session(**db, "s1", "/ws", {msg("user", "first title\nmore"), msg("assistant", "a")});
  record_session(**db, "s1", "/ws", {msg("user", "second")});
  record_session(**db, "a/b", "/ws", {msg("user", "x")});
  auto reader = (*db)->reader();
  struct RowView {
    std::string title, file;
    std::int64_t count = 0;
  };
  auto row = [&](const char* id) {
    return reader->query_row(
        "SELECT title, message_count, file_path FROM sessions WHERE engine='api' AND session_id=?1",
        [](const sqlite::Row& r) -> Result<RowView> {
          return RowView{r.text(0).value_or(""), r.text(2).value_or(""), r.i64(1).value_or(-1)};
        },
        std::string(id));
  };
  auto s1 = row("s1");
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->title, "second");
  EXPECT_EQ(s1->count, 1);
  EXPECT_EQ(s1->file, api_history_path("s1")->string());
  auto odd = row("a/b");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->file, "");
}

// ---- stream decoding ----

TEST(ApiStreamDecode, ToolCallsAccumulateAcrossChunks) {
  SseDecoder dec;
  std::vector<ToolCallAccumulator> accs;
  std::vector<StreamItem> items = dec.feed(
      "data: "
      "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c1\",\"function\":{\"name\":\"run_\"}}"
      "]}}]}\n"
      ": comment\n\nevent: x\n"
      "data:{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c9\",\"function\":{\"name\":"
      "\"command\","
      "\"arguments\":\"{\\\"command\\\":\"}}]}}]}\r\n"
      "data: [DONE]\ndata:[DONE]\n"
      "data: "
      "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"\\\"ls\\\"}\"}},"
      "{\"index\":3,\"function\":{\"name\":\"git\",\"arguments\":\"{\\\"operation\\\":\\\"st\"}}]}}]}\n"
      "data: {\"choices\":[],\"usage\":{\"total_tokens\":5}}\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"lost\"}}]}");
  ASSERT_EQ(items.size(), 4u);
  for (auto& item : items)
    for (const auto& d : std::get<DecodedChunk>(item).chunk.tool_calls) accumulate(accs, d);
  const StreamChunk& usage_only = std::get<DecodedChunk>(items[3]).chunk;
  EXPECT_EQ(usage_only.usage, Json::object({{"total_tokens", 5}}));
  EXPECT_FALSE(usage_only.content);

  ASSERT_EQ(accs.size(), 4u);
  auto calls = finish_tool_calls(accs);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, "c1");
  EXPECT_EQ(calls[0].name, "run_command");
  EXPECT_EQ(calls[0].arguments, Json::object({{"command", "ls"}}));
  EXPECT_EQ(calls[1].id, "call-fallback-3");
  EXPECT_EQ(calls[1].arguments, Json::object({{"_raw", "{\"operation\":\"st"}}));

  ToolCallAccumulator blank_args{"", " list_dir ", "  "};
  EXPECT_EQ(finish_tool_call(blank_args, 0)->arguments, Json::object());
  EXPECT_EQ(finish_tool_call(blank_args, 0)->name, "list_dir");
}

TEST(ApiStreamDecode, InStreamErrorsAndContent) {
  auto err = decode_line("data: {\"error\":{\"message\":\"upstream timeout\"}}");
  ASSERT_TRUE(err);
  EXPECT_EQ(std::get<InStreamError>(*err).message, "upstream timeout");
  EXPECT_FALSE(decode_line("data: {\"id\":1}"));
  EXPECT_FALSE(decode_line("data: not json"));
  auto chunk =
      decode_line(" data: {\"choices\":[{\"delta\":{\"content\":\"hi\",\"reasoning_content\":\"hm\"}}]} ");
  ASSERT_TRUE(chunk);
  EXPECT_EQ(std::get<DecodedChunk>(*chunk).chunk.content, "hi");
  EXPECT_EQ(std::get<DecodedChunk>(*chunk).chunk.reasoning, "hm");
}

}  // namespace
}  // namespace quilm::engine::openai_api
