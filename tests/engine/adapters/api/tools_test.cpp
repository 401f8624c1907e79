// g++ 12 pairs some coroutine frames with the wrong operator delete when it inlines them and warns
// (GCC bug 109224).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "engine/adapters/api/tools.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/runtime_asio.h"
#include "engine/adapters/fixtures.h"
#include "engine/stream/questions.h"

namespace quilm::engine::api_tools {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::slurp;
using quilm::testing::TempDir;
using quilm::testing::write_file;

// Checks the model's tools by themselves, with no turn around them: the catalogue and its approval
// rule, the guard that keeps paths inside the workspace, and the limits and error texts of the
// file tools. Call_tool blocks until run_tool has finished and asks for no approval, so even
// write_file runs at once here. Failures come back in two shapes: an error result for bad
// arguments, refused paths and failed reads, and a successful result holding "ok":false for a
// binary file. The tests that touch files each work in a temporary folder of their own.
Result<Json> call_tool(const std::string& name, Json args, const std::string& ws) {
  return runtime::block_on(run_tool(name, std::move(args), ws, nullptr, {}));
}

TEST(ApiToolCatalogue, SixToolsInOrder) {
  auto defs = tool_definitions();
  EXPECT_EQ(defs, tool_definitions());
  ASSERT_EQ(defs.size(), 6u);
  // Compares the dumped text, not single fields, because the order of the keys is part of the
  // check.
  EXPECT_TRUE(json::dump(defs[0]).starts_with(R"({"type":"function","function":{"name":"run_command",)"));
  std::vector<std::string> names;
  for (const auto& d : defs) names.push_back(d["function"]["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"run_command", "read_file", "write_file", "list_dir",
                                             "install_skill", "git"}));
  // Entry 3 is list_dir, which can be called with no arguments. The list of required ones must
  // still be there as an empty array; a missing key would read as null and fail.
  EXPECT_EQ(defs[3]["function"]["parameters"]["required"], Json::array());
  EXPECT_EQ(json::dump(defs[5]["function"]["parameters"]["properties"]["operation"]),
            R"({"type":"string","enum":["status","diff","log","add","commit","push","pull","branch"]})");
}

