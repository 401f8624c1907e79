// Pages of remote sessions over a real sshd on 127.0.0.1 and real bash: the size limit at exactly
// 64 MiB, the script's failures, the private copy (kept while unchanged, replaced when not, whole
// when two loads race), and the Base64 stream decoder on its own.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/ids.h"
#include "core/runtime_asio.h"
#include "history/reader/remote.h"
#include "history_fixture.h"
#include "support/sshd.h"

namespace quilm::history::reader {
namespace {

namespace stdfs = std::filesystem;

// Tests loading pages of a remote transcript through a private local copy. The decoder and the
// script text are checked alone first; the fixture then loads through an sshd on this machine, so
// a test can write the remote file directly and compare it with the copy. A load has the host
// check the size, sends the file as Base64 and reads the page from the copy, whose path depends on
// workspace, engine, id and remote path. Tests look at the page, at the copy's bytes, mode and
// times, and at stray files beside it.
TEST(RemoteBase64, DecodesInAnyChunking) {
  // The explicit length is needed because the first byte is NUL; the 16 bytes include the
  // literal's own terminator. The total of 3016 bytes leaves one over after groups of three, so
  // the encoding ends in `==` and the fill is split across chunks too.
  const std::string bytes = std::string("\0\xff any bytes \x80\n", 16) + std::string(3000, 'q');
  const std::string text = "  " + ids::base64_encode(bytes) + "\n";
  // Sizes that are not multiples of four cut through the groups of four symbols, so the decoder
  // has to carry a partial group between feeds. 4096 takes the whole text at once.
  for (std::size_t chunk : {1u, 2u, 3u, 5u, 7u, 64u, 4096u}) {
    std::string out;
    Base64Stream s([&](std::string_view b) -> Result<void> {
      out.append(b);
      return {};
    });
    for (std::size_t i = 0; i < text.size(); i += chunk)
      ASSERT_TRUE(s.feed(std::string_view(text).substr(i, chunk)));
    ASSERT_TRUE(s.finish());
    EXPECT_EQ(out, bytes) << chunk;
  }
  struct Case {
    std::string text, error;
  };
  // Offsets count from the start of the text. In "Q===" the first `=` is already wrong, as one
  // symbol holds six bits and cannot make a byte.
  const std::vector<Case> bad = {
      {"QUJD#", "invalid byte 35 at offset 4"},
      {"QU JD", "invalid byte 74 at offset 3"},     // white space only around the text
      {"QQ==QUJD", "invalid byte 81 at offset 4"},  // nothing after the fill
      {"Q===", "invalid byte 61 at offset 1"},
      {"QUJ", "invalid length: 3 symbol(s) left over at the end"},
  };
  for (const auto& c : bad) {
    Base64Stream s([](std::string_view) -> Result<void> { return {}; });
    auto r = s.feed(c.text);
    // A bad byte fails in feed, but a short last group such as "QUJ" can only be known at the end,
    // so finish must be called as well.
    if (r) r = s.finish();
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(RemoteBase64, ScriptAndCopyName) {
  // The size is checked before base64 runs, so an oversized file is never sent. `-gt` lets exactly
  // 67108864 bytes through, and -w0 keeps the output on one line.
  EXPECT_EQ(
      remote_page_script("/h/projects/it's.jsonl"),
      "sz=$(stat -c %s -- '/h/projects/it'\\''s.jsonl' 2>/dev/null) || { echo '远程会话文件不可读' >&2; exit "
      "3; }; "
      "if [ \"$sz\" -gt 67108864 ]; then echo \"远程会话文件过大(${sz}B,上限 67108864B)\" >&2; exit 4; fi; "
      "base64 -w0 -- '/h/projects/it'\\''s.jsonl'\n");
}

// Makes the server fixture's members public, for use by a class that already has HistoryTest as
// its gtest base.
struct Sshd : quilm::testing::SshdFixture {
  using SshdFixture::control_path;
  using SshdFixture::port;
  using SshdFixture::SetUpTestSuite;
  using SshdFixture::skip_;
  using SshdFixture::TearDownTestSuite;
  using SshdFixture::user;
  void TestBody() override {}
};

class RemotePages : public history::testing::HistoryTest {
 protected:
  static void SetUpTestSuite() { Sshd::SetUpTestSuite(); }
  static void TearDownTestSuite() { Sshd::TearDownTestSuite(); }
  void SetUp() override {
    if (!Sshd::skip_.empty()) GTEST_SKIP() << Sshd::skip_;
    HistoryTest::SetUp();
    Json meta = Json::object({{"wsl", Json::object({{"host", "127.0.0.1"},
                                                    {"user", Sshd::user()},
                                                    {"distro", "Test-Distro"},
                                                    {"port", Sshd::port()},
                                                    {"controlPath", Sshd::control_path()}})}});
    sql("INSERT INTO workspaces(id, path, name, meta) VALUES('r1', '/remote/ws', 'Remote', ?1)", meta.dump());
    remote = (home_path() / "far" / "projects" / "p" / "s1.jsonl").string();
  }
  Result<SessionPage> load(std::string path, std::string workspace = "/remote/ws") {
    auto task = load_remote_session_page(services, std::move(workspace), "claude", "s1", std::move(path),
                                         std::nullopt, std::nullopt, std::nullopt);
    return runtime::block_on(std::move(task));
  }
  // Must be given the same workspace, engine, id and path as load() uses by default, or the tests
  // would look at a different file.
  stdfs::path copy() const { return remote_copy_path("/remote/ws", "claude", "s1", remote); }
  static std::string lines(std::initializer_list<std::string_view> texts) {
    std::string out;
    for (auto t : texts)
      out +=
          Json::object({{"type", "user"}, {"message", Json::object({{"content", std::string(t)}})}}).dump() +
          "\n";
    return out;
  }
  // Files beside the copy, such as a temporary one that a load did not rename or remove.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(copy().parent_path()))
      if (e.path() != copy()) out.push_back(e.path().filename().string());
    return out;
  }
  std::string remote;
};

TEST_F(RemotePages, ExactlyTheLimitArrivesWholeAndOneByteMoreIsRefused) {
  std::string text = lines({"first"});
  // Pads the single line to the limit: the newline comes off, spaces fill up to 67108863 bytes,
  // and the newline goes back as the last byte. Trailing spaces are valid after a JSON value, so
  // it is still one message.
  text.pop_back();
  text.resize(kRemoteTranscriptLimit - 1, ' ');
  text += '\n';
  write(remote, text);
  auto page = load(remote);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->messages.size(), 1u);
  EXPECT_EQ(page->messages[0].text, "first");
  EXPECT_EQ(stdfs::file_size(copy()), kRemoteTranscriptLimit);
  // Compared as a bool, so that a failure does not print two strings of 64 MiB.
  EXPECT_EQ(quilm::testing::slurp(copy()) == text, true);
  struct stat st {};
  ASSERT_EQ(::stat(copy().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(copy().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The old newline becomes a space and a new one follows, which gives 67108865 bytes and still
  // one line.
  text.back() = ' ';
  text += '\n';
  write(remote, text);
  auto over = load(remote);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "远程命令退出码 4: 远程会话文件过大(67108865B,上限 67108864B)");
  EXPECT_EQ(stdfs::file_size(copy()), kRemoteTranscriptLimit);  // the previous copy stays
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(RemotePages, RefusalsAndScriptFailures) {
  auto missing = load(remote);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "远程命令退出码 3: 远程会话文件不可读");

  auto shape = load("/tmp/elsewhere/s1.jsonl");
  // Refused on this side for lacking a projects folder, so the message has no exit code.
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error(), "远程会话路径不合法: /tmp/elsewhere/s1.jsonl");

  write(remote, lines({"x"}));
  auto local = load(remote, "/not/registered");
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error(), "工作区 /not/registered 未登记远程传输");
}

TEST_F(RemotePages, TheCopyIsRewrittenOnlyWhenItsBytesChange) {
  write(remote, lines({"one", "two"}));
  ASSERT_TRUE(load(remote));
  struct stat first {};
  ASSERT_EQ(::stat(copy().c_str(), &first), 0);
  // Set the copy's time back, so that any rewrite would show.
  struct timespec times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, copy().c_str(), times, 0), 0);

