// Opening programs, files and folders against real GIO, a private D-Bus and recorder programs that
// write down how they were started. GIO reads the XDG folders from the process environment once,
// so every test sets them before its first GIO call (each test runs in a process of its own).
#include "workspace/open_app.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "core/env.h"
#include "core/ids.h"
#include "platform/image_decode.h"
#include "platform/png_encode.h"
#include "platform/process.h"
#include "support/file_manager.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quilm::open_app {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::slurp;
using quilm::testing::wait_until;
using quilm::testing::write;

// Gives each test a private home, program folder and set of XDG folders. Tests put recorder
// scripts where the code should find them, call the function, and read from records/ which program
// ran and with what arguments.
class OpenApp : public ::testing::Test {
 protected:
  void SetUp() override {
    env::reset_overlay_for_tests();
    // The expected paths are compared as text with paths the code has resolved, so base must hold
    // no links itself.
    base = stdfs::canonical(tmp.path());
    home = base / "home";
    bin = base / "bin";
    records = base / "records";
    stdfs::create_directories(home);
    stdfs::create_directories(bin);
    stdfs::create_directories(records);
    // Each name goes into the process environment, which GIO reads, and into the env overlay.
    // XDG_DATA_DIRS is then set again for the process alone, with /usr/share added, so that GIO
    // also finds the system's MIME data.
    for (auto [name, value] : {std::pair{"HOME", home},
                               {"XDG_DATA_HOME", base / "data"},
                               {"XDG_CONFIG_HOME", base / "config"},
                               {"XDG_DATA_DIRS", base / "sysdata"}}) {
      ::setenv(name, value.c_str(), 1);
      env::set(name, value.string());
    }
    ::setenv("XDG_DATA_DIRS", ((base / "sysdata").string() + ":/usr/share").c_str(), 1);
    // Ours for the programs we start, the process's own for those GIO starts and looks up.
    const std::string path = bin.string() + ":/usr/bin:/bin";
    // Our own bin comes first, so a recorder wins over an installed program of the same name. The
    // system folders stay because the scripts need basename, mv and env.
    env::set("PATH", path);
    ::setenv("PATH", path.c_str(), 1);
  }
  void TearDown() override { env::reset_overlay_for_tests(); }

  // A program that writes its name and arguments, one a line, to records/<name>.
  stdfs::path recorder(const stdfs::path& at) {
    // Callers may name a folder that does not exist yet, such as home/tools or opt.
    stdfs::create_directories(at.parent_path());
    // The script writes to a .tmp file and renames it at the end, so the record appears complete
    // or not at all. Using printf keeps an argument such as -n as it is, where echo might swallow
    // it.
    write(at, "#!/bin/sh\n{ basename \"$0\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"" +
                  (records / at.filename()).string() + ".tmp\" && mv \"" +
                  (records / at.filename()).string() + ".tmp\" \"" + (records / at.filename()).string() +
                  "\"\n");
    ::chmod(at.c_str(), 0755);
    return at;
  }
  // What the recorder `name` was started with, once it has run.
  std::string record_of(const std::string& name) {
    const stdfs::path p = records / name;
    // Programs run on their own after the call returns, so the record has to be waited for. A
    // timeout gives a text instead of an empty string, which then shows up in the failed
    // comparison. A record stays until it is removed, so a second run of the same program needs
    // that first.
    if (!wait_until([&] { return stdfs::exists(p); })) return "(never started)";
    return slurp(p);
  }
  void desktop_entry(const std::string& id, const std::string& body) {
    // The folder is the one XDG_DATA_HOME points to, so GIO finds the entry among the user's
    // applications.
    write(base / "data" / "applications" / id, "[Desktop Entry]\nType=Application\nName=" + id + "\n" + body);
  }

  quilm::testing::TempDir tmp;
  stdfs::path base, home, bin, records;
};

