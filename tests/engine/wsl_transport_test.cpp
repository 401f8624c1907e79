/*
 * Checks how an agent run reaches a WSL distribution on another host over ssh. A RemoteTransport
 * is read from workspace metadata, turned into ssh and wsl.exe command lines, and used to upload a
 * bash script that removes itself, starts the program and has its output cleaned. The early tests
 * compare texts; RemoteScriptRun feeds generated scripts to the local bash, and the SshdTest cases
 * go through an sshd on loopback, where the far side shares this machine's files and processes.
 * The last two start agent runs through launch::start_cli_run.
 */
#include "engine/wsl_transport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/runtime_asio.h"
#include "core/unique_fd.h"
#include "engine/adapters/adapters.h"
#include "engine/adapters/engines.h"
#include "engine/adapters/fixtures.h"
#include "engine/adapters/wiring.h"
#include "engine/engine_command.h"
#include "engine/launch/run_launch.h"
#include "engine/launch/staging.h"
#include "engine/support.h"
#include "platform/process.h"
#include "settings/db.h"
#include "support/files.h"
#include "support/sshd.h"
#include "support/wait.h"

namespace quilm::engine::wsl_transport {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::TempDir;
using quilm::testing::write_file;

// Sets just the three required fields; port, control path, workspace and engine paths keep their
// defaults, which the "minimal" case below relies on.
RemoteTransport base_transport() {
  RemoteTransport t;
  t.host = "win-box.local";
  t.user = "dev";
  t.distro = "Ubuntu-22.04";
  return t;
}

TEST(WslTransport, SettingsFromMeta) {
  struct Case {
    const char* name;
    std::string meta;
    std::optional<RemoteTransport> expect;
  };
  RemoteTransport full = base_transport();
  full.port = 2222;
  // The leading space is deliberate: host is trimmed when read, but a control path that is not
  // blank is kept as written.
  full.control_path = " /tmp/cm sock";
  full.workspace = "/home/dev/proj";
  // The metadata also holds "bad":7 in enginePaths. An entry that is not text is dropped without
  // rejecting the rest.
  full.engine_paths = {{"codex", "/home/dev/.local/bin/codex"}};
  RemoteTransport plain = base_transport();
  // The shared required fields carry spaces around the host, so each case built from them that
  // succeeds also proves the trimming.
  const std::string ok = R"("host":" win-box.local ","user":"dev","distro":"Ubuntu-22.04")";
  // A blank optional text merely counts as absent, while a bad required field or port gives no
  // transport at all. The host, user and distro cases reject characters that would change the
  // meaning of an ssh destination or a quoted command line, such as a leading '-' that ssh would
  // read as an option.
  const std::vector<Case> cases = {
      {"full",
       R"({"other":1,"wsl":{"host":"win-box.local","user":"dev","distro":"Ubuntu-22.04","port":2222,)"
       R"("controlPath":" /tmp/cm sock","workspace":"/home/dev/proj",)"
       R"("enginePaths":{"codex":"/home/dev/.local/bin/codex","bad":7}}})",
       full},
      {"minimal, trimmed, port 22", "{\"wsl\":{" + ok + "}}", plain},
      {"blank optional texts are absent", "{\"wsl\":{" + ok + R"(,"controlPath":"  ","workspace":""}})",
       plain},
      {"host beginning with -", R"({"wsl":{"host":"-oProxyCommand=x","user":"dev","distro":"U"}})",
       std::nullopt},
      {"host with @", R"({"wsl":{"host":"a@b","user":"dev","distro":"U"}})", std::nullopt},
      {"host with /", R"({"wsl":{"host":"a/b","user":"dev","distro":"U"}})", std::nullopt},
      {"user with :", R"({"wsl":{"host":"a","user":"d:v","distro":"U"}})", std::nullopt},
      {"user beginning with -", R"({"wsl":{"host":"a","user":"-l","distro":"U"}})", std::nullopt},
      {"distro with a quote", R"({"wsl":{"host":"a","user":"d","distro":"U\"x"}})", std::nullopt},
      {"blank distro", R"({"wsl":{"host":"a","user":"d","distro":"  "}})", std::nullopt},
      {"missing user", R"({"wsl":{"host":"a","distro":"U"}})", std::nullopt},
      {"port 65536", "{\"wsl\":{" + ok + ",\"port\":65536}}", std::nullopt},
      {"port as text", "{\"wsl\":{" + ok + ",\"port\":\"22\"}}", std::nullopt},
      {"negative port", "{\"wsl\":{" + ok + ",\"port\":-1}}", std::nullopt},
      {"no wsl object", R"({"ssh":{}})", std::nullopt},
      {"not JSON", "{", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = transport_from_meta(c.meta);
    // An ASSERT, because the comparison below reads both optionals and must not run when just one
    // holds a value.
    ASSERT_EQ(got.has_value(), c.expect.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.expect);
    }
  }
}

