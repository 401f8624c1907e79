// Editing transcripts that live in a remote workspace, over a real sshd on 127.0.0.1 and real bash:
// the script pieces and the response decoding on their own, then reads and saves against the host
// (links, the size limit, changes between read and save, a process holding the file, the backup).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "core/ids.h"
#include "core/runtime_asio.h"
#include "engine/registry.h"
#include "history/edit/remote.h"
#include "history_fixture.h"
#include "support/sshd.h"

namespace quilm::history::edit {
namespace {

namespace stdfs = std::filesystem;

// Tests reading and saving a session transcript on a remote host, in two layers. The first tests
// call the path check, the response decoder and the script builder directly, with no connection.
// The fixture further down registers a workspace whose transport points at an sshd on this
// machine, so the remote path is also a local file that the tests can write, link and stat
// themselves. A save needs the version that a read returned, and several tests change the file,
// its surroundings or the registration between those two steps.
std::string claude_lines(std::initializer_list<std::string_view> texts, std::string_view id = "s1") {
  std::string out;
  for (auto t : texts)
    out += Json::object({{"type", "user"},
                         {"sessionId", std::string(id)},
                         {"message", Json::object({{"content", std::string(t)}})}})
               .dump() +
           "\n";
  return out;
}

// Validation takes just the engine, id and path, so no host is needed. Whole error texts are
// compared because they tell a wrong layout ("invalid remote native session path") from a good
// layout that names another session ("does not match").
TEST(RemoteEditPieces, TargetsAreCheckedBeforeAnyTransport) {
  struct Case {
    std::string engine, id, path, error;
  };
  // The relative path and the one with `..` both contain a projects folder and end in s1.jsonl,
  // yet are refused: a matching file name is not enough.
  const std::vector<Case> cases = {
      {"opencode", "ses_1", "/h/.local/share/opencode/sessions/ses_1.jsonl",
       "remote native opencode database editing is unsupported by the workspace transport"},
      {"claude", "s1", "/h/elsewhere/s1.jsonl", "invalid remote native session path: /h/elsewhere/s1.jsonl"},
      {"claude", "s1", "h/projects/s1.jsonl", "invalid remote native session path: h/projects/s1.jsonl"},
      {"claude", "s1", "/h/projects/../x/s1.jsonl",
       "invalid remote native session path: /h/projects/../x/s1.jsonl"},
      // Another engine's layout.
      {"pi", "s1", "/h/.claude/projects/p/s1.jsonl",
       "invalid remote native session path: /h/.claude/projects/p/s1.jsonl"},
      {"claude", "s1", "/h/projects/p/s2.jsonl", "native source path does not match claude/s1"},
      {"claude", "a/b", "/h/projects/p/s1.jsonl", "invalid native session id"},
      {"nope", "s1", "/h/projects/p/s1.jsonl", "unsupported native session engine: nope"},
  };
  for (const auto& c : cases) {
    auto r = validate_remote_target(c.engine, c.id, c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error) << c.path;
  }
  EXPECT_TRUE(validate_remote_target("claude", "s1", "/h/.claude/projects/p/s1.jsonl"));
  EXPECT_TRUE(validate_remote_target("dsh", "d1", "/h/.dsh/sessions/d1/session.v2.jsonl.zstd"));
  // Here the folder carries the DSH session id, not the file: d1/session.v2.jsonl.zstd passed
  // above, while d1/d1.jsonl.zstd is a mismatch.
  auto dsh = validate_remote_target("dsh", "d1", "/h/.dsh/sessions/d1/d1.jsonl.zstd");
  ASSERT_FALSE(dsh);
  EXPECT_EQ(dsh.error(), "native source path does not match dsh/d1");
}

TEST(RemoteEditPieces, ResponsesDecodeOrSayWhatIsWrong) {
  const std::string text = claude_lines({"hello"});
  const std::string b64 = ids::base64_encode(text);
  // A response is the signature up to the first newline, then Base64. The signature itself holds
  // colons and spaces, so only the line end can delimit it; a carriage return before the newline
  // and white space around the Base64 are dropped.
  auto ok =
      decode_remote_response("claude", "s1", "2049:77:12:2026-01-01 10:00:00.1 +0000:x\r\n  " + b64 + "\n");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->text, text);
  EXPECT_EQ(ok->signature, "2049:77:12:2026-01-01 10:00:00.1 +0000:x");