TEST_F(OpenApp, ExpandHome) {
  struct Case {
    std::string in;
    std::string out;  // or the error
    bool ok;
  };
  // A tilde is replaced only when it stands first and is alone or followed by a slash. So ~bob is
  // not looked up as a user, a tilde further in stays, and a relative path stays relative. Blanks
  // around the path are dropped first.
  const Case cases[] = {
      {"", "Path is empty", false},
      {" \t ", "Path is empty", false},
      {"~", home.string(), true},
      {"  ~  ", home.string(), true},
      {"~/a/b", (home / "a/b").string(), true},
      {"~bob/x", "~bob/x", true},
      {" /x/~/y ", "/x/~/y", true},
      {"rel/~", "rel/~", true},
  };
  for (const Case& c : cases) {
    auto r = expand_home(c.in);
    if (c.ok) {
      ASSERT_TRUE(r) << c.in << ": " << r.error();
      EXPECT_EQ(r->string(), c.out) << c.in;
    } else {
      EXPECT_EQ(r.error(), c.out) << c.in;
    }
  }
  // HOME has to go from the overlay and from the process, or the one left could still answer. The
  // result is not compared, since it depends on the account that runs the test.
  env::set("HOME", std::nullopt);
  ::unsetenv("HOME");
  // The passwd entry answers then.
  EXPECT_TRUE(expand_home("~"));
}

TEST_F(OpenApp, EditorsByNameFromTheAllowListWithTheirArgumentsFirst) {
  recorder(bin / "code");
  recorder(bin / "idea64");
  // Blanks and quotes around the name are removed before it is looked up, and "VS Code" leads to
  // the program code. The given arguments keep their order and the path comes last.
  ASSERT_TRUE(open_workspace_in("/some/project", {"--new-window", "--goto"}, std::string("  \"VS Code\"  ")));
  EXPECT_EQ(record_of("code"), "code\n--new-window\n--goto\n/some/project\n");
  // "idea" is not on PATH; its second name is.
  ASSERT_TRUE(open_workspace_in("~/p", {}, std::string("IntelliJ")));
  EXPECT_EQ(record_of("idea64"), "idea64\n~/p\n");  // the path exactly as sent

  struct Refusal {
    std::optional<std::string> app;
    std::string path;
    std::string error;
  };
  // sh can be found on PATH and is still refused, so the allow-list decides, not what is
  // installed; zed is on the list and fails only when started. A path such as -rf is refused
  // because the editor would read it as an option. Quotes around nothing count as no app.
  const Refusal refusals[] = {
      {std::nullopt, "/p", "Missing app"},
      {"", "/p", "Missing app"},
      {"  ''  ", "/p", "Missing app"},
      {"notepad", "/p", "Failed to open app (app `notepad`): app is not allowed"},
      {"'sh'", "/p", "Failed to open app (app `sh`): app is not allowed"},
      {"code", "-rf", "Failed to open app (app `code`): path must not begin with \"-\""},
      {"zed", "/p", "Failed to open app (app `zed`): No such file or directory"},
  };
  for (const Refusal& r : refusals) {
    auto got = open_workspace_in(r.path, {}, r.app);
    ASSERT_FALSE(got) << r.app.value_or("(none)");
    EXPECT_EQ(got.error(), r.error);
  }
}

TEST_F(OpenApp, TheEditorOutlivesTheApplication) {
  // A started editor carries no mark of ours, so the sweep after our end leaves it alone.
  write(bin / "code", "#!/bin/sh\nenv > \"" + (records / "env").string() + ".tmp\"; mv \"" +
                          (records / "env").string() + ".tmp\" \"" + (records / "env").string() + "\"\n");
  ::chmod((bin / "code").c_str(), 0755);
  auto started = open_workspace_in("/p", {}, std::string("code"));
  ASSERT_TRUE(started) << started.error();
  // The call returns before the script has finished; as the file gets its name by a rename, it is
  // complete once it exists.
  ASSERT_TRUE(wait_until([&] { return stdfs::exists(records / "env"); }));
  const auto [mark_name, mark_value] = platform::next_tree_mark();
  // Only the name of the mark is looked for, with its equals sign, so the variable would be found
  // whatever its value.
  EXPECT_EQ(slurp(records / "env").find(mark_name + "="), std::string::npos);
}