TEST(WslTransport, TransportOfAWorkspaceRow) {
  TempDir dir;
  auto db = db::Db::open(dir / "app.db");
  ASSERT_TRUE(db) << db.error();
  {
    // The writer lives in its own block, so it is given back before the lookups below use the
    // database.
    auto w = (*db)->writer();
    ASSERT_TRUE(w->execute("INSERT INTO workspaces (id, path, name, meta) VALUES ('1', '/w/remote', 'r', ?1)",
                           std::string(R"({"wsl":{"host":"h","user":"u","distro":"D"}})")));
    ASSERT_TRUE(
        w->execute("INSERT INTO workspaces (id, path, name, meta) VALUES ('2', '/w/local', 'l', NULL)"));
    ASSERT_TRUE(
        w->execute("INSERT INTO workspaces (id, path, name, meta) VALUES ('3', '/w/broken', 'b', 'nope')"));
  }
  auto t = transport_for_workspace(**db, "/w/remote");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->distro, "D");
  // A null meta, a meta that is not JSON and an unknown path all give the same answer: no
  // transport, so the workspace is not remote.
  EXPECT_FALSE(transport_for_workspace(**db, "/w/local"));
  EXPECT_FALSE(transport_for_workspace(**db, "/w/broken"));
  EXPECT_FALSE(transport_for_workspace(**db, "/w/unknown"));
}

// Each word passes through /bin/sh and must come back byte for byte, which covers expansion,
// globbing, line breaks and the empty word.
TEST(WslTransport, QuotingSurvivesARealShell) {
  const std::vector<std::string> words = {"",   "plain", "it's", "'",  "''", "a b\tc\nd", "$HOME `id` $(id)",
                                          "\\", "*",     "-n",   "\"", "~",  "!x",        "é 中文"};
  for (const auto& w : words) {
    SCOPED_TRACE(w);
    platform::SpawnOptions opts;
    // printf %s adds no newline, so the captured output can be compared with the word directly.
    opts.argv = {"/bin/sh", "-c", "printf %s " + shell_quote(w)};
    auto run = platform::run_captured(opts);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->out.data, w);
  }
  // A single quote cannot stand inside single quotes, so the text is closed, an escaped quote is
  // added and the text is reopened.
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
}

TEST(WslTransport, ShellSafeTexts) {
  for (const char* ok : {"/home/dev/proj", "~/x", "a-b_c.d", "Z9"}) EXPECT_TRUE(is_shell_safe(ok)) << ok;
  // The empty text is refused too, and so is a letter outside ASCII, although a shell would pass
  // it through.
  for (const char* bad : {"", "a b", "a;b", "$x", "a'b", "é", "a*"}) EXPECT_FALSE(is_shell_safe(bad)) << bad;
}

TEST(WslTransport, CommandLines) {
  RemoteTransport t = base_transport();
  // The port is written even when it is the default 22. BatchMode keeps ssh from waiting at a
  // prompt, and "--" ends the options before the destination.
  EXPECT_EQ(ssh_command(t), (std::vector<std::string>{"ssh", "-o", "StrictHostKeyChecking=accept-new", "-o",
                                                      "ConnectTimeout=10", "-p", "22", "-o", "BatchMode=yes",
                                                      "--", "dev@win-box.local"}));
  t.port = 2200;
  // The % tokens are left for ssh itself to expand.
  t.control_path = "/home/me/.ssh/cm-%r@%h:%p";
  EXPECT_EQ(ssh_command(t), (std::vector<std::string>{"ssh", "-o", "StrictHostKeyChecking=accept-new", "-o",
                                                      "ConnectTimeout=10", "-p", "2200", "-o",
                                                      "ControlPath=/home/me/.ssh/cm-%r@%h:%p", "-o",
                                                      "BatchMode=yes", "--", "dev@win-box.local"}));

  // The double quote is dropped from the distro, since it would otherwise end the quoted name
  // early: Ub"untu becomes "Ubuntu".
  t.distro = "Ub\"untu";
  EXPECT_EQ(wsl_command_line(t, {"bash", "/tmp/x y.sh", "it's"}),
            "wsl.exe -d \"Ubuntu\" -- 'bash' '/tmp/x y.sh' 'it'\\''s'");

  std::string path = "/tmp/quilm-wsl-0123456789abcdef0123456789abcdef.sh";
  auto up = upload_command_line(t, path);
  ASSERT_TRUE(up);
  // The path is quoted for the inner command and that command is quoted again, so each inner quote
  // turns into '\''. umask 077 makes the new file owner-only, and set -C makes the redirection
  // fail if the file already exists.
  EXPECT_EQ(*up, "wsl.exe -d \"Ubuntu\" -- 'bash' '-c' 'umask 077; set -C; cat > '\\''" + path + "'\\'''");
  // In order: upper-case hex digits, 31 digits instead of 32, a path that climbs out of /tmp,
  // another prefix, and text after .sh.
  for (const char* bad :
       {"/tmp/quilm-wsl-0123456789ABCDEF0123456789abcdef.sh",
        "/tmp/quilm-wsl-0123456789abcdef0123456789abcde.sh", "/tmp/quilm-wsl-../../etc/passwd.sh",
        "/tmp/other-0123456789abcdef0123456789abcdef.sh",
        "/tmp/quilm-wsl-0123456789abcdef0123456789abcdef.sh.x"}) {
    auto r = upload_command_line(t, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "invalid private remote script path");
  }
  std::string fresh = fresh_script_path();
  EXPECT_TRUE(is_private_script_path(fresh)) << fresh;
  // Two calls must differ, since an upload refuses to write over an existing script.
  EXPECT_NE(fresh, fresh_script_path());
}