  struct Case {
    std::string output, error;
  };
  // Offsets in these errors count from the start of the Base64, not of the response: the `#` is
  // reported at b64.size(), without the four bytes of "sig\n". A first line with nothing but a
  // carriage return is an empty signature, which counts as a conflict and not as an incomplete
  // response.
  const std::vector<Case> cases = {
      {"no newline at all", "remote native source response is incomplete"},
      {"", "remote native source response is incomplete"},
      {"\r\n" + b64, "SESSION_EDIT_CONFLICT"},
      {"sig\n" + b64 + "#",
       fmt::format("decode remote native source: invalid byte 35 at offset {}", b64.size())},
      {"sig\nQUJ", "decode remote native source: invalid length: 3 symbol(s) left over at the end"},
      {"sig\n" + ids::base64_encode(claude_lines({"x"}, "other")),
       "native sessionId on line 1 belongs to a different session"},
      {"sig\n" + ids::base64_encode("\xff\xfe"),
       "native session is not valid UTF-8: invalid sequence at byte 0"},
  };
  for (const auto& c : cases) {
    auto r = decode_remote_response("claude", "s1", c.output);
    ASSERT_FALSE(r) << c.output;
    EXPECT_EQ(r.error(), c.error) << c.output;
  }

  // DSH bytes are one zstd stream, decoded on our side; bytes that are not give the remote text.
  const std::string dsh = "{\"type\":\"session\",\"id\":\"d1\",\"cwd\":\"/w\"}\n";
  auto z = encode_dsh_bytes(dsh, "x");
  ASSERT_TRUE(z);
  auto d = decode_remote_response("dsh", "d1", "sig\n" + ids::base64_encode(*z));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->text, dsh);
  // The same log without compression: valid Base64 and valid JSON, but not a zstd stream, so the
  // failure comes from the DSH step.
  auto bad = decode_remote_response("dsh", "d1", "sig\n" + ids::base64_encode(dsh));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("decode remote native DSH source: ")) << bad.error();

  // Past the complete-document limit the decoder stops at once, whatever follows.
  RemoteResponseDecoder big;
  ASSERT_TRUE(big.feed("sig\n"));
  // 3 MiB is divisible by three, so its Base64 has no `=` fill and the blocks can be fed one after
  // another as a single valid stream. A block size that needed fill would fail on the second feed
  // for the wrong reason.
  const std::string block = ids::base64_encode(std::string(3 << 20, 'a'));
  Result<void> fed;
  // Counts the feeds that succeeded. The bound of 40 ends the loop if the limit never triggers,
  // and the ASSERT_FALSE below then reports it.
  int blocks = 0;
  while ((fed = big.feed(block)) && blocks < 40) ++blocks;
  ASSERT_FALSE(fed);
  EXPECT_EQ(blocks, 21);  // 21 × 3 MiB = 63 MiB fit; the 22nd passes 64 MiB
  EXPECT_TRUE(fed.error().starts_with("native session document exceeds")) << fed.error();
}

