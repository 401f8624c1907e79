#include "engine/stream/tail.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <vector>

#include "core/text.h"

namespace quilm::engine {

void TailBuffer::append(std::string_view text) {
  std::lock_guard lk(mu_);
  if (text.size() >= kTailBytes) {
    // Only the end of a long piece can survive; skip copying the rest.
    buf_.assign(text::tail_at_char_boundary(text, kTailBytes));
    return;
  }
  buf_.append(text);
  if (buf_.size() > kTailBytes)
    buf_.erase(0, buf_.size() - text::tail_at_char_boundary(buf_, kTailBytes).size());
}

std::string TailBuffer::text() const {
  std::lock_guard lk(mu_);
  return buf_;
}

void TailBuffer::set_finished() {
  std::lock_guard lk(mu_);
  finished_ = true;
}

bool TailBuffer::finished() const {
  std::lock_guard lk(mu_);
  return finished_;
}

namespace reader {

void append_tail(TailBuffer& tail, std::string_view text) { tail.append(text); }

namespace {

struct CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
using Code = std::unique_ptr<pcre2_code, CodeDeleter>;

// Compiled once, on first use; a pattern that does not compile is left out.
const std::vector<Code>& secret_patterns() {
  // Never destroyed: a reader still running on a runtime thread while the process exits masks its
  // tail after static destructors have run.
  static const std::vector<Code>& patterns = *new std::vector<Code>([] {
    // The secret-key form first, so that "Bearer sk-..." loses its key even when the later bearer
    // pattern would not match what remains.
    const char* sources[] = {R"(sk-[a-z0-9_-]+)", R"(bearer\s+\S+)", R"(api[_-]?key\s*[=:]\s*\S+)",
                             R"(token\s*[=:]\s*\S+)"};
    std::vector<Code> out;
    for (const char* src : sources) {
      int err = 0;
      PCRE2_SIZE off = 0;
      // Captured output may hold invalid UTF-8; MATCH_INVALID_UTF lets the match skip over it.
      pcre2_code* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(src), PCRE2_ZERO_TERMINATED,
                                    PCRE2_CASELESS | PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err,
                                    &off, nullptr);
      if (c) out.emplace_back(c);
    }
    return out;
  }());
  return patterns;
}

std::string substitute_all(const pcre2_code* code, const std::string& subject) {
  static constexpr char kMask[] = "***";
  PCRE2_SIZE size = subject.size() + 64;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string out(size, '\0');
    PCRE2_SIZE len = out.size();
    int rc = pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                              PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, nullptr,
                              reinterpret_cast<PCRE2_SPTR>(kMask), 3,
                              reinterpret_cast<PCRE2_UCHAR*>(out.data()), &len);
    if (rc >= 0) {
      out.resize(len);
      return out;
    }
    if (rc != PCRE2_ERROR_NOMEMORY) break;
    size = len;  // the length needed
  }
  return subject;
}

}  // namespace

std::string mask_secrets(std::string_view text) {
  std::string out(text);
  for (const Code& code : secret_patterns()) out = substitute_all(code.get(), out);
  return out;
}

}  // namespace reader
}  // namespace quilm::engine