// A removal has nothing to export on the far side and leaves no entry. BAD-NAME is left out
// because a shell variable name cannot contain '-', while "_" alone is a valid name.
TEST(WslTransport, RemoteInvocationKeepsOnlyVariablesThatAreSet) {
  EngineCommand c;
  c.program = "/usr/local/bin/codex";
  c.args = {"exec", "--json"};
  c.set_env("OPENAI_API_KEY", "k");
  c.remove_env("CODEX_HOME");
  c.set_env("BAD-NAME", "x");
  c.set_env("_", "underscore");
  auto inv = remote_invocation(c);
  EXPECT_EQ(inv.program, "/usr/local/bin/codex");
  EXPECT_EQ(inv.args, c.args);
  EXPECT_EQ(inv.env,
            (std::vector<std::pair<std::string, std::string>>{{"OPENAI_API_KEY", "k"}, {"_", "underscore"}}));
}

TEST(WslTransport, ScriptText) {
  RemoteTransport t = base_transport();
  t.engine_paths = {{"codex", "/opt/codex/bin/codex"}};
  t.workspace = "/home/dev/my-proj";
  // The engine path is looked up by the last part of the program, so /local/bin/codex finds the
  // "codex" entry. The script deletes itself before anything else, which keeps exported values
  // from staying on disk if a later step fails.
  EXPECT_EQ(build_remote_script("/local/bin/codex", {"exec", "it's"}, {{"KEY", "v'1"}}, t),
            "set -e\nrm -f \"$0\"\nexport KEY='v'\\''1'\ncd '/home/dev/my-proj' || exit 61\n"
            "exec '/opt/codex/bin/codex' 'exec' 'it'\\''s'\n");
  t.engine_paths.clear();
  t.workspace.reset();
  // Without a configured path, a login shell looks the program up, so the PATH set in the user's
  // profile counts. Exit code 62 marks a program that was not found.
  EXPECT_EQ(
      build_remote_script("codex", {"-"}, {}, t),
      "set -e\nrm -f \"$0\"\nbin=$(bash -lc 'command -v '\\''codex'\\''') || exit 62\nexec \"$bin\" '-'\n");
  t.workspace = "/home/dev/my proj";
  // A workspace with a space is not quoted but refused: the script still removes itself, then
  // prints the reason and exits with 60.
  EXPECT_EQ(build_remote_script("codex", {}, {}, t),
            "rm -f \"$0\"\necho 'workspace 路径含不支持的字符' >&2; exit 60\n");
}

// Runs generated scripts with the local bash, as the distribution would.
class RemoteScriptRun : public ::testing::Test {
 protected:
  struct Ran {
    // Stays -1 when the run could not be started or ended without an exit code, so it cannot be
    // mistaken for a real one.
    int code = -1;
    std::string out, err;
  };
  Ran run(const std::string& script) {
    stdfs::path file = h.root() / "script.sh";
    write_file(file, script, 0600);
    platform::SpawnOptions opts;
    opts.argv = {"/bin/bash", file.string()};
    auto r = platform::run_captured(opts);
    EXPECT_TRUE(r) << r.error();
    // Checked here, so each script run through this fixture must remove itself, the ones that exit
    // early included.
    EXPECT_FALSE(stdfs::exists(file)) << "the script removes itself";
    if (!r) return {};
    return {r->status.code.value_or(-1), r->out.data, r->err.data};
  }
  // Gives each test its own home and root folder, so "~" in a script resolves to h.home() and not
  // to the real user's home.
  quilm::testing::PrivateHome h;
};

TEST_F(RemoteScriptRun, ExportsChangesFolderAndPassesArgumentsIntact) {
  RemoteTransport t = base_transport();
  stdfs::create_directories(h.root() / "ws");
  t.workspace = (h.root() / "ws").string();
  t.engine_paths = {{"show", "/bin/sh"}};
  // Holds both kinds of quote, a variable, a command substitution and a command separator. Any of
  // them would change the output if one layer of quoting were missing.
  std::string tricky = "it's \"$HOME\" `id` ; rm -rf /";
  // The engine path maps "show" to /bin/sh, so the arguments form a sh -c call: "zero" becomes $0
  // and the tricky text $1. The same text also travels as an exported variable, which tests both
  // routes at once.
  auto ran = run(build_remote_script("/some/local/show",
                                     {"-c", "pwd; printf '%s|' \"$QUILM_V\" \"$0\" \"$1\"", "zero", tricky},
                                     {{"QUILM_V", tricky}}, t));
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, (h.root() / "ws").string() + "\n" + tricky + "|zero|" + tricky + "|");
}

