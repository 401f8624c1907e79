#include "skills_hub/usage.h"

#include <utime.h>

#include "hub_fixture.h"

namespace quilm::skills_hub {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::write;
using testing::HubTest;

// One assistant line as the Claude CLI writes it, with the given Skill blocks.
std::string skill_line(const std::vector<std::pair<std::string, std::string>>& blocks, const std::string& ts,
                       int input = 100, int output = 10) {
  Json content = Json::array();
  content.push_back(Json{{"type", "text"}, {"text", "using a skill"}});
  for (auto& [id, skill] : blocks) {
    Json b{{"type", "tool_use"}, {"name", "Skill"}, {"input", {{"skill", skill}}}};
    if (!id.empty()) b["id"] = id;
    content.push_back(b);
  }
  return Json{{"type", "assistant"},
              {"timestamp", ts},
              {"message",
               {{"role", "assistant"},
                {"content", content},
                {"usage",
                 {{"input_tokens", input},
                  {"output_tokens", output},
                  {"cache_read_input_tokens", "7"},
                  {"cache_creation_input_tokens", 3}}}}}}
      .dump();
}

class UsageTest : public HubTest {
 protected:
  stdfs::path projects = home / ".claude" / "projects";
  void add_skill(const std::string& dir, const std::string& name) {
    make_skill(managed_dir() / dir, name);
    std::lock_guard lock(hub_mutex());
    auto r = registry::load();
    r.skills.push_back(Json{{"id", "o/r:" + dir}, {"key", "o/r:" + dir}, {"name", name}, {"directory", dir}});
    ASSERT_TRUE(registry::save(r));
  }
  Json row(const Json& result, std::string_view skill) {
    for (const auto& r : result["skills"])
      if (r["skill"] == skill) return r;
    return nullptr;
  }
};

TEST_F(UsageTest, CountsSkillBlocksOnceAndSharesTheirTokens) {
  add_skill("team/pdf", "Team PDF");
  add_skill("unused", "Unused");
  write(projects / "p1" / "a.jsonl",
        skill_line({{"t1", "pdf"}, {"t2", "docx"}}, "2026-01-02T00:00:00Z") + "\r\n" +
            // written with blanks: not the CLI's form, not counted
            "{\"message\": {\"content\": [{\"type\": \"tool_use\", \"name\": \"Skill\", \"input\": "
            "{\"skill\": \"spaced\"}}]}}\n" +
            "not json \"name\":\"Skill\"\n" +
            skill_line({{"", ""}, {"t3", "PDF"}}, "2026-01-03T00:00:00Z", 50, 0));
  // The same tool-use id again in a copied session counts once.
  write(projects / "p2" / "copy.jsonl", skill_line({{"t1", "pdf"}}, "2027-01-01T00:00:00Z") + "\n");
  stdfs::create_directories(dir / "elsewhere");
  write(dir / "elsewhere" / "linked.jsonl", skill_line({{"t9", "pdf"}}, "x") + "\n");
  stdfs::create_directory_symlink(dir / "elsewhere", projects / "link");
  write(projects / "p2" / "notes.JSONL", skill_line({{"t8", "pdf"}}, "x") + "\n");

  ManualClock clock(1000);
  auto r = usage::scan_usage(false, clock);
  EXPECT_EQ(r["engine"], "claude");
  EXPECT_EQ(r["scope"], "claude_code_transcripts");
  EXPECT_EQ(r["scannedFiles"], 2);
  EXPECT_EQ(r["totalInvocations"], 3);
  EXPECT_EQ(r["cached"], false);
  ASSERT_EQ(r["skills"].size(), 3u);
  auto pdf = row(r, "pdf");
  EXPECT_EQ(pdf["invocations"], 1);
  EXPECT_EQ(pdf["lastUsedAt"], "2026-01-02T00:00:00Z");
  EXPECT_EQ(pdf["tokens"]["input_tokens"], 50);
  EXPECT_EQ(pdf["tokens"]["output_tokens"], 5);
  EXPECT_EQ(pdf["tokens"]["cached_input_tokens"], 0);          // given as text
  EXPECT_EQ(pdf["tokens"]["cache_creation_input_tokens"], 2);  // 1.5 rounds away from zero
  EXPECT_EQ(pdf["tokens"]["total_tokens"], 57);
  EXPECT_EQ(pdf["installed"], true);
  EXPECT_EQ(pdf["skillId"], "o/r:team/pdf");  // its last segment is unique
  auto upper = row(r, "PDF");
  EXPECT_EQ(upper["tokens"]["input_tokens"], 50);  // the empty block took no share
  EXPECT_EQ(upper["skillId"], "o/r:team/pdf");
  EXPECT_EQ(row(r, "docx")["installed"], false);
  EXPECT_EQ(row(r, "docx")["skillId"], nullptr);
  ASSERT_EQ(r["unusedInstalled"].size(), 1u);
  EXPECT_EQ(r["unusedInstalled"][0].dump(),
            "{\"skillId\":\"o/r:unused\",\"directory\":\"unused\",\"name\":\"Unused\"}");
}

TEST_F(UsageTest, TheCacheHoldsTenMinutesWhileTheTranscriptsStayTheSame) {
  write(projects / "p" / "a.jsonl", skill_line({{"t1", "pdf"}}, "t") + "\n");
  ManualClock clock(1'000'000);
  auto first = usage::scan_usage(false, clock);
  EXPECT_EQ(first["cached"], false);
  clock.advance(std::chrono::milliseconds(599'999));
  auto second = usage::scan_usage(false, clock);
  EXPECT_EQ(second["cached"], true);
  EXPECT_EQ(second["generatedAt"], 1'000'000);
  EXPECT_EQ(usage::scan_usage(true, clock)["cached"], false);  // refresh
  auto third = usage::scan_usage(false, clock);
  EXPECT_EQ(third["cached"], true);
  // Touching a transcript changes the listing: a new scan.
  struct utimbuf times {
    1'000, 1'000
  };
  ::utime((projects / "p" / "a.jsonl").c_str(), &times);
  EXPECT_EQ(usage::scan_usage(false, clock)["cached"], false);
  clock.advance(std::chrono::milliseconds(600'000));
  EXPECT_EQ(usage::scan_usage(false, clock)["cached"], false);
}

TEST(UsageKeys, SkillKeyAndIdDiffers) {
  EXPECT_EQ(usage::skill_key("team\\PDF/"), "pdf");
  EXPECT_EQ(usage::skill_key("team/ "), "");  // the last segment is a blank
  EXPECT_EQ(usage::skill_key(" a/b "), "b");
  EXPECT_EQ(usage::skill_key("//"), "");
  std::set<std::string> used{"x"};
  EXPECT_FALSE(usage::id_differs(used, Json{{"id", "x"}}));
  EXPECT_TRUE(usage::id_differs(used, Json{{"id", "y"}}));
  EXPECT_TRUE(usage::id_differs(used, Json{{"id", 3}}));
  EXPECT_TRUE(usage::id_differs(used, Json::object()));
}

// Transcripts are read in buffers of 1 MiB: a Skill line cut by a buffer's end, one after a line
// longer than the buffer, one after a line longer than the 64 MiB limit (passed over with its
// own hit), and a last line without a line feed are each counted once.
TEST_F(UsageTest, LinesAcrossReadBuffersAndOverLongLinesAreCountedRight) {
  const std::string one = skill_line({{"b1", "edge"}}, "2026-01-01T00:00:00Z");
  std::string text(1'048'576 - one.size() / 2, 'x');  // "edge" straddles the first buffer's end
  text += "\n" + one + "\n";
  text += std::string(3'000'000, 'y') + "\n" + skill_line({{"b2", "after-long"}}, "t") + "\n";
  text += std::string(65u << 20, 'z') + skill_line({{"b3", "inside-too-long"}}, "t") + "\n";
  text += skill_line({{"b4", "after-too-long"}}, "t") + "\n" + skill_line({{"b5", "last"}}, "t");
  write(projects / "p" / "big.jsonl", text);

  auto r = usage::scan_usage(true);
  EXPECT_EQ(r["totalInvocations"], 4);
  for (const char* name : {"edge", "after-long", "after-too-long", "last"})
    EXPECT_EQ(row(r, name)["invocations"], 1) << name;
  EXPECT_TRUE(row(r, "inside-too-long").is_null());
}

}  // namespace
}  // namespace quilm::skills_hub
