#include "mcp/records.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "mcp/support.h"

namespace quilm::mcp {
namespace {

using testing::Home;

TEST(RedactUrl, MasksUserInfoAndSecretQueryValues) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"https://me:pw@host.example/p?token=abc&page=2", "https://***:***@host.example/p?token=***&page=2"},
      {"https://host/p?X_API-KEY=1", "https://host/p?X_API-KEY=***"},  // letter case does not matter
      {"https://host/p?my.Secret=1&my-token=2&b_sig=3",
       "https://host/p?my.Secret=***&my-token=***&b_sig=***"},
      {"https://host/p?monkey=1&hotkey=2", "https://host/p?monkey=1&hotkey=2"},  // a word ending in "key"
      {"https://host/p?Authorization=x&apikey=y", "https://host/p?Authorization=***&apikey=***"},
      {"https://host/p?a+b=c%20d", "https://host/p?a+b=c+d"},  // re-encoded as a form
      {"https://host/p?", "https://host/p?"},                  // no pairs: the query stays
      {"https://host/p?key=1#frag", "https://host/p?key=***#frag"},
      {"https://user@host/", "https://***@host/"},
      {"not a url?token=1", "not a url?***"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.in), c.out) << c.in;
  // A key ending in "-key" is a sensitive name behind a separator.
  EXPECT_EQ(redact_url("https://h/?x-key=1&x_key=2&xkey=3"), "https://h/?x-key=***&x_key=***&xkey=3");
}

TEST(EntryId, SplitsAtTheFirstColonAndTrimsTheName) {
  auto ok = split_entry_id("kimi_user:a:b");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->kind, "kimi_user");
  EXPECT_EQ(ok->name, "a:b");
  EXPECT_EQ(split_entry_id(" x : y ")->name, "y");
  for (const char* bad : {"claude_user:", "claude_user:   "})
    EXPECT_EQ(split_entry_id(bad).error(), McpError::invalid_input("MCP server name must not be empty"))
        << bad;
  EXPECT_EQ(split_entry_id("nocolon").error(), McpError::invalid_input("invalid MCP entry id"));
}

TEST(FileVersion, EmptyExpectedPassesAnyOtherDifferenceConflicts) {
  const std::string text = "{\"a\":1}";
  const std::string v = config::file_version(text);
  EXPECT_EQ(v.size(), 64u);
  EXPECT_TRUE(config::check_version(text, ""));
  EXPECT_TRUE(config::check_version(text, v));
  std::string upper = v;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, v);
  EXPECT_EQ(config::check_version(text, upper).error(),
            McpError::conflict("配置文件已被外部修改，请刷新后重试"));
  EXPECT_FALSE(config::check_version(text + " ", v));
}

TEST(ReadTextFile, ErrorsCarryThePathAndTheirCode) {
  Home h;
  const auto missing = h.home / "missing.json";
  auto r = config::read_text_file(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "not_found");
  EXPECT_TRUE(r.error().message.starts_with(missing.string() + ": ")) << r.error().message;

  const auto bad = h.home / "bad.json";
  h.put(bad, std::string("{\"a\":\"\xff\"}"));
  r = config::read_text_file(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "format");
  EXPECT_TRUE(r.error().message.starts_with(bad.string() + ": invalid UTF-8: ")) << r.error().message;

  // A FIFO under a config name neither blocks nor reads as a file.
  const auto fifo = h.home / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  r = config::read_text_file(fifo);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "internal");

  auto j = parse_json_text("{\"a\":", bad);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().code, "format");
  EXPECT_TRUE(j.error().message.starts_with(bad.string() + ": invalid JSON: ")) << j.error().message;
}

TEST(ResolveWorkspace, BlankIsNoneOutsideIsRefusedRegisteredIsCanonical) {
  Home h;
  for (std::optional<std::string> none : {std::optional<std::string>(), std::optional<std::string>("   ")}) {
    auto r = resolve_workspace(none, *h.db);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  auto inside = resolve_workspace("  " + h.wss() + "/  ", *h.db);
  ASSERT_TRUE(inside) << inside.error().message;
  EXPECT_EQ(**inside, h.wss());
  auto outside = resolve_workspace(h.home.string(), *h.db);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().code, "invalid_input");
  EXPECT_NE(outside.error().message.find(h.home.string()), std::string::npos) << outside.error().message;
}

TEST(Records, EntryJsonKeepsKeyOrderAndLeavesOutAnAbsentReasonCode) {
  McpConfigEntry e;
  e.id = "claude_user:x";
  Json j = to_json(e);
  std::vector<std::string> keys;
  for (const auto& [k, _] : j.items()) keys.push_back(k);
  const std::vector<std::string> want{"id",
                                      "engine",
                                      "name",
                                      "source",
                                      "scope",
                                      "workspaceFile",
                                      "path",
                                      "format",
                                      "enabled",
                                      "transport",
                                      "command",
                                      "argsCount",
                                      "url",
                                      "envKeys",
                                      "headerKeys",
                                      "writable",
                                      "readonlyReason",
                                      "version",
                                      "launchMode",
                                      "launchModeUnsupported"};
  EXPECT_EQ(keys, want);
  EXPECT_TRUE(j["url"].is_null());
  e.readonly_reason_code = "needs_workspace";
  j = to_json(e);
  EXPECT_EQ(j["readonlyReasonCode"], "needs_workspace");
  EXPECT_EQ(std::next(j.begin(), 17).key(), "readonlyReasonCode");
  EXPECT_EQ(json::dump(to_json(McpError::readonly("m"))), R"({"code":"readonly","message":"m"})");
}

}  // namespace
}  // namespace quilm::mcp