// The tilde must reach the shell unquoted, since a quoted "~/proj" would name a folder called "~".
TEST_F(RemoteScriptRun, TildeWorkspaceIsTheRemoteHome) {
  RemoteTransport t = base_transport();
  stdfs::create_directories(h.home() / "proj");
  t.engine_paths = {{"pwd", "/bin/pwd"}};
  t.workspace = "~/proj";
  EXPECT_EQ(run(build_remote_script("pwd", {}, {}, t)).out, (h.home() / "proj").string() + "\n");
  t.workspace = "~";
  EXPECT_EQ(run(build_remote_script("pwd", {}, {}, t)).out, h.home().string() + "\n");
}

TEST_F(RemoteScriptRun, ExitCodes) {
  RemoteTransport t = base_transport();
  t.workspace = (h.root() / "missing").string();
  // The folder is checked before the program starts: cd fails, and exit 61 ends the script without
  // running printf.
  EXPECT_EQ(run(build_remote_script("printf", {"x"}, {}, t)).code, 61);
  // The space makes the path unsupported, so 60 comes back whether or not the folder exists.
  t.workspace = "/tmp/with space";
  auto unsafe = run(build_remote_script("printf", {"x"}, {}, t));
  EXPECT_EQ(unsafe.code, 60);
  EXPECT_EQ(unsafe.err, "workspace 路径含不支持的字符\n");
  // Without a workspace the script goes straight to the program lookup, whose failure gives 62.
  t.workspace.reset();
  EXPECT_EQ(run(build_remote_script("quilm-surely-not-installed", {}, {}, t)).code, 62);
  // Found by the login shell: the local folder of the program does not matter.
  auto found = run(build_remote_script("/local/only/printf", {"%s-%s", "a", "b"}, {}, t));
  EXPECT_EQ(found.code, 0);
  EXPECT_EQ(found.out, "a-b");
}