TEST(RemoteEditPieces, SaveScriptCarriesPathAndVersionOnlyQuoted) {
  // Both the path and the version hold a single quote and a command substitution, which bash would
  // run if either reached the script unquoted or with its quote unescaped.
  const std::string path = "/h/.claude/projects/it's $(rm -rf x)/s1.jsonl";
  auto script = remote_write_script("claude", "s1", path, claude_lines({"a"}), "1:2:3:'$(x)':z");
  ASSERT_TRUE(script) << script.error();
  // Inside single quotes bash expands nothing, and a quote is written as '\'' (close, escaped
  // quote, reopen), so it's becomes it'\''s and $(rm -rf x) stays plain text.
  EXPECT_NE(script->find("src='/h/.claude/projects/it'\\''s $(rm -rf x)/s1.jsonl'\n"), std::string::npos);
  EXPECT_NE(script->find("expected='1:2:3:'\\''$(x)'\\'':z'\n"), std::string::npos);
  // These settings must come before any command that can fail or create a file: `set -e` with
  // pipefail stops at the first failure, even inside a pipe, and umask 077 keeps new files closed
  // to group and others.
  EXPECT_TRUE(script->starts_with("set -e\nset -o pipefail\numask 077\nsrc="));
  EXPECT_TRUE(script->ends_with("exit 5; }"));
  // The payload is the content's Base64 on one line of the here-document.
  EXPECT_NE(script->find("<<'QUILM_SESSION_PAYLOAD'\n" + ids::base64_encode(claude_lines({"a"})) +
                         "\nQUILM_SESSION_PAYLOAD\n"),
            std::string::npos);

  // An empty version can match no file, so it is refused as a conflict while building the script,
  // before anything could be sent.
  auto empty = remote_write_script("claude", "s1", "/h/projects/p/s1.jsonl", claude_lines({"a"}), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "SESSION_EDIT_CONFLICT");
  // The content is checked against the session id as well, so a save cannot put the lines of
  // session s9 into the file of s1.
  auto foreign =
      remote_write_script("claude", "s1", "/h/projects/p/s1.jsonl", claude_lines({"a"}, "s9"), "v");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "native sessionId on line 1 belongs to a different session");
}

// Re-exports the fixture's members as public so that RemoteEdit, which already derives from
// HistoryTest, can use them through `Sshd::` without a second gtest base. The empty TestBody fills
// in gtest's pure virtual method.
struct Sshd : quilm::testing::SshdFixture {
  using SshdFixture::control_path;
  using SshdFixture::port;
  using SshdFixture::SetUpTestSuite;
  using SshdFixture::skip_;
  using SshdFixture::TearDownTestSuite;
  using SshdFixture::user;
  void TestBody() override {}
};

class RemoteEdit : public history::testing::HistoryTest {
 protected:
  // gtest calls these once per suite, so the tests of this class share one server.
  static void SetUpTestSuite() { Sshd::SetUpTestSuite(); }
  static void TearDownTestSuite() { Sshd::TearDownTestSuite(); }
  void SetUp() override {
    // Skips the test body when the server could not be provided; skip_ then holds the reason.
    if (!Sshd::skip_.empty()) GTEST_SKIP() << Sshd::skip_;
    HistoryTest::SetUp();
    // A new registry for each test, so an edit claim left by one test cannot block a save in
    // another.
    services.runs = engine::RunRegistry::create();
    register_transport(Sshd::port());
    // The path has the .claude/projects layout that validation demands. The file is not created
    // here; tests that need it write it first.
    remote = (home_path() / "far" / ".claude" / "projects" / "p" / "s1.jsonl").string();
  }
  // Also called in the middle of a save, with another port, to change the transport of the
  // registered workspace.
  void register_transport(int port) {
    Json meta = Json::object({{"wsl", Json::object({{"host", "127.0.0.1"},
                                                    {"user", Sshd::user()},
                                                    {"distro", "Test-Distro"},
                                                    {"port", port},
                                                    {"controlPath", Sshd::control_path()}})}});
    // The upsert lets a second call replace the meta of row r1 and leave its path alone, so
    // /remote/ws still finds it.
    sql("INSERT INTO workspaces(id, path, name, meta) VALUES('r1', '/remote/ws', 'Remote', ?1) "
        "ON CONFLICT(id) DO UPDATE SET meta=excluded.meta",
        meta.dump());
  }
  // Runs the read to its end on the calling thread. No path means `remote`, while an empty `ws` is
  // passed on as it is, so that a test can ask without a workspace.
  Result<SessionFileDocument> read(std::string engine = "claude", std::string id = "s1",
                                   std::optional<std::string> path = std::nullopt,
                                   std::optional<std::string> ws = "/remote/ws") {
    auto task =
        read_remote_session(services, std::move(engine), std::move(id), std::move(ws), path.value_or(remote));
    return runtime::block_on(std::move(task));
  }
  // The hook runs after the save has read the file itself and before its script reaches the host,
  // which is where the tests below place their interference.
  Result<SessionFileDocument> save(std::string content, std::string version, StageHook hook = {},
                                   std::string engine = "claude", std::string id = "s1",
                                   std::optional<std::string> path = std::nullopt) {
    auto task =
        write_remote_session(services, std::move(engine), std::move(id), std::move(content),
                             std::move(version), "/remote/ws", path.value_or(remote), std::move(hook));
    return runtime::block_on(std::move(task));
  }
  static std::string text_of(const stdfs::path& p) { return quilm::testing::slurp(p); }
  // Names in the session's folder other than the transcript and its backup. An empty result after
  // a save, good or refused, shows that no temporary file was left. The folder must exist, or the
  // iterator throws.
  std::vector<std::string> others() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(stdfs::path(remote).parent_path()))
      if (e.path() != remote && e.path().string() != remote + ".quilm-backup")
        out.push_back(e.path().filename().string());
    return out;
  }
  std::string remote;
};

