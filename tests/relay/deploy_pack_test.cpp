// The deploy pack read back by the tools a user would open it with: Python's zipfile and tomllib,
// and unzip's own test; the worker texts compiled into the program against the checkout's files.
#include "relay/deploy_pack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "relay/worker_files.h"
#include "support/files.h"
#include "support/golden.h"
#include "support/temp_dir.h"
#include "support/workerd.h"

namespace quilm::relay {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::mode_of;
using quilm::testing::slurp;
using quilm::testing::TempDir;

stdfs::path checkout() { return quilm::testing::checkout_dir(); }
stdfs::path pack_data_dir() {
  const char* d = std::getenv("QUILM_TEST_DATA");
  return d ? stdfs::path(d) : checkout() / "tests/data";
}

struct Run {
  int code = -1;
  std::string out;
};

// Runs a command line of the test's own making (quoted paths of its temp folder) and collects its
// standard output.
Run run_tool(const std::string& command) {
  Run r;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  const int status = ::pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string quoted(const stdfs::path& p) { return "'" + p.string() + "'"; }

Json python_view(const stdfs::path& pack) {
  auto r = run_tool("python3 " + quoted(pack_data_dir() / "relay/check_pack.py") + " " + quoted(pack) + " " +
                    quoted(checkout() / "relay-worker/index.js"));
  EXPECT_EQ(r.code, 0) << r.out;
  auto j = json::parse(r.out);
  EXPECT_TRUE(j) << r.out;
  return j ? *j : Json(nullptr);
}

TEST(EmbeddedWorker, TextsAreTheCheckoutFilesByteForByte) {
  const auto dir = checkout() / "relay-worker";
  EXPECT_EQ(worker_script(), slurp(dir / "index.js"));
  EXPECT_EQ(wrangler_template(), slurp(dir / "wrangler.toml"));
  EXPECT_EQ(pack_readme(), slurp(dir / "README.txt"));
  EXPECT_GT(worker_script().size(), 1000u);
}

TEST(DeployPack, StandardToolsReadThreeStoredEntriesWithTheirKey) {
  TempDir dir;
  const auto pack = dir / "relay.zip";
  auto key = build_deploy_pack(pack, "K3Y");
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(*key, "K3Y");

  const Json v = python_view(pack);
  EXPECT_TRUE(v["bad"].is_null());
  EXPECT_EQ(v["comment"], "");
  const std::array<std::string, 3> names{"quilm-relay/README.txt", "quilm-relay/wrangler.toml",
                                         "quilm-relay/src/index.js"};
  ASSERT_EQ(v["entries"].size(), 3u) << v.dump();
  for (size_t i = 0; i < names.size(); ++i) {
    const Json& e = v["entries"][i];
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(e["name"], names[i]);
    EXPECT_EQ(e["stored"], true);
    EXPECT_EQ(e["date"], Json::parse("[2025,1,1,0,0,0]"));
    EXPECT_EQ(e["flags"], 0);
    EXPECT_EQ(e["made_by"], 20);
    EXPECT_EQ(e["needed"], 20);
    EXPECT_EQ(e["system"], 0);
    EXPECT_EQ(e["external"], 0);
    EXPECT_EQ(e["internal"], 0);
    EXPECT_EQ(e["extra"], "");
    EXPECT_EQ(e["comment"], "");
    EXPECT_EQ(e["size"], e["compressed"]);
  }
  EXPECT_EQ(v["script_same"], true);
  EXPECT_EQ(v["toml_lines"], 17);
  EXPECT_EQ(v["toml_lf_only"], true);
  EXPECT_EQ(v["toml"], Json::parse(R"({
    "name": "quilm-relay", "main": "src/index.js", "compatibility_date": "2025-01-01",
    "durable_objects": {"bindings": [{"name": "RELAY", "class_name": "Relay"}]},
    "migrations": [{"tag": "v1", "new_sqlite_classes": ["Relay"]}],
    "vars": {"RELAY_KEY": "K3Y"}})"));
  EXPECT_EQ(v["readme_first"],
            Json::parse(R"(["Velamor 外网穿透 · 中继部署包", "Velamor relay deploy pack"])"));

  auto unzip = run_tool("unzip -t " + quoted(pack));
  EXPECT_EQ(unzip.code, 0) << unzip.out;
  EXPECT_NE(unzip.out.find("No errors detected"), std::string::npos) << unzip.out;
}

// The pack for one key is always the same bytes; QUILM_REGENERATE=1 rewrites the recording when the
// worker's texts change.
TEST(DeployPack, BytesForAFixedKeyMatchTheRecording) {
  const auto golden = pack_data_dir() / "relay/deploy_pack_FIXEDKEY.zip";
  const std::string bytes = deploy_pack_bytes("FIXEDKEY");
  if (quilm::testing::regenerate_golden()) {
    quilm::testing::write(golden, bytes);
    GTEST_SKIP() << "rewrote " << golden;
  }
  EXPECT_TRUE(bytes == slurp(golden))
      << "the pack differs from " << golden << " (QUILM_REGENERATE=1 rewrites it after a worker change)";
  // The end record: 3 entries, no comment, central directory right after the last local entry.
  ASSERT_GE(bytes.size(), 22u);
  EXPECT_EQ(bytes.substr(bytes.size() - 22, 4), std::string("PK\x05\x06", 4));
  EXPECT_EQ(zip_crc32("123456789"), 0xCBF43926u);  // the check value of the ZIP polynomial
}

TEST(DeployPack, KeyIsTrimmedOrGeneratedAndWrittenAsTheToolsReadIt) {
  struct Case {
    const char* label;
    std::optional<std::string> key;
    std::optional<std::string> expect;  // nullopt: a new 32-character key
  };
  const std::vector<Case> cases{
      {"absent", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"blank", "  \t ", std::nullopt},
      {"surrounded by blanks", " K ", "K"},
      // A key the user typed may hold what TOML would read as the end of the string or a new line.
      {"quote, backslash and line end", "a\"b\\c\nRELAY_KEY = \"x", "a\"b\\c\nRELAY_KEY = \"x"},
  };
  TempDir dir;
  std::set<std::string> generated;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto pack = dir / "pack.zip";
    auto key = build_deploy_pack(pack, c.key);
    ASSERT_TRUE(key) << key.error();
    if (c.expect) {
      EXPECT_EQ(*key, *c.expect);
    } else {
      EXPECT_EQ(key->size(), 32u);
      EXPECT_EQ(key->find_first_not_of("23456789BCDFGHJKLMNPQRSTVWXZ"), std::string::npos) << *key;
      generated.insert(*key);
    }
    const Json v = python_view(pack);
    EXPECT_EQ(v["toml"]["vars"]["RELAY_KEY"], *key);
    EXPECT_EQ(v["toml_lines"], 17);
  }
  EXPECT_EQ(generated.size(), 3u);  // each generated key is new
}

TEST(DeployPack, WrittenForTheOwnerAloneAndReplacingWhatWasThere) {
  TempDir dir;
  const auto pack = dir / "relay.zip";
  quilm::testing::write(pack, "old content");
  ::chmod(pack.c_str(), 0644);
  const mode_t old_mask = ::umask(022);
  auto key = build_deploy_pack(pack, "K");
  ::umask(old_mask);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(mode_of(pack), 0600u);
  EXPECT_EQ(slurp(pack), deploy_pack_bytes("K"));
}

TEST(DeployPack, AMissingFolderGivesTheWriteError) {
  TempDir dir;
  const auto pack = dir / "missing" / "relay.zip";
  auto key = build_deploy_pack(pack, "K");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), "failed to write " + pack.string() + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quilm::relay