TEST_F(OpenApp, CustomPrograms) {
  // This program lies outside PATH and is on no list: a custom program is found by its path alone.
  recorder(home / "tools" / "viewer");
  // The tilde in the program's path is expanded, and the file path with a blank arrives as a
  // single argument, not split as a shell would.
  ASSERT_TRUE(open_custom_program("~/tools/viewer", "/x y/z.txt"));
  EXPECT_EQ(record_of("viewer"), "viewer\n/x y/z.txt\n");

  // The file exists but is not executable, which shows only when it is started.
  write(home / "plain", "not a program");
  struct Refusal {
    std::string exe, path, error;
  };
  // The cases fail at successive steps: an empty path, resolving it, checking that it is a file,
  // and starting it. Apart from the empty one, the messages give the program's path with the tilde
  // already expanded.
  const Refusal refusals[] = {
      {"", "/p", "Path is empty"},
      {(home / "none").string(), "/p",
       "Failed to resolve executable `" + (home / "none").string() +
           "`: No such file or directory (os error 2)"},
      {"~/tools", "/p", "Failed to open custom program: `" + (home / "tools").string() + "` is not a file"},
      {"~/plain", "/p",
       "Failed to open app (program `" + (home / "plain").string() + "`): Permission denied"},
      {"~/tools/viewer", "--help",
       "Failed to open app (program `" + (home / "tools/viewer").string() +
           "`): path must not begin with \"-\""},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(open_custom_program(r.exe, r.path).error(), r.error) << r.exe;
}

TEST_F(OpenApp, HtmlFilesAndTextFilesOpenWithTheDesktopDefaults) {
  recorder(bin / "browser");
  recorder(bin / "editor");
  desktop_entry("rec-browser.desktop",
                "Exec=" + (bin / "browser").string() + " %f\nMimeType=text/html;application/xhtml+xml;\n");
  desktop_entry("rec-editor.desktop", "Exec=" + (bin / "editor").string() + " %f\nMimeType=text/plain;\n");
  // Naming the defaults here keeps the choice away from whatever handlers the system's own
  // /usr/share offers.
  write(base / "config" / "mimeapps.list",
        "[Default Applications]\ntext/html=rec-browser.desktop\napplication/xhtml+xml=rec-browser.desktop\n"
        "text/plain=rec-editor.desktop\n");
  write(home / "page.html", "<p>x</p>");
  write(home / "doc.xhtml", "<html xmlns=\"http://www.w3.org/1999/xhtml\"/>");
  write(home / "LOUD.HTML", "<p>x</p>");
  write(home / ".html", "x");
  stdfs::create_directories(home / "dir.html");

  ASSERT_TRUE(open_html_in_browser("~/page.html"));
  EXPECT_EQ(record_of("browser"), "browser\n" + (home / "page.html").string() + "\n");
  // Without this, the next record_of would find the record of the first start at once and not wait
  // for the second.
  stdfs::remove(records / "browser");
  ASSERT_TRUE(open_html_in_browser((home / "doc.xhtml").string()));
  EXPECT_EQ(record_of("browser"), "browser\n" + (home / "doc.xhtml").string() + "\n");

  struct Refusal {
    std::string path, error;
  };
  // The extension must be in lower case, and ".html" alone has none. A fitting name is not enough
  // either, as the folder dir.html shows. These messages quote the path as it was given, tilde
  // included, unlike those for custom programs.
  const Refusal refusals[] = {
      {"~/LOUD.HTML", "Not an HTML file: `~/LOUD.HTML`"},
      {"~/.html", "Not an HTML file: `~/.html`"},
      {"~/dir.html", "Not a file: `~/dir.html`"},
      {"~/gone.html", "Failed to resolve path `~/gone.html`: No such file or directory (os error 2)"},
      {"  ", "Path is empty"},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(open_html_in_browser(r.path).error(), r.error) << r.path;

  // A session file opens in the program for text, whatever its own type.
  write(home / "session.jsonl", "{}\n");
  ASSERT_TRUE(open_default_text_editor((home / "session.jsonl").string()));
  // Only text/plain is mapped to this recorder, so its record shows that the type text/plain was
  // used for the .jsonl file.
  EXPECT_EQ(record_of("editor"), "editor\n" + (home / "session.jsonl").string() + "\n");
}

// A private session bus, with or without a file manager on it.
class FileManagerBus : public OpenApp {
 protected:
  // As a member of the derived class, fm is destroyed before tmp, so the temporary folder is still
  // there while it ends.
  quilm::testing::FakeFileManager fm;
};

TEST_F(FileManagerBus, RevealAsksTheFileManagerToShowTheItem) {
  // An empty string means success; comparing with it makes a failure print its reason.
  ASSERT_EQ(fm.start(base), "");
  ASSERT_TRUE(reveal_in_file_manager("~"));
  write(home / "a b#.txt", "x");
  ASSERT_TRUE(reveal_in_file_manager("~/a b#.txt"));
  // Both calls arrive in order as file URIs. The blank becomes %20 and the # becomes %23, since a
  // bare # would begin a fragment and cut the name short.
  EXPECT_EQ(fm.calls(2), (std::vector<std::string>{"file://" + home.string(),
                                                   "file://" + home.string() + "/a%20b%23.txt"}));
  EXPECT_EQ(reveal_in_file_manager("~/missing").error(),
            "Failed to resolve path `~/missing`: No such file or directory (os error 2)");
}

TEST_F(FileManagerBus, WithoutAFileManagerTheFolderOpensInTheDefaultHandler) {
  // Only the bus is started, with no file manager on it, so the request to show the item finds
  // nobody to answer.
  ASSERT_EQ(fm.start_bus(base), "");
  recorder(bin / "folders");
  desktop_entry("rec-folders.desktop",
                "Exec=" + (bin / "folders").string() + " %f\nMimeType=inode/directory;\n");
  write(base / "config" / "mimeapps.list", "[Default Applications]\ninode/directory=rec-folders.desktop\n");
  write(home / "item.txt", "x");
  ASSERT_TRUE(reveal_in_file_manager("~/item.txt"));
  // The handler gets the folder that holds item.txt, not the file itself.
  EXPECT_EQ(record_of("folders"), "folders\n" + home.string() + "\n");
}

// A square PNG of `size` pixels.
std::string png_of(uint32_t size) {
  // Four bytes per pixel, all 0x80, so the alpha byte makes the picture half transparent. The
  // product is taken in size_t from its first factor on.
  std::vector<uint8_t> px(std::size_t(size) * size * 4, 0x80);
  return *image::encode_png_rgba(size, size, px);
}

TEST_F(OpenApp, ProgramIconsComeFromTheDesktopEntryOfTheProgram) {
  const stdfs::path prog = recorder(bin / "painter");
  const stdfs::path big = recorder(bin / "bigicon");
  const stdfs::path via_try = recorder(base / "opt" / "tool");
  const stdfs::path bare = recorder(bin / "bare");
  // The four entries tie a program to its icon in different ways: a bare name in Exec that needs
  // PATH, a full path in Exec, TryExec alone where Exec names env, and a program with no Icon
  // line.
  desktop_entry("painter.desktop", "Exec=painter %f\nIcon=painter-icon\n");
  desktop_entry("big.desktop", "Exec=" + big.string() + "\nIcon=big-icon\n");
  desktop_entry("tool.desktop", "Exec=/usr/bin/env tool\nTryExec=" + via_try.string() +
                                    "\nIcon=" + (base / "tool.png").string() + "\n");
  desktop_entry("bare.desktop", "Exec=" + bare.string() + "\n");
  // Icons given by name are looked up in an icon theme; hicolor is the one that themes fall back
  // to, here below the first XDG_DATA_DIRS folder.
  write(base / "sysdata" / "icons" / "hicolor" / "48x48" / "apps" / "painter-icon.png", png_of(48));
  write(base / "sysdata" / "icons" / "hicolor" / "512x512" / "apps" / "big-icon.png", png_of(512));
  write(base / "tool.png", png_of(16));

  // Each way to fail gives a text of its own, so a wrong answer shows in the comparison how far
  // decoding got.
  auto decoded_size = [](const std::optional<std::string>& url) -> std::string {
    if (!url) return "null";
    const std::string prefix = "data:image/png;base64,";
    if (!url->starts_with(prefix)) return "not a PNG data URL";
    auto bytes = ids::base64_decode(url->substr(prefix.size()));
    if (!bytes) return "bad base64";
    auto img = image::decode_rgba(*bytes);
    if (!img) return img.error();
    return std::to_string(img->info.width) + "x" + std::to_string(img->info.height);
  };
  struct Case {
    std::string path, size;
  };
  // The input is trimmed, and whatever has no usable icon gives no value at all: an empty path, a
  // missing program and a folder are treated alike, without an error.
  const Case cases[] = {
      {prog.string(), "48x48"},  // Exec names it by PATH
      {"  " + prog.string() + " ", "48x48"},
      {via_try.string(), "16x16"},  // by TryExec, an icon given as a file
      {big.string(), "null"},       // larger than 256 pixels
      {bare.string(), "null"},      // no icon
      {(bin / "nothing").string(), "null"},
      {"", "null"},
      {"   ", "null"},
      {bin.string(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(decoded_size(get_program_icon(c.path)), c.size) << c.path;
  // The answer is always 8-bit RGBA.
  auto url = get_program_icon(prog.string());
  ASSERT_TRUE(url);
  // 22 is the length of "data:image/png;base64,", the prefix checked in decoded_size.
  auto info = image::probe(*ids::base64_decode(url->substr(22)));
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->has_alpha);
}

}  // namespace
}  // namespace quilm::open_app