TEST(WslTransport, CleanOutput) {
  struct Case {
    std::string in, out;
  };
  // Line ends become "\n" and an unfinished last line gains one. Lines that start with wsl: or
  // wsl.exe after any blanks are dropped, while "wsl:" further into a line is kept. NUL bytes
  // vanish, and an invalid byte becomes U+FFFD, the bytes EF BF BD.
  const std::vector<Case> cases = {
      {"a\nb\n", "a\nb\n"},
      {"a\r\nb", "a\nb\n"},
      {"wsl: Failed to translate\n  wsl.exe noise\nkept wsl: inside\n", "kept wsl: inside\n"},
      {std::string("n\0u\0l\n", 6), "nul\n"},
      {"bad \xff byte\n", "bad \xEF\xBF\xBD byte\n"},
      {"", ""},
      {"\n\n", "\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_output(c.in), c.out) << c.in;
}

// The streamed cleaner gives exactly what clean_output gives the whole text, however the bytes
// are cut (UTF-8 sequences, "\r\n" and "wsl:" heads split across chunks included).
TEST(WslTransport, StreamedCleaningMatchesTheWholeText) {
  // Beyond the cases above, these end in the middle of something: a lone carriage return, a cut
  // multi-byte character, or a line that is just the start of a "wsl:" head and has to be held
  // back until more arrives.
  const std::vector<std::string> texts = {"a\nb\n",
                                          "a\r\nb",
                                          "wsl: Failed to translate\n  wsl.exe noise\nkept wsl: inside\n",
                                          std::string("n\0u\0l\n", 6),
                                          "bad \xff byte\n",
                                          "",
                                          "\n\n",
                                          "ws\nwsl\nwsl.\n\twsl:x\nwslx\n",
                                          "\r\r\n\r",
                                          "多字节 \xe6\x96\x87字\r\nend",
                                          " \r\nwsl\r\n",
                                          "tail without newline\r",
                                          "\xe6\x96",
                                          "x\xf0\x9f\x98\x80y\n"};
  for (const auto& text : texts) {
    const std::string want = clean_output(text);
    // The sizes run from single bytes to the whole text in one piece. For the four bytes of
    // "a\nb\n", size 3 feeds "a\nb" and then "\n". The empty text feeds nothing and tests finish
    // alone.
    for (std::size_t chunk = 1; chunk <= text.size() + 1; ++chunk) {
      OutputCleaner c;
      std::string got;
      for (std::size_t i = 0; i < text.size(); i += chunk)
        c.feed(std::string_view(text).substr(i, chunk), got);
      // Output still held back, such as an unfinished line, comes out here, so got is complete
      // only after this call.
      c.finish(got);
      ASSERT_EQ(got, want) << "text " << text << " chunk " << chunk;
    }
  }
}

// ---- against a real sshd on 127.0.0.1 ----------------------------------------------------------

// A loopback port that refuses connections for as long as the returned socket lives: it is bound
// but never listens, so no other test can take it meanwhile.
std::pair<UniqueFd, std::uint16_t> refusing_port() {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The zeroed port asks the kernel to pick a free one at bind time.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 tells the caller that binding failed, which is why the test using it checks for 0
  // first.
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {UniqueFd(), 0};
  // The chosen number is known only to the kernel, so it is read back into the same struct.
  socklen_t len = sizeof a;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
  // The caller must keep the descriptor: once it closes, the port is free and another process may
  // listen there.
  return {std::move(s), ntohs(a.sin_port)};
}

// Builds the transport from the fixture's user, port and control path, so the tests below differ
// just in the fields they change.
class SshdTest : public quilm::testing::SshdFixture {
 protected:
  RemoteTransport transport() const {
    RemoteTransport t;
    t.host = "127.0.0.1";
    t.user = user();
    t.distro = "Test-Distro";
    t.port = port();
    t.control_path = control_path();
    return t;
  }
};

TEST_F(SshdTest, RunsScriptsAndCleansTheirOutput) {
  // Covers in one run a plain line, a noise line to be dropped, a "\r\n" to be shortened, and the
  // script's own path printed from $0.
  auto out = runtime::block_on(run_remote_script(
      transport(),
      "echo hello\necho 'wsl: localhost proxy ignored'\nprintf 'a\\r\\nb\\n'\nprintf '%s\\n' \"$0\"\n"));
  ASSERT_TRUE(out) << out.error();
  // $0 is the script, which removed itself before the body ran.
  std::string lines = *out;
  // The search starts before the final newline, otherwise it would find that one. For
  // "x\n/tmp/s\n", nine bytes long, it finds index 1 and the next line takes the 6 bytes from
  // index 2.
  auto last = lines.rfind('\n', lines.size() - 2);
  std::string script = lines.substr(last + 1, lines.size() - last - 2);
  EXPECT_EQ(lines.substr(0, last + 1), "hello\na\nb\n");
  EXPECT_TRUE(is_private_script_path(script)) << script;
  // Looking at the local disk works because the sshd runs on this machine.
  EXPECT_FALSE(stdfs::exists(script));
}

TEST_F(SshdTest, ExitStatusAndErrorOutput) {
  auto out =
      runtime::block_on(run_remote_script(transport(), "echo partial\necho '  broken pipe  ' >&2\nexit 7\n"));
  ASSERT_FALSE(out);
  // The message carries the exit code and the trimmed stderr; the "partial" already written to
  // stdout is not part of it.
  EXPECT_EQ(out.error(), "远程命令退出码 7: broken pipe");
}

TEST_F(SshdTest, UploadIsPrivateAndNeverReplacesAFile) {
  std::string path = fresh_script_path();
  // The upload just stores the script and does not run it, so the file is still there to be
  // examined.
  auto first = runtime::block_on(upload_script(transport(), "echo one\n", path));
  ASSERT_TRUE(first) << first.error();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // A new file asks for 0666, and umask 077 reduces that to 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(quilm::testing::slurp(path), "echo one\n");
  // The same path again: the far shell's set -C refuses the redirection, so the first content must
  // still be there below.
  auto second = runtime::block_on(upload_script(transport(), "echo two\n", path));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(),
            "wsl 脚本上传失败(检查远程主机连接/认证;ControlMaster 可能已过期,请在 WSL 主机设置重新连接)");
  EXPECT_EQ(quilm::testing::slurp(path), "echo one\n");
  stdfs::remove(path);
  auto invalid = runtime::block_on(upload_script(transport(), "x", "/tmp/elsewhere.sh"));
  ASSERT_FALSE(invalid);
  // The error names the path and not the connection, which sets this refusal apart from an upload
  // that failed.
  EXPECT_EQ(invalid.error(), "invalid private remote script path");
}

TEST_F(SshdTest, UnreachableHostFailsTheUpload) {
  RemoteTransport t = transport();
  // No master listens on this socket, so ssh cannot reuse the fixture's open connection and has to
  // dial the refused port.
  t.control_path = (dir() / "no-master.sock").string();
  // held must stay in scope until the run has ended, as it is what keeps the port taken.
  auto [held, port] = refusing_port();
  ASSERT_NE(port, 0);
  t.port = port;
  auto out = runtime::block_on(run_remote_script(t, "echo never\n"));
  ASSERT_FALSE(out);
  // The connection fails during the upload step, so the error is the upload's and the script body
  // never starts.
  EXPECT_EQ(out.error(),
            "wsl 脚本上传失败(检查远程主机连接/认证;ControlMaster 可能已过期,请在 WSL 主机设置重新连接)");
}

// Output far beyond run_remote_script's 16 MiB arrives whole through the sink; a non-zero exit
// keeps its status as a value; a failing sink ends the run with its own text.
TEST_F(SshdTest, StreamedRunsHandOutLargeOutputAndKeepTheExitStatus) {
  std::uint64_t bytes = 0, lines = 0;
  // Counts instead of storing, so the test itself does not keep the 20 MB in memory.
  std::function<Result<void>(std::string_view)> count = [&](std::string_view chunk) -> Result<void> {
    bytes += chunk.size();
    lines += static_cast<std::uint64_t>(std::count(chunk.begin(), chunk.end(), '\n'));
    return {};
  };
  StreamedOptions big;
  // 64 << 20 is 67108864 bytes, well above the 20000001 delivered here and the 30000000 produced
  // further down, so neither run is cut by the cap.
  big.cap = 64 << 20;
  big.deadline = std::chrono::seconds(120);
  auto run = run_remote_script_streamed(
      transport(), "echo 'wsl: noise'\nhead -c 20000000 /dev/zero | tr '\\0' a\necho\n", big, count);
  auto out = runtime::block_on(std::move(run));
  ASSERT_TRUE(out) << out.error().text;
  // The 20000000 letters plus the newline of the last echo. The noise line is not counted, so the
  // sink receives cleaned output.
  EXPECT_EQ(bytes, 20000001u);
  EXPECT_EQ(lines, 1u);
  EXPECT_EQ(out->delivered, 20000001u);
  EXPECT_FALSE(out->truncated);

  std::string seen;
  std::function<Result<void>(std::string_view)> keep = [&](std::string_view c) -> Result<void> {
    seen.append(c);
    return {};
  };
  auto failed = runtime::block_on(
      run_remote_script_streamed(transport(), "echo out\necho '  bad  ' >&2\nexit 5\n", {}, keep));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "远程命令退出码 5: bad");
  EXPECT_EQ(failed.error().exit_code, 5);
  // Output sent before the failure has still reached the sink; the error does not take it back.
  EXPECT_EQ(seen, "out\n");

  // Fails on its first chunk, while the script still has far more to write than a pipe can hold.
  std::function<Result<void>(std::string_view)> refuse = [](std::string_view) -> Result<void> {
    return fail(std::string("disk full"));
  };
  auto stopped = runtime::block_on(
      run_remote_script_streamed(transport(), "head -c 30000000 /dev/zero | tr '\\0' y\n", big, refuse));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text, "disk full");
  // There is no exit code because the sink ended the run, not the script, which lets a caller tell
  // the two apart.
  EXPECT_FALSE(stopped.error().exit_code);

  StreamedOptions small;
  // The script writes 17 bytes against a cap of 10. Going over the cap is no error: the run
  // succeeds with truncated set.
  small.cap = 10;
  auto cut =
      runtime::block_on(run_remote_script_streamed(transport(), "echo 0123456789abcdef\n", small, keep));
  ASSERT_TRUE(cut) << cut.error().text;
  EXPECT_TRUE(cut->truncated);
}

