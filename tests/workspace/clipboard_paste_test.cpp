#include "workspace/clipboard_paste.h"

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/host/host.h"
#include "workspace/clipboard.h"
#include "workspace_fixture.h"

namespace quilm::files {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::write;

// The clipboard is read on the host's main thread, so a host runs its loop here.
class ClipboardPaste : public testing::WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    env::set("DISPLAY", std::nullopt);  // the in-process list; the X display's is tested on its own
    clipboard::reset_for_tests();
    stdfs::create_directories(base / "apphome");
    host = std::make_unique<host::Host>(host::HostOptions{.app_home = base / "apphome"});
    std::promise<void> ready;
    auto started = ready.get_future();
    loop = std::thread([this, ready = std::move(ready)]() mutable {
      host->run([&ready](host::Host&, const host::RunEvent& e) {
        if (e.kind == host::RunEventKind::Ready) ready.set_value();
      });
    });
    started.wait();
  }
  void TearDown() override {
    host->exit(0);
    loop.join();
    host.reset();
    WorkspaceTest::TearDown();
  }
  std::unique_ptr<host::Host> host;
  std::thread loop;
};

TEST_F(ClipboardPaste, EachSourceIsCopiedOrNamedInTheFailures) {
  write(ws / "a.txt", "a");
  write(ws / "b.txt", "b");
  write(ws / "dir" / "inner.txt", "i");
  write(ws / "c.txt", "c");
  stdfs::create_directories(ws / "target");
  write(ws / "target" / "a.txt", "taken");
  ASSERT_TRUE(clipboard::clipboard_set_file_paths(*db_, {(ws / "a.txt").string(), (ws / "b.txt").string(),
                                                         (ws / "dir").string(), (ws / "c.txt").string()}));
  // After copying: one source deleted, one replaced by a link.
  stdfs::remove(ws / "b.txt");
  stdfs::remove(ws / "c.txt");
  stdfs::create_symlink(ws / "a.txt", ws / "c.txt");

  auto r = paste_clipboard_items(*host, *db_, (ws / "target").string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(
      Json(*r),
      Json::parse(fmt::format(
          R"J({{"created":[{{"path":"{0}/target/a copy.txt","isDir":false}},{{"path":"{0}/target/dir","isDir":true}}],)J"
          R"J("failed":["stat {0}/b.txt: No such file or directory (os error 2)","cannot copy symlink {0}/c.txt"]}})J",
          ws.string())));
  EXPECT_EQ(quilm::testing::slurp(ws / "target" / "a copy.txt"), "a");
  EXPECT_EQ(quilm::testing::slurp(ws / "target" / "dir" / "inner.txt"), "i");
  EXPECT_EQ(quilm::testing::slurp(ws / "target" / "a.txt"), "taken");

  // The target is guarded and must be a folder; nothing is read or copied then.
  EXPECT_EQ(paste_clipboard_items(*host, *db_, outside.string()).error(), outside_text(outside));
  EXPECT_EQ(paste_clipboard_items(*host, *db_, (ws / "a.txt").string()).error(),
            (ws / "a.txt").string() + " is not a directory");
  // An empty clipboard pastes nothing.
  clipboard::reset_for_tests();
  EXPECT_EQ(Json(*paste_clipboard_items(*host, *db_, (ws / "target").string())).dump(),
            R"({"created":[],"failed":[]})");
}

}  // namespace
}  // namespace quilm::files
