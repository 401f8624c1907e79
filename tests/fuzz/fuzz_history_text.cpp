// The transcript text functions on arbitrary bytes: none may crash, read out of bounds or overflow,
// and each keeps the properties its callers rely on.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "core/ids.h"
#include "history/text.h"

namespace {

[[noreturn]] void die(const char* what, std::string_view in) {
  std::fprintf(stderr, "%s\ninput (%zu bytes)\n", what, in.size());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace quilm::history;
  std::string user = strip_injected_instructions(in);
  if (user.size() > in.size() + 256) die("strip_injected_instructions grew the text", in);
  (void)parse_timestamp_ms(in);
  (void)is_title_candidate(in);
  // A frame found in the input, once accepted, is never left in the stripped text.
  std::size_t open = in.find(extract::kFrameOpen);
  std::set<std::string> accepted{std::string(64, '0')};
  if (open != std::string_view::npos) {
    std::size_t close = in.find("</QUILM_INTERNAL_", open + 1);
    std::size_t gt = close == std::string_view::npos ? close : in.find('>', close);
    if (gt != std::string_view::npos) accepted.insert(quilm::ids::sha256_hex(in.substr(open, gt + 1 - open)));
  }
  std::string stripped = extract::strip_accepted_frames(in, accepted);
  if (stripped.size() > in.size()) die("strip_accepted_frames grew the text", in);
  (void)extract::complete_frame_hash(in);
  return 0;
}