TEST_F(SshdTest, HangingScriptTimesOut) {
  stdfs::path pid_file = dir() / "remote.pid";
  // exec keeps the shell's pid, so the number written to the file is that of the sleep itself. The
  // 30 seconds are far beyond the 2 second limit, which also appears in the message.
  auto out = runtime::block_on(run_remote_script(
      transport(), "echo $$ > '" + pid_file.string() + "'\nexec /bin/sleep 30\n", std::chrono::seconds(2)));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "远程命令超时(2s,检查远程主机 wsl.exe 是否无响应)");
  // The far side is this machine: end the remote sleep by its pid.
  std::ifstream in(pid_file);
  pid_t pid = 0;
  // An ASSERT, since without a pid from the file there is no process to end.
  ASSERT_TRUE(in >> pid);
  // The guard matters because kill with 0 or a negative number signals a whole process group, with
  // 0 the test's own.
  if (pid > 0) ::kill(pid, SIGKILL);
  EXPECT_TRUE(quilm::testing::wait_gone(pid));
}

// Remote kimi, mcode and grok runs go through their print modes: the whole road from the built
// command over ssh to the run's events. The stand-ins on the remote PATH note their arguments and
// print lines recorded in the agents' formats.
TEST_F(SshdTest, RemotePrintRunsYieldTheirEvents) {
  const stdfs::path& d = dir_->path();
  struct Case {
    const char* engine;
    const char* program;
    std::vector<std::string> lines;
    // Just the start is fixed here, because grok's command goes on with a session id that differs
    // from run to run.
    std::vector<std::string> argv_head;  // the stand-in's arguments start so
    std::vector<std::string> events;     // kind and compact data of each run event, "launch" left out
  };
  // The context window arrives as text and is added again as a number: "262144" gives 262144 and
  // "128k" gives 128000. kimi and minimax report usage as an event of its own and finish with a
  // null usage, while grok's usage travels inside done.
  const std::vector<Case> cases = {
      {"kimi",
       "kimi",
       {R"({"role":"assistant","content":"Looking.","tool_calls":[{"type":"function","id":"t1","function":{"name":"Shell","arguments":"{\"command\":\"ls\"}"}}]})",
        R"({"role":"tool","content":"a.txt\nb.txt","tool_call_id":"t1"})",
        R"({"role":"assistant","content":"Two files.","usage":{"input_tokens":12,"output_tokens":3,"context_window":"262144"}})",
        R"({"role":"meta","type":"session.resume_hint","session_id":"kimi-s-1"})"},
       {"--output-format", "stream-json", "--prompt", "list files"},
       {"item:assistant:Looking.", "item:tool:Shell", "item:tool:a.txt\nb.txt", "item:assistant:Two files.",
        R"(usage:{"input_tokens":12,"output_tokens":3,"context_window":"262144","model_context_window":262144})",
        "session:kimi-s-1", R"(done:{"usage":null})"}},
      {"minimax",
       "mcode",
       {R"({"type":"session.started","sessionId":"mm-s-1"})",
        R"({"type":"item.completed","item":{"type":"reasoning","content":"thinking"}})",
        R"({"type":"item.completed","item":{"type":"tool_call","toolCall":{"name":"bash","arguments":{"cmd":"ls"}}}})",
        R"({"type":"item.completed","item":{"type":"agent_message","content":"Done."}})",
        R"({"type":"turn.completed","usage":{"inputTokens":7,"outputTokens":2}})"},
       {"exec", "--output-format", "stream-json", "--permission", "smart", "list files"},
       {"session:mm-s-1", "thinking:thinking", "item:tool:bash", "item:assistant:Done.",
        R"(usage:{"inputTokens":7,"outputTokens":2})", R"(done:{"usage":null})"}},
      {"grok",
       "grok",
       {R"({"type":"thought","data":"hm"})", R"({"type":"text","data":"Hel"})",
        R"({"type":"text","data":"lo"})",
        R"({"type":"end","usage":{"input_tokens":4,"context_window":"128k"}})"},
       {"--output-format", "streaming-json", "--always-approve", "-s"},
       {"thinking:hm", "delta:Hel", "delta:lo",
        R"(done:{"usage":{"input_tokens":4,"context_window":"128k","model_context_window":128000}})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    std::string recorded;
    for (const auto& l : c.lines) recorded += l + "\n";
    write_file(d / (std::string("lines-") + c.program), recorded);
    write_file(d / "bin" / c.program,
               fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" > '{0}/argv-{1}'\ncat '{0}/lines-{1}'\n",
                           d.string(), c.program),
               0755);

    EngineServices services;
    adapters::install(services);
    services.runs = RunRegistry::create(RunRegistry::Options{.grace = std::chrono::milliseconds(200)});
    // One sink serves both as the services' event sink and as the request's, so events are found
    // there by run id whichever way they came.
    auto sink = std::make_shared<testing::CollectingSink>();
    services.engine_events = sink;
    PreparedLaunch p;
    p.spec.cwd = d / "home";
    p.spec.prompt = "list files";
    p.program = c.program;
    p.adapter = registry::engine_for(c.engine);
    ASSERT_TRUE(p.adapter);
    auto built = p.adapter->build_cli_command(p.spec, c.program);
    ASSERT_TRUE(built) << built.error();
    // Copied before the next line moves the command away. It holds a value just when the command
    // fixed the session id itself.
    const std::optional<std::string> chosen = built->session_id;
    p.command = std::move(*built);
    LaunchInput in;
    in.request.engine = c.engine;
    in.request.workspace_path = p.spec.cwd.string();
    in.request.services = &services;
    in.request.sink = sink;
    in.run_id = std::string("run-remote-") + c.engine;
    in.cancelled = std::make_shared<std::atomic<bool>>(false);
    // The slot is created empty, as the caller of a launch has to supply one along with the cancel
    // flag.
    in.task = std::make_shared<TaskSlot>();
    // The remote login shell sets its own PATH, so the host settings name the agent's place, as a
    // user's would for a program outside the standard folders.
    RemoteTransport t = transport();
    t.engine_paths[c.program] = (d / "bin" / c.program).string();
    auto started = runtime::block_on(launch::start_cli_run(in, std::move(p), t));
    ASSERT_TRUE(started) << started.error();
    // Events arrive after start_cli_run has returned, so they must not be read before the run's
    // terminal event.
    ASSERT_TRUE(sink->wait_terminal(in.run_id));

    std::vector<std::string> got;
    // Each event is flattened to one line of text, so that order, kind and data are compared in
    // one step and a failure prints readably.
    for (const Json& e : sink->of_run(in.run_id)) {
      const std::string kind = e.at("kind").get<std::string>();
      const Json& data = e.at("data");
      if (kind == "launch") continue;
      if (kind == "message") {
        // value() supplies an empty text for a missing field, so a malformed message shows up as a
        // mismatch and not as an exception.
        got.push_back("item:" + data.value("role", std::string()) + ":" + data.value("text", std::string()));
      } else if (kind == "delta" || kind == "thinking" || kind == "session") {
        got.push_back(kind + ":" + (data.is_string() ? data.get<std::string>() : json::dump(data)));
      } else if (kind == "usage") {
        got.push_back("usage:" + json::dump(data));
      } else if (kind == "error") {
        got.push_back("error:" + json::dump(data));
      } else if (kind == "done") {
        got.push_back("done:" + json::dump(data));
      } else {
        // An unexpected kind is still recorded, which makes the comparison fail instead of hiding
        // the event.
        got.push_back(kind);
      }
    }
    std::vector<std::string> want = c.events;
    if (chosen) {
      // A new grok run is the session the command named from its start.
      ASSERT_EQ(started->session_id, chosen);
    } else {
      // For the other engines the id first appears in the agent's output, too late for the start
      // result.
      EXPECT_FALSE(started->session_id);
    }
    EXPECT_EQ(got, want);

    std::vector<std::string> argv;
    std::istringstream noted(quilm::testing::slurp(d / (std::string("argv-") + c.program)));
    for (std::string a; std::getline(noted, a);) argv.push_back(a);
    ASSERT_GE(argv.size(), c.argv_head.size())
        << quilm::testing::slurp(d / (std::string("argv-") + c.program));
    // The size check above keeps this range inside argv.
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + static_cast<long>(c.argv_head.size())),
              c.argv_head);
    if (chosen) {
      // For grok, four fixed arguments end in -s, so the session id is at index 4 and "-p" with
      // the prompt follows, seven in all. The check guards the reads at index 4 and from index 5
      // on.
      ASSERT_GE(argv.size(), 6u);
      EXPECT_EQ(argv[4], *chosen);
      EXPECT_EQ(std::vector<std::string>(argv.begin() + 5, argv.end()),
                (std::vector<std::string>{"-p", "list files"}));
    }
    // Polled, because the terminal event can be seen before the registry entry has been removed.
    EXPECT_TRUE(quilm::testing::wait_until([&] { return !services.runs->get_run(in.run_id); }));
  }
}

