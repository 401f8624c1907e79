// Pages of a session whose transcript lies in a remote workspace: the transcript is fetched whole
// through the workspace's transport as Base64, decoded as it arrives into a private local copy
// under the application home, and paged like a local one.
//
// Include only in .cpp files that use Asio (it declares a coroutine).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/task.h"
#include "core/unique_fd.h"
#include "history/history.h"
#include "history/records.h"

namespace quilm::history::reader {

inline constexpr std::uint64_t kRemoteTranscriptLimit = 67108864;

// The one-line script that checks the remote file's size and prints it as one line of Base64.
std::string remote_page_script(std::string_view remote_path);
// "<app home>/remote-sessions/<sha256 of workspace|engine|session|remote path>.jsonl".
std::filesystem::path remote_copy_path(std::string_view workspace_path, std::string_view engine,
                                       std::string_view session_id, std::string_view remote_path);

// Standard Base64 (with "=" fill), decoded piece by piece; white space only around the whole text.
class Base64Stream {
 public:
  using Sink = std::function<Result<void>(std::string_view)>;
  explicit Base64Stream(Sink sink) : sink_(std::move(sink)) {}
  // Errors are the decoder's own message (the caller adds its context), or the sink's error as
  // the sink gave it; `sink_failed` tells the two apart.
  Result<void> feed(std::string_view text);
  Result<void> finish();
  bool sink_failed() const { return sink_failed_; }

 private:
  Result<void> flush();
  Sink sink_;
  std::string out_;
  std::uint32_t quad_ = 0;
  int have_ = 0;
  int fill_ = 0;        // "=" seen in the current group
  bool ended_ = false;  // white space after the text, or a completed padded group
  bool trailing_ws_ = false;
  bool started_ = false;
  bool sink_failed_ = false;
  std::uint64_t offset_ = 0;
};

// A unique temporary file (0600) in the copy's folder that becomes the copy only when its bytes
// differ from the present copy's; dropped without a commit, it is removed.
class RemoteCopyWriter {
 public:
  static Result<RemoteCopyWriter> open(const std::filesystem::path& copy);
  RemoteCopyWriter(RemoteCopyWriter&&) noexcept;
  RemoteCopyWriter& operator=(RemoteCopyWriter&&) = delete;
  ~RemoteCopyWriter();
  Result<void> write(std::string_view bytes);  // "写缓存失败: …"
  // Answers whether the copy was replaced ("写缓存失败: …" / "缓存落位失败: …").
  Result<bool> commit();

 private:
  RemoteCopyWriter(std::filesystem::path copy, std::filesystem::path temp, UniqueFd fd)
      : copy_(std::move(copy)), temp_(std::move(temp)), fd_(std::move(fd)) {}
  std::filesystem::path copy_;
  std::filesystem::path temp_;
  UniqueFd fd_;
  std::string buffer_;
  std::uint64_t size_ = 0;
};

// Fetches the remote transcript, refreshes the local copy, then pages it.
runtime::Task<Result<SessionPage>> load_remote_session_page(HistoryServices& services,
                                                            std::string workspace_path, std::string engine,
                                                            std::string session_id, std::string remote_path,
                                                            std::optional<std::uint64_t> limit,
                                                            std::optional<std::int64_t> before_seq,
                                                            std::optional<bool> force_reload);

}  // namespace quilm::history::reader
