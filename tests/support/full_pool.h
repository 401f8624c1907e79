// Running work on a blocking pool that has no thread to spare.
#pragma once

#include <future>
#include <type_traits>

#include "core/runtime.h"

namespace quilm::testing {

// Runs `fn` on the only thread of a fresh one-thread blocking pool and answers its result: whatever
// `fn` hands to the pool and waits for can only run once `fn` ends, unless it runs on `fn`'s own
// thread. Work that waits for such pieces in the wrong way never answers, and the test hangs
// there. The pools are stopped afterwards; the next use starts them at their usual sizes.
template <class F>
auto on_full_pool(F fn) -> std::invoke_result_t<F&> {
  struct Fresh {
    Fresh() {
      runtime::stop();
      runtime::start({.runtime_threads = 1, .blocking_threads = 1});
    }
    ~Fresh() { runtime::stop(); }
  } fresh;
  std::promise<std::invoke_result_t<F&>> answer;
  auto result = answer.get_future();
  // The promise goes with the job, so nothing of it is left for this frame to destroy too early.
  runtime::post_blocking([&fn, answer = std::move(answer)]() mutable { answer.set_value(fn()); });
  return result.get();
}

}  // namespace quilm::testing
