// The transcript line parsers of every line-based engine on arbitrary bytes. The first byte picks
// the engine, the second whether frames are accepted; the rest is the transcript file, read through
// the same reader the history views use (zstd-compressed first for DSH). Checked besides memory
// safety: the line reader's value equals the general JSON reader's for every line, and the light
// text variant numbers and words its messages exactly as the full list does.
#include <sys/mman.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "core/json.h"
#include "history/extract/line_json.h"
#include "history/extract/messages.h"
#include "history/records.h"

namespace {

[[noreturn]] void die(const char* what, std::string_view in) {
  std::fprintf(stderr, "%s\ninput (%zu bytes)\n", what, in.size());
  std::abort();
}

constexpr const char* kEngines[] = {"claude",  "codebuddy", "codex", "kimi",  "grok",
                                    "minimax", "pi",        "omp",   "qoder", "dsh"};

// Every line alone: simdjson's value and the general reader's must agree.
void check_lines(std::string_view body) {
  using namespace quilm;
  for (std::size_t at = 0; at <= body.size();) {
    std::size_t nl = body.find('\n', at);
    std::string_view line = body.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (line.size() <= 1 << 16) {
      auto fast = history::extract::parse_line(line);
      auto slow = json::parse(line);
      if (fast.has_value() != slow.has_value())
        die("the line readers disagree on whether a line parses", line);
      if (fast && *fast != *slow) die("the line readers read one line differently", line);
    }
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quilm::history;
  if (size < 2) return 0;
  const std::string engine = kEngines[data[0] % std::size(kEngines)];
  std::set<std::string> accepted;
  if (data[1] & 1) accepted.insert(std::string(64, 'a'));
  std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  check_lines(body);

  std::string bytes(body);
  if (engine == "dsh") {
    std::string z(ZSTD_compressBound(body.size()), '\0');
    z.resize(ZSTD_compress(z.data(), z.size(), body.data(), body.size(), 1));
    bytes = std::move(z);
  }
  int fd = ::memfd_create("transcript", 0);
  if (fd < 0) die("memfd_create failed", body);
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    die("write failed", body);
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  auto full = extract::read_session_messages(engine, path, accepted);
  auto light = extract::read_session_texts(engine, path, accepted);
  ::close(fd);
  if (full.has_value() != light.has_value())
    die("the light variant failed where the full list did not", body);
  if (!full) return 0;
  if (full->size() != light->size()) die("the light variant has another number of messages", body);
  for (std::size_t i = 0; i < full->size(); ++i) {
    const Message& m = (*full)[i];
    const extract::MessageText& t = (*light)[i];
    if (m.seq != t.seq || m.role != t.role || m.text != t.text || m.ts != t.ts)
      die("the light variant differs from the full list", body);
  }
  return 0;
}