  auto same = load(remote);
  ASSERT_TRUE(same) << same.error();
  struct stat after {};
  ASSERT_EQ(::stat(copy().c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, 1000);
  // The inode is compared as well, since a replacement by rename would give a new one even if the
  // old time had been kept.
  EXPECT_EQ(after.st_ino, first.st_ino);

  write(remote, lines({"one", "two", "three"}));
  auto changed = load(remote);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(changed->messages.size(), 3u);
  ASSERT_EQ(::stat(copy().c_str(), &after), 0);
  EXPECT_NE(after.st_mtim.tv_sec, 1000);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(RemotePages, TwoLoadsAtOnceLeaveOneCompleteCopy) {
  std::string text;
  for (int i = 0; i < 4000; ++i) text += lines({fmt::format("message number {}", i)});
  write(remote, text);
  // Both slots start as failures, so a load that never ran cannot pass for a good one. Each thread
  // writes its own slot, and the block's end joins both before they are read.
  std::vector<Result<SessionPage>> results(2, fail(std::string("not run")));
  {
    std::jthread a([&] { results[0] = load(remote); });
    std::jthread b([&] { results[1] = load(remote); });
  }
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error();
    // With no limits given, a page holds 100 of the 4000 messages, so the copy has to be compared
    // separately to show that it is whole.
    EXPECT_EQ(r->messages.size(), 100u);
  }
  EXPECT_EQ(quilm::testing::slurp(copy()), text);
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace quilm::history::reader
