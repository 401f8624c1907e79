/*
 * Copies the files the clipboard names into one guarded folder, one after another on the calling
 * thread. The list comes from a job on the main thread, handed back through a promise. A refused
 * target or an unreadable clipboard fails the whole call before anything is copied; after that, a
 * source that cannot be copied only adds its text to `failed`, and the loop goes on.
 */
#include "workspace/clipboard_paste.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/fs.h"
#include "core/record.h"
#include "core/text.h"
#include "platform/host/host.h"
#include "settings/workspace_guard.h"
#include "workspace/clipboard.h"

namespace quilm::files {

namespace stdfs = std::filesystem;

namespace {

// A main thread that does not answer within this time is taken as gone.
constexpr auto kMainThreadPatience = std::chrono::seconds(30);

Result<clipboard::ClipboardFileSnapshot> read_on_main_thread(host::Host& host) {
  // Shared with the job, which may still run after the wait below has given up and this frame is
  // gone.
  auto promise = std::make_shared<std::promise<Result<clipboard::ClipboardFileSnapshot>>>();
  auto answer = promise->get_future();
  // When the loop drops the job unrun, the promise goes with it and the future reports that.
  host.run_on_main_thread([promise] { promise->set_value(clipboard::clipboard_file_snapshot()); });
  if (answer.wait_for(kMainThreadPatience) != std::future_status::ready)
    return fail("the clipboard read was dropped");
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return fail("the clipboard read was dropped");
  }
}

}  // namespace

QUILM_JSON_DEFINE(PasteClipboardResult, {"created", &R::created}, {"failed", &R::failed});

Result<PasteClipboardResult> paste_clipboard_items(host::Host& host, db::Db& db,
                                                   const std::string& target_dir) {
  const stdfs::path target = QTRY(resolve_workspace_path(target_dir, db));
  std::error_code ec;
  if (!stdfs::is_directory(target, ec)) return fail(fmt::format("{} is not a directory", target.string()));
  const clipboard::ClipboardFileSnapshot snapshot = QTRY(read_on_main_thread(host));
  PasteClipboardResult out;
  for (const std::string& q : snapshot.paths) {
    struct ::stat st {};
    if (::lstat(q.c_str(), &st) != 0) {
      out.failed.push_back(fmt::format("stat {}: {}", q, fs::errno_text(errno)));
      continue;
    }
    // Links must be caught on the path as given, because the canonical path below names the link's
    // target.
    if (S_ISLNK(st.st_mode)) {
      out.failed.push_back(fmt::format("cannot copy symlink {}", q));
      continue;
    }
    auto src = canonicalize(q);
    if (!src) {
      out.failed.push_back(src.error());
      continue;
    }
    // `is_dir` has to describe the canonical path, the one that is copied.
    if (::stat(src->c_str(), &st) != 0) {
      out.failed.push_back(fmt::format("stat {}: {}", src->string(), fs::errno_text(errno)));
      continue;
    }
    const bool is_dir = S_ISDIR(st.st_mode);
    // `true` keeps the source's own name when it is free; otherwise "a.txt" arrives as "a
    // copy.txt".
    auto dest = paste_into_dir(*src, is_dir, target, true);
    if (!dest) {
      out.failed.push_back(dest.error());
      continue;
    }
    out.created.push_back(FileOpResult{text::from_utf8_lossy(dest->native()), is_dir});
  }
  return out;
}

}  // namespace quilm::files