TEST(ApiToolCatalogue, ApprovalRule) {
  const Json none = Json::object();
  // Names are matched with their case, and "mcp_" counts as a prefix: it matches alone, while
  // "mcp" is too short and "MCP_x" differs in case. For git only the exact text "push" asks; a
  // number or a missing operation gives false instead of throwing. False means no question is
  // asked, not that the tool exists: "nope" is false too.
  const std::pair<std::pair<const char*, Json>, bool> cases[] = {
      {{"run_command", none}, true},
      {{"write_file", none}, true},
      {{"install_skill", none}, true},
      {{"mcp_srv__tool", none}, true},
      {{"mcp_", none}, true},
      {{"mcp", none}, false},
      {{"MCP_x", none}, false},
      {{"git", Json::object({{"operation", "push"}})}, true},
      {{"git", Json::object({{"operation", "PUSH"}})}, false},
      {{"git", Json::object({{"operation", "pull"}})}, false},
      {{"git", Json::object({{"operation", 3}})}, false},
      {{"git", none}, false},
      {{"read_file", Json::object({{"path", "/etc/passwd"}})}, false},
      {{"list_dir", none}, false},
      {{"save_memory", none}, false},
      {{"search_memory", none}, false},
      {{"nope", none}, false},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(requires_approval(in.first, in.second), want) << in.first << in.second;
}

TEST(ApiToolCatalogue, DroppedApprovalsCloseTheirChannels) {
  ReplyReceiver a = register_pending_approval("api-drop-a");
  ReplyReceiver b = register_pending_approval("api-drop-b");
  // An id that was never registered is passed over and does not keep the others from being
  // dropped.
  drop_pending_approvals({"api-drop-a", "never-parked"});
  EXPECT_TRUE(a->closed);
  EXPECT_FALSE(b->closed);
  // A dropped approval can no longer be resolved, so a late answer finds nothing to settle, while
  // the one left out of the list still can.
  EXPECT_FALSE(resolve_pending_approval("api-drop-a"));
  EXPECT_TRUE(resolve_pending_approval("api-drop-b"));
}

TEST(ApiWorkspaceGuard, TextualRules) {
  TempDir dir;
  const stdfs::path ws = dir / "w";
  stdfs::create_directories(ws);
  const std::string w = ws.string();
  struct Case {
    std::string requested;
    std::optional<stdfs::path> want;  // none: refused
    std::string error;
  };
  // Two refusals have different texts. "../x" from the workspace lands in its parent folder, which
  // exists but lies outside; the long chain of ".." climbs past the file system root and gets the
  // shorter text. The "w2" row begins with the same characters as the workspace "w", so the guard
  // has to compare whole path components, not the start of the string.
  const Case cases[] = {
      {"sub/../f.txt", ws / "f.txt", ""},
      {"  a/./b  ", ws / "a/b", ""},
      {w + "/x", ws / "x", ""},
      {"../x", std::nullopt, "路径越界（仅允许工作区内）：../x"},
      {"../../../../../../../../../../x", std::nullopt, "路径越界：../../../../../../../../../../x"},
      {(dir / "w2/f.txt").string(), std::nullopt,
       "路径越界（仅允许工作区内）：" + (dir / "w2/f.txt").string()},
      // Linux file systems tell case apart: another case is another folder.
      {(dir / "W/f.txt").string(), std::nullopt, "路径越界（仅允许工作区内）：" + (dir / "W/f.txt").string()},
  };
  for (const auto& c : cases) {
    auto r = resolve_workspace_path(w, c.requested);
    if (c.want) {
      ASSERT_TRUE(r) << c.requested << ": " << r.error();
      EXPECT_EQ(*r, *c.want) << c.requested;
    } else {
      ASSERT_FALSE(r) << c.requested;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // A blank path means the workspace itself, but a blank workspace is refused, since there would
  // be nothing to keep the path inside of.
  EXPECT_EQ(*resolve_workspace_path(w, "   "), ws);
  EXPECT_FALSE(resolve_workspace_path("", "a.txt"));
}

TEST(ApiWorkspaceGuard, LinksMayNotLeadOut) {
  TempDir dir;
  const stdfs::path ws = dir / "w", outside = dir / "outside";
  stdfs::create_directories(ws / "inner");
  stdfs::create_directories(outside);
  write_file(outside / "secret.txt", "secret");
  stdfs::create_directory_symlink(outside, ws / "out");
  stdfs::create_symlink(outside / "secret.txt", ws / "s.txt");
  stdfs::create_directory_symlink(ws / "inner", ws / "in");
  // Dangling links to places outside: writing through them would create the file out there.
  stdfs::create_symlink(outside / "planted.txt", ws / "dangling.txt");
  stdfs::create_directory_symlink(outside / "gone", ws / "gone");

  // "out/new.txt" and "gone/new.txt" name files that do not exist, so checking only existing
  // targets would let them pass: the links on the way to the file have to be followed as well.
  for (const char* p : {"out/secret.txt", "s.txt", "out/new.txt", "dangling.txt", "gone/new.txt"}) {
    auto r = resolve_workspace_path(ws.string(), p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error(), std::string("路径越界（仅允许工作区内）：") + p);
  }
  // A link is no reason to refuse by itself. This one leads to another folder of the workspace,
  // and the file at its end need not exist yet.
  EXPECT_TRUE(resolve_workspace_path(ws.string(), "in/x.txt"));
  // Repeats the refusals through the tools and looks at the outside folder too, because an error
  // returned after the file was created would come too late.
  auto written =
      call_tool("write_file", Json::object({{"path", "out/new.txt"}, {"content", "x"}}), ws.string());
  ASSERT_FALSE(written);
  EXPECT_FALSE(stdfs::exists(outside / "new.txt"));
  EXPECT_FALSE(call_tool("read_file", Json::object({{"path", "s.txt"}}), ws.string()));
  EXPECT_FALSE(
      call_tool("write_file", Json::object({{"path", "dangling.txt"}, {"content", "x"}}), ws.string()));
  EXPECT_FALSE(stdfs::exists(outside / "planted.txt"));
}

TEST(ApiFileTools, ReadFileLimits) {
  TempDir dir;
  const std::string ws = dir.path().string();
  const std::size_t mb = 1024 * 1024;
  // The sizes sit on both sides of two limits. Content is cut at 1 MiB, so mb bytes are whole and
  // mb + 1 are truncated. Only the first 1024 bytes are searched for a zero byte: in bin1023 it
  // has index 1023, the last one looked at, and in bin1024 index 1024, just past it.
  write_file(dir / "exact.txt", std::string(mb, 'a'));
  write_file(dir / "over.txt", std::string(mb + 1, 'a'));
  write_file(dir / "bin1023", std::string(1023, 'a') + '\0');
  write_file(dir / "bin1024", std::string(1024, 'a') + '\0');
  write_file(dir / "empty", "");

  auto exact = call_tool("read_file", Json::object({{"path", "exact.txt"}}), ws);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ((*exact)["truncated"], false);
  EXPECT_EQ((*exact)["content"].get<std::string>().size(), mb);
  auto over = call_tool("read_file", Json::object({{"path", " over.txt "}}), ws);
  ASSERT_TRUE(over);
  EXPECT_EQ((*over)["truncated"], true);
  EXPECT_EQ((*over)["size_bytes"], mb + 1);
  // The path is trimmed to find the file but handed back as the caller wrote it.
  EXPECT_EQ((*over)["path"], " over.txt ");
  EXPECT_EQ((*over)["content"].get<std::string>().size(), mb);

  EXPECT_EQ(json::dump(*call_tool("read_file", Json::object({{"path", "bin1023"}}), ws)),
            R"({"ok":false,"error":"二进制文件，read_file 只支持文本"})");
  EXPECT_EQ((*call_tool("read_file", Json::object({{"path", "bin1024"}}), ws))["ok"], true);
  EXPECT_EQ(json::dump(*call_tool("read_file", Json::object({{"path", "empty"}}), ws)),
            R"({"ok":true,"path":"empty","content":"","truncated":false,"size_bytes":0})");
  // An empty path resolves to the workspace folder, so the call gets past the argument check and
  // fails at reading. A path that is not a string counts as missing.
  auto folder = call_tool("read_file", Json::object({{"path", ""}}), ws);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().starts_with("读取失败: ")) << folder.error();
  EXPECT_EQ(call_tool("read_file", Json::object({{"path", 3}}), ws).error(), "缺少 path 参数");
}

TEST(ApiFileTools, ReadFileTakesRegularFilesOnlyAndReadsAtMostTheLimit) {
  TempDir dir;
  const std::string ws = dir.path().string();
  const std::size_t mb = 1024 * 1024;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // Opening a pipe for reading normally blocks until someone opens it for writing, and nobody does
  // here. The refusal has to come without such a wait, or the test would hang.
  auto fifo = call_tool("read_file", Json::object({{"path", "pipe"}}), ws);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), "读取失败: not a regular file");

  // A sparse 2 GiB file: its size, its first MiB, and nothing more read (the memory of a whole
  // read would not fit the sanitizer's limits).
  {
    UniqueFd big(::open((dir / "big.txt").c_str(), O_WRONLY | O_CREAT, 0644));
    const std::string head(4096, 'h');  // text first: zeros among the first bytes would mean binary
    ASSERT_EQ(::pwrite(big.get(), head.data(), head.size(), 0), 4096);
    // Extends the file without writing data, and the gap reads as zeros. 2 << 30 is 2,147,483,648,
    // one more than a signed 32-bit number holds, so the shift is done in off_t.
    ASSERT_EQ(::ftruncate(big.get(), off_t(2) << 30), 0);
  }
  auto big = call_tool("read_file", Json::object({{"path", "big.txt"}}), ws);
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ((*big)["size_bytes"], std::uint64_t(2) << 30);
  EXPECT_EQ((*big)["truncated"], true);
  const std::string content = (*big)["content"];
  EXPECT_EQ(content.size(), mb);
  EXPECT_TRUE(content.starts_with(std::string(4096, 'h')));

  write_file(dir / "under.txt", std::string(mb - 1, 'a'));
  auto under = call_tool("read_file", Json::object({{"path", "under.txt"}}), ws);
  ASSERT_TRUE(under);
  EXPECT_EQ((*under)["truncated"], false);
  EXPECT_EQ((*under)["size_bytes"], mb - 1);

  // A link inside that points inside still reads.
  stdfs::create_symlink("under.txt", dir / "link.txt");
  auto linked = call_tool("read_file", Json::object({{"path", "link.txt"}}), ws);
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ((*linked)["size_bytes"], mb - 1);
}