// A remote grok run with an image stages its prompt file owner-only; a remote run cannot read a
// local file, so the launch refuses it, and the file is gone with the refusal.
TEST_F(SshdTest, RemoteGrokImageRunLeavesNoPromptFile) {
  // A private home keeps the staging folder apart from other runs, so the emptiness check at the
  // end speaks for this launch alone.
  quilm::testing::PrivateHome home;
  const stdfs::path ws = home.root() / "ws";
  stdfs::create_directories(ws);
  // The temporary stream closes at the end of the statement, so the image is on disk before the
  // command is built.
  std::ofstream(ws / "a.png", std::ios::binary) << "\x89PNG\r\n\x1a\n....";
  EngineServices services;
  adapters::install(services);
  services.runs = RunRegistry::create(RunRegistry::Options{.grace = std::chrono::milliseconds(200)});
  auto sink = std::make_shared<testing::CollectingSink>();
  services.engine_events = sink;
  PreparedLaunch p;
  p.spec.cwd = ws;
  p.spec.prompt = "what is it";
  // The name is relative and the image lies in the workspace, which is also the run's cwd.
  p.spec.image_paths = {"a.png"};
  p.program = "grok";
  p.adapter = registry::engine_for("grok");
  auto built = p.adapter->build_cli_command(p.spec, "grok");
  ASSERT_TRUE(built) << built.error();
  ASSERT_EQ(built->staging_paths.size(), 1u);
  // The path is copied now, since the command that lists it is moved into the launch below.
  const stdfs::path file = built->staging_paths[0];
  // The file already exists before the launch: building the command creates it, so a refused
  // launch has something to clean up.
  EXPECT_EQ(quilm::testing::mode_of(file), 0600u);
  p.command = std::move(*built);
  LaunchInput in;
  in.request.engine = "grok";
  in.request.workspace_path = ws.string();
  in.request.services = &services;
  in.request.sink = sink;
  in.run_id = "run-remote-grok-image";
  in.cancelled = std::make_shared<std::atomic<bool>>(false);
  in.task = std::make_shared<TaskSlot>();
  auto started = runtime::block_on(launch::start_cli_run(in, std::move(p), transport()));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "引擎 grok 不支持远程工作区(WSL):依赖本机临时文件");
  EXPECT_FALSE(stdfs::exists(file));
  // Looks at the whole folder, so a leftover under another name would be caught as well.
  EXPECT_TRUE(stdfs::is_empty(launch::grok_staging_dir()));
  // A refused launch must not leave an entry behind that makes the run look alive.
  EXPECT_FALSE(services.runs->get_run(in.run_id));
}

}  // namespace
}  // namespace quilm::engine::wsl_transport
