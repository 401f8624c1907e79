// The IPC socket's request reader on any bytes, split into lines as the socket splits them: it
// never crashes or recurses deeply, a request it accepts nests no deeper than the file readers
// accept, and a refusal is one of its fixed texts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/json.h"
#include "platform/host/ipc_request.h"

namespace {

[[noreturn]] void die(const char* what, std::string_view in) {
  std::fprintf(stderr, "%s\ninput (%zu bytes): %.*s\n", what, in.size(), static_cast<int>(in.size()),
               in.data());
  std::abort();
}

void check_line(std::string_view line) {
  auto r = quilm::host::read_request(line);
  if (!r) {
    const std::string& t = r.error().text;
    if (t != "invalid request: expected one JSON object per line" &&
        t != "invalid request: the request nests deeper than 127 levels" &&
        t != "invalid request: missing \"cmd\"")
      die("unexpected refusal text", line);
    if (t != "invalid request: missing \"cmd\"" && !r.error().id.is_null())
      die("an id without an object", line);
    return;
  }
  if (r->cmd.has_value() == r->host.has_value()) die("neither or both of cmd and host", line);
  // The whole line held at most 127 levels, and the arguments start one below the top.
  if (quilm::json::depth(r->args) > quilm::json::kMaxDepth - 1)
    die("arguments deeper than the line allows", line);
  if (r->args.is_null()) die("null arguments were not made an object", line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    auto nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    check_line(line);
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  return 0;
}