TEST_F(RemoteEdit, ReadThenSaveKeepsTheBackupModeAndANewVersion) {
  const std::string old_text = claude_lines({"first", "second"});
  write(remote, old_text);
  ASSERT_EQ(::chmod(remote.c_str(), 0640), 0);
  auto doc = read();
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->path, remote);
  EXPECT_EQ(doc->name, "s1.jsonl");
  EXPECT_EQ(doc->text, old_text);
  // device:inode:size:mtime:ctime as the host's stat prints them.
  EXPECT_TRUE(std::regex_match(doc->version, std::regex(R"(\d+:\d+:\d+:\d{4}-.+:\d{4}-.+)"))) << doc->version;
  // The third field is the size in bytes, so an edit that changes the length changes the version
  // even when the clock does not move.
  EXPECT_NE(doc->version.find(":" + std::to_string(old_text.size()) + ":"), std::string::npos);

  const std::string new_text = claude_lines({"first, edited", "second"});
  auto saved = save(new_text, doc->version);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->text, new_text);
  EXPECT_NE(saved->version, doc->version);
  EXPECT_EQ(text_of(remote), new_text);
  EXPECT_EQ(text_of(remote + ".quilm-backup"), old_text);
  struct stat st {};
  ASSERT_EQ(::stat(remote.c_str(), &st), 0);
  // A file created under umask 077 could not have the group bit, so 0640 here and on the backup
  // shows that the script carries the old mode over.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat((remote + ".quilm-backup").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_TRUE(others().empty());

  // The returned version is the one a next save needs; the old one is now a conflict.
  auto again = read();
  // A fresh read gives the version that the save returned, so the save reports the signature of
  // the file as finally left in place. An editor can therefore save again without reading first.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->version, saved->version);
  auto stale = save(claude_lines({"third"}), doc->version);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "SESSION_EDIT_CONFLICT");
  EXPECT_EQ(text_of(remote), new_text);
  // A remote save writes nothing locally: no index row was touched (there is none) and no file.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), 0);
}

TEST_F(RemoteEdit, DshLogsTravelCompressed) {
  const std::string path =
      (home_path() / "far" / ".dsh" / "sessions" / "d1" / "session.v1.jsonl.zstd").string();
  const std::string head = "{\"type\":\"session\",\"id\":\"d1\",\"cwd\":\"/w\",\"version\":1}\n";
  auto z = encode_dsh_bytes(head + "{\"type\":\"turn/start\"}\n", "x");
  ASSERT_TRUE(z);
  write(path, *z);
  auto doc = read("dsh", "d1", path);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->text, head + "{\"type\":\"turn/start\"}\n");
  // The display name loses .zstd, as the text handed out is already decompressed.
  EXPECT_EQ(doc->name, "session.v1.jsonl");
  auto saved = save(head + "{\"type\":\"turn/end\"}\n", doc->version, {}, "dsh", "d1", path);
  ASSERT_TRUE(saved) << saved.error();
  auto raw = text_of(path);
  auto decoded = decode_dsh_bytes(raw, "x");
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, head + "{\"type\":\"turn/end\"}\n");
  // Decodes the saved file with the zstd tool too, where it is installed, so that encoder and
  // decoder cannot merely agree with each other.
  if (stdfs::exists("/usr/bin/zstd")) {
    std::string cmd = "/usr/bin/zstd -dc -- '" + path + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0);
    EXPECT_EQ(out, head + "{\"type\":\"turn/end\"}\n");
  }
}

