// Coverage for libFuzzer in code GCC compiles. GCC instruments every basic block with a call to
// __sanitizer_cov_trace_pc (-fsanitize-coverage=trace-pc), which libFuzzer 14 no longer takes; this
// definition (linked before libFuzzer, which also defines the name) counts the pairs of consecutive
// blocks in libFuzzer's extra-counters section, which it reads as coverage. The hook itself is left
// uninstrumented.
#include <cstdint>

namespace {
__attribute__((section("__libfuzzer_extra_counters"), used)) std::uint8_t block_pairs[1 << 16];
thread_local std::uintptr_t previous_block = 0;
}  // namespace

extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  std::uintptr_t h = ((pc ^ (pc >> 15)) * 0x9E3779B97F4A7C15ull) >> 48;
  ++block_pairs[(h ^ previous_block) & 0xffff];
  previous_block = h >> 1;
}

// GCC also reports floating-point comparisons, which libFuzzer has no hooks for.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