TEST(ApiFileTools, WriteAndList) {
  TempDir dir;
  const std::string ws = dir.path().string();
  // The folders a/b do not exist yet and are created by the write. The count is in bytes, not
  // characters: "é" takes two in UTF-8.
  auto w = call_tool("write_file", Json::object({{"path", "a/b/c.txt"}, {"content", "é"}}), ws);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(json::dump(*w), R"({"ok":true,"path":"a/b/c.txt","written_bytes":2})");
  EXPECT_EQ(slurp(dir / "a/b/c.txt"), "é");
  // Empty content is a valid value and creates an empty file; only a missing content argument is
  // an error.
  EXPECT_EQ(
      (*call_tool("write_file", Json::object({{"path", "e.txt"}, {"content", ""}}), ws))["written_bytes"], 0);
  EXPECT_TRUE(stdfs::exists(dir / "e.txt"));
  EXPECT_EQ(call_tool("write_file", Json::object({{"path", " "}, {"content", ""}}), ws).error(),
            "缺少 path 参数");
  EXPECT_EQ(call_tool("write_file", Json::object({{"path", "x"}}), ws).error(), "缺少 content 参数");

  stdfs::create_symlink(dir / "e.txt", dir / "link");
  auto root = call_tool("list_dir", Json::object(), ws);
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ((*root)["path"], ".");
  std::map<std::string, std::string> types;
  // Collected into a map because a folder's entries come in no fixed order. The link is listed as
  // a link although its target is a regular file.
  for (const auto& e : (*root)["entries"]) types[e["name"]] = e["type"];
  EXPECT_EQ(types,
            (std::map<std::string, std::string>{{"a", "dir"}, {"e.txt", "file"}, {"link", "symlink"}}));

  stdfs::create_directories(dir / "many");
  // The listing stops at 300 entries. Exactly 300 are complete; the 301st file leaves the count at
  // 300 and sets truncated.
  for (int i = 0; i < 300; ++i) write_file(dir / "many" / std::to_string(i), "");
  auto full = call_tool("list_dir", Json::object({{"path", "many"}}), ws);
  EXPECT_EQ((*full)["entries"].size(), 300u);
  EXPECT_EQ((*full)["truncated"], false);
  write_file(dir / "many" / "300", "");
  auto cut = call_tool("list_dir", Json::object({{"path", "many"}}), ws);
  EXPECT_EQ((*cut)["entries"].size(), 300u);
  EXPECT_EQ((*cut)["truncated"], true);
  EXPECT_TRUE(
      call_tool("list_dir", Json::object({{"path", "nope"}}), ws).error().starts_with("读取目录失败: "));
}

TEST(ApiFileTools, DispatchErrors) {
  TempDir dir;
  const std::string ws = dir.path().string();
  EXPECT_EQ(call_tool("Read_File", Json::object(), ws).error(), "未知工具: Read_File");
  EXPECT_EQ(call_tool("install_skill", Json::object({{"slug", " "}}), ws).error(), "缺少 slug 参数");
  // With its content given, save_memory gets as far as the missing database. The next call lacks
  // its query and fails on that first, though it has no database either.
  EXPECT_EQ(call_tool("save_memory", Json::object({{"content", "x"}}), ws).error(),
            "记忆库不可用（数据库未初始化）");
  EXPECT_EQ(call_tool("search_memory", Json::object(), ws).error(), "缺少 query 参数");
}

}  // namespace
}  // namespace quilm::engine::api_tools