TEST_F(RemoteEdit, HostRefusalsLeaveTheSourceAlone) {
  // Missing.
  auto missing = read();
  ASSERT_FALSE(missing);
  // The prefix means "remote command exit code 3". In these tests the script's refusals carry such
  // a code before their message: 3 for a source or backup it will not touch, 4 for size, 5 for a
  // conflict. Refusals made on this side have no prefix.
  EXPECT_EQ(missing.error(), "远程命令退出码 3: native source missing or unreadable");

  // The file itself a link.
  const std::string real = (home_path() / "far" / "real.jsonl").string();
  write(real, claude_lines({"x"}));
  // Nothing has been written at `remote` yet, so its folder has to be made before the link.
  stdfs::create_directories(stdfs::path(remote).parent_path());
  stdfs::create_symlink(real, remote);
  // The link leads to a readable, valid transcript, so the refusal is about the link and not about
  // what it points to.
  auto link = read();
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error(), "远程命令退出码 3: native source missing or unreadable");
  stdfs::remove(remote);

  // Reached through a linked folder.
  const stdfs::path real_dir = home_path() / "far" / "real-dir";
  write(real_dir / "s1.jsonl", claude_lines({"x"}));
  const stdfs::path linked = home_path() / "far" / ".claude" / "projects" / "linked";
  stdfs::create_directory_symlink(real_dir, linked);
  // This path passes the layout check and its last part is a regular file. Only the host can see
  // that a folder on the way is a link.
  auto boundary = read("claude", "s1", (linked / "s1.jsonl").string());
  ASSERT_FALSE(boundary);
  EXPECT_EQ(boundary.error(), "远程命令退出码 3: native source symlink boundary rejected");

  // One byte past 64 MiB (a sparse file: only its size is looked at).
  write(remote, claude_lines({"x"}));
  ASSERT_EQ(::truncate(remote.c_str(), 67108865), 0);
  auto big = read();
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "远程命令退出码 4: native source exceeds 64 MiB");

  // The backup name taken by a link: refused, the link's target untouched.
  write(remote, claude_lines({"x"}));
  auto doc = read();
  ASSERT_TRUE(doc) << doc.error();
  // Made after the read, and in a way that leaves the transcript's own signature alone, so the
  // version still matches and the backup name is the one reason left to refuse.
  stdfs::create_symlink(real, remote + ".quilm-backup");
  auto unsafe = save(claude_lines({"y"}), doc->version);
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error(), "远程命令退出码 3: unsafe native backup destination");
  EXPECT_EQ(text_of(remote), claude_lines({"x"}));
  EXPECT_EQ(text_of(real), claude_lines({"x"}));
  EXPECT_TRUE(others().empty());  // the trap removed the temporary files

  // No workspace, or one without a transport: refused before the host is asked.
  auto none = read("claude", "s1", std::nullopt, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "remote native session editing requires its registered workspace");
  auto blank = read("claude", "s1", std::nullopt, " ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "remote native session editing requires its registered workspace");
  // The transcript is still there and readable, so these three refusals come from the workspace
  // alone. An unknown path gets a different message from an absent or blank one.
  auto local = read("claude", "s1", std::nullopt, "/not/registered");
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error(), "workspace /not/registered has no registered remote transport");
}

TEST_F(RemoteEdit, ChangesBetweenReadAndSaveAreConflicts) {
  write(remote, claude_lines({"one"}));
  auto doc = read();
  ASSERT_TRUE(doc) << doc.error();

  // Changed on the host after the desktop read: the save's own read sees a new signature.
  write(remote, claude_lines({"one", "appended by the agent"}));
  auto stale = save(claude_lines({"edited"}), doc->version);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "SESSION_EDIT_CONFLICT");

  // Changed between the save's read and its script: the host's first check catches it.
  auto fresh = read();
  ASSERT_TRUE(fresh);
  // The version is current when the save starts, so its own read passes and the hook then changes
  // the file. The error now carries exit code 5, which shows that the host's check refused it,
  // unlike the bare conflict above.
  auto raced = save(claude_lines({"edited"}), fresh->version, [&](std::string_view) {
    write(remote, claude_lines({"one", "appended by the agent", "and more"}));
  });
  ASSERT_FALSE(raced);
  EXPECT_EQ(raced.error(), "远程命令退出码 5: SESSION_EDIT_CONFLICT: native source changed before save");
  EXPECT_EQ(text_of(remote), claude_lines({"one", "appended by the agent", "and more"}));
  // The refusal comes before the backup is made, so a lost race leaves no trace beside the file.
  EXPECT_FALSE(stdfs::exists(remote + ".quilm-backup"));
  EXPECT_TRUE(others().empty());

  // The workspace's transport edited while the save runs: refused before the script runs.
  auto current = read();
  ASSERT_TRUE(current);
  // The file is unchanged and its version good; only the port in the registration differs. This
  // case has to stay last, because the workspace keeps port 1 and later reads would go there.
  auto moved =
      save(claude_lines({"edited"}), current->version, [&](std::string_view) { register_transport(1); });
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "workspace remote transport changed during native session save");
  EXPECT_EQ(text_of(remote), claude_lines({"one", "appended by the agent", "and more"}));
}

TEST_F(RemoteEdit, AProcessHoldingTheFileOpenBlocksTheSave) {
  write(remote, claude_lines({"one"}));
  auto doc = read();
  ASSERT_TRUE(doc) << doc.error();
  // The pipe makes the parent wait until the child really has the file open; without it the save
  // could run first and succeed.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // Open for reading only: that is already enough to block a save.
    int fd = ::open(remote.c_str(), O_RDONLY);
    char c = fd >= 0 ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    // The child must never return into gtest, or it would run the remaining tests a second time.
    // It waits here until it is killed.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  // Blocks until the child reports. With the parent's writing end closed, a child that dies early
  // gives end of file and a failed check instead of a hang.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');
  auto held = save(claude_lines({"edited"}), doc->version);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // Checked after the child has been killed and reaped, so a failure here does not leave it
  // running.
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(),
            fmt::format("远程命令退出码 3: native source is open in another process (pid {}); close "
                        "that session first",
                        holder));
  EXPECT_EQ(text_of(remote), claude_lines({"one"}));
  EXPECT_FALSE(stdfs::exists(remote + ".quilm-backup"));
  EXPECT_TRUE(others().empty());

  // With the holder gone the same version saves.
  auto saved = save(claude_lines({"edited"}), doc->version);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(text_of(remote), claude_lines({"edited"}));
}

TEST_F(RemoteEdit, TheEditClaimSerialisesSaves) {
  write(remote, claude_lines({"one"}));
  auto doc = read();
  ASSERT_TRUE(doc) << doc.error();
  {
    // Takes the claim that a save takes for itself, keyed by session id. It is held until the end
    // of this block, so the save inside is refused and the one after it goes through.
    auto claim = services.runs->begin_native_edit("s1");
    ASSERT_TRUE(claim);
    auto blocked = save(claude_lines({"edited"}), doc->version);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "native session save is already in progress");
    // A read takes no claim.
    EXPECT_TRUE(read());
  }
  auto saved = save(claude_lines({"edited"}), doc->version);
  ASSERT_TRUE(saved) << saved.error();
  // Released on success too.
  EXPECT_TRUE(services.runs->begin_native_edit("s1"));
}

}  // namespace
}  // namespace quilm::history::edit
