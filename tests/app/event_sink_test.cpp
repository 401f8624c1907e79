// Batching sinks: intervals, the 64 KiB threshold, order under concurrent producers and flushes.
#include "app/event_sink.h"

#include <future>
#include <latch>

#include "core/time.h"
#include "platform/host/timers.h"

namespace quilm::event_sink {
namespace {
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

struct Recording final : Emitter {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::thread::id> threads;
  std::vector<bool> valid;  // sent as a text known to be valid JSON
  void emit(std::string_view name, std::string_view text) override { record(name, text, false); }
  void emit_valid(std::string_view name, std::string_view text) override { record(name, text, true); }
  void record(std::string_view name, std::string_view text, bool known_valid) {
    std::lock_guard lk(mu);
    events.emplace_back(std::string(name), std::string(text));
    threads.push_back(std::this_thread::get_id());
    valid.push_back(known_valid);
  }
  size_t size() {
    std::lock_guard lk(mu);
    return events.size();
  }
};

struct Fixture {
  ManualClock clock;
  host::TimerQueue timers{clock};
  std::shared_ptr<Recording> rec = std::make_shared<Recording>();
  std::shared_ptr<EventSink> sink(std::string name, std::chrono::milliseconds interval) {
    return alloc_sink(rec, std::move(name), interval, &timers);
  }
  void advance(std::chrono::milliseconds d) {
    clock.advance(d);
    timers.run_due();
  }
};

TEST(EventSink, OneItemGoesOutAsAOneElementArrayAfterTheInterval) {
  for (auto [name, interval] :
       {std::pair{"engine://event", kEngineInterval}, {"terminal://output", kDefaultInterval}}) {
    Fixture f;
    auto s = f.sink(name, interval);
    push(s, Json{{"id", "t1"}, {"data", "ls\r\n"}});
    f.advance(interval - 1ms);
    EXPECT_EQ(f.rec->size(), 0u);
    f.advance(1ms);
    ASSERT_EQ(f.rec->size(), 1u);
    EXPECT_EQ(f.rec->events[0],
              (std::pair<std::string, std::string>{name, R"([{"id":"t1","data":"ls\r\n"}])"}));
    EXPECT_EQ(f.timers.pending(), 0u);
  }
}

TEST(EventSink, ABatchHoldsEverythingPushedSinceTheLastFlushAndOneTimerOnly) {
  Fixture f;
  auto s = f.sink("engine://event", 16ms);
  push(s, 1);
  f.advance(5ms);
  push(s, 2);
  push(s, Json{{"k", 3}});
  EXPECT_EQ(f.timers.pending(), 1u);
  f.advance(11ms);
  ASSERT_EQ(f.rec->size(), 1u);
  EXPECT_EQ(f.rec->events[0].second, R"([1,2,{"k":3}])");
  // The next push starts a new interval.
  push(s, 4);
  f.advance(15ms);
  EXPECT_EQ(f.rec->size(), 1u);
  f.advance(1ms);
  ASSERT_EQ(f.rec->size(), 2u);
  EXPECT_EQ(f.rec->events[1].second, "[4]");
}

TEST(EventSink, SixtyFourKibibytesFlushAtOnceOnThePushingThread) {
  Fixture f;
  auto s = f.sink("terminal://output", 32ms);
  const std::string chunk(1000, 'x');  // 1002 bytes serialised
  size_t pushed_bytes = 0;
  int n = 0;
  while (pushed_bytes + 1002 < kFlushThresholdBytes) {
    push(s, chunk);
    pushed_bytes += 1002;
    ++n;
  }
  EXPECT_EQ(f.rec->size(), 0u);
  push(s, chunk);  // reaches 64 KiB
  ASSERT_EQ(f.rec->size(), 1u);
  EXPECT_EQ(f.rec->threads[0], std::this_thread::get_id());
  auto batch = Json::parse(f.rec->events[0].second);
  EXPECT_EQ(batch.size(), size_t(n + 1));

  // The delayed flush scheduled by the first push finds only what came after the threshold.
  push(s, "late");
  f.advance(32ms);
  ASSERT_EQ(f.rec->size(), 2u);
  EXPECT_EQ(f.rec->events[1].second, R"(["late"])");
  f.advance(100ms);
  EXPECT_EQ(f.rec->size(), 2u);
}

// Items are written by core's writer, as the socket writes its answers: a string that is not UTF-8
// keeps its event with U+FFFD in place of the bad bytes, and floats have their shortest text.
TEST(EventSink, FlushingAnEmptySinkSendsNothingAndItemsAreWrittenByTheOwnWriter) {
  Fixture f;
  auto s = f.sink("engine://event", 16ms);
  flush(*s);
  EXPECT_EQ(f.rec->size(), 0u);
  push(s, "before");
  push(s, Json(std::string("\xff\xfe broken utf-8")));
  push(s, Json::array({1e20, 1.5e-7, 1.0, -0.0}));
  push(s, "after");
  flush(*s);  // callable by anyone: the run's end does not wait for the interval
  ASSERT_EQ(f.rec->size(), 1u);
  EXPECT_EQ(f.rec->events[0].second,
            "[\"before\",\"\xEF\xBF\xBD\xEF\xBF\xBD broken utf-8\",[1e20,1.5e-7,1.0,-0.0],\"after\"]");
  f.advance(16ms);  // the scheduled flush finds nothing
  EXPECT_EQ(f.rec->size(), 1u);
}

// Batches go out unchecked, so only valid compact JSON may enter them: a text that does not parse is
// dropped alone, one laid out over lines is queued compactly. The buffers are reused from batch to
// batch, except one that a very large payload grew.
TEST(EventSink, OnlyValidCompactTextsEnterABatchAndLargeBuffersAreGivenBack) {
  Fixture f;
  auto s = f.sink("plugin-agent://event", 32ms);
  push_text(s, R"({"a": 1})");
  push_text(s, "{\n  \"b\": [1,\r\n 2]\n}");
  push_text(s, "not json");
  push_text(s, "{\"unclosed\": 1");
  push_text(s, "7");
  flush(*s);
  ASSERT_EQ(f.rec->size(), 1u);
  EXPECT_EQ(f.rec->events[0].second, R"([{"a": 1},{"b":[1,2]},7])");
  EXPECT_TRUE(f.rec->valid[0]);

  const std::string big(kKeptBufferBytes, 'x');
  push(s, big);
  ASSERT_EQ(f.rec->size(), 2u);  // over the threshold: sent at once
  EXPECT_EQ(f.rec->events[1].second.size(), big.size() + 4);
  EXPECT_LE(s->sending.capacity(), kKeptBufferBytes);
  push(s, "next");
  flush(*s);
  ASSERT_EQ(f.rec->size(), 3u);
  EXPECT_EQ(f.rec->events[2].second, R"(["next"])");
}

TEST(EventSink, SingleEventsGoThroughTheEmitterWithoutTouchingTheQueue) {
  Fixture f;
  auto s = f.sink("engine://event", 16ms);
  push(s, "queued");
  emit_scan_progress(*s, ScanProgress{3, 10, false});
  emit_install_progress(*s, InstallProgress{1, 1, true});
  emit_sessions_changed(*s);
  ASSERT_EQ(f.rec->size(), 3u);
  EXPECT_EQ(f.rec->events[0], (std::pair<std::string, std::string>{
                                  "scan://progress", R"({"done":3,"total":10,"finished":false})"}));
  EXPECT_EQ(f.rec->events[1], (std::pair<std::string, std::string>{
                                  "plugin://install-progress", R"({"done":1,"total":1,"finished":true})"}));
  EXPECT_EQ(f.rec->events[2], (std::pair<std::string, std::string>{"sessions://changed", "null"}));
  f.advance(16ms);
  ASSERT_EQ(f.rec->size(), 4u);
  EXPECT_EQ(f.rec->events[3].second, R"(["queued"])");
}

// A flush that has taken its items but not yet emitted them must not be overtaken by a later
// flush of the same sink: the front end would see terminal output out of order.
TEST(EventSink, ALaterFlushNeverEmitsBeforeAnEarlierOne) {
  struct Gate final : Emitter {
    std::promise<void> first_entered;
    std::shared_future<void> release;
    std::mutex mu;
    std::vector<std::string> batches;
    bool first = true;
    void emit(std::string_view, std::string_view text) override {
      bool wait;
      {
        std::lock_guard lk(mu);
        wait = std::exchange(first, false);
      }
      if (wait) {
        first_entered.set_value();
        release.wait();
      }
      std::lock_guard lk(mu);
      batches.emplace_back(text);
    }
  };
  std::promise<void> release;
  auto gate = std::make_shared<Gate>();
  gate->release = release.get_future().share();
  ManualClock clock;
  host::TimerQueue timers(clock);
  auto s = alloc_sink(gate, "terminal://output", 32ms, &timers);

  push(s, "a");
  std::thread first([&] { flush(*s); });
  gate->first_entered.get_future().wait();  // the first batch is taken and stuck in its emit
  push(s, "b");
  std::thread second([&] { flush(*s); });
  // Give the second flush every chance to overtake (it cannot, so this sleep never fails a run).
  std::this_thread::sleep_for(20ms);
  release.set_value();
  first.join();
  second.join();
  EXPECT_EQ(gate->batches, (std::vector<std::string>{R"(["a"])", R"(["b"])"}));
}

TEST(EventSink, FourProducersKeepTheirOrderAndLoseNothing) {
  ManualClock clock;
  host::TimerQueue timers(clock);
  auto rec = std::make_shared<Recording>();
  auto s = alloc_sink(rec, "engine://event", 16ms, &timers);
  constexpr int kProducers = 4, kItems = 3000;
  std::atomic<bool> done{false};
  // The delayed flushes fall due while the producers push; threshold flushes race with them.
  std::thread driver([&] {
    while (!done) {
      clock.advance(16ms);
      timers.run_due();
      std::this_thread::yield();
    }
  });
  std::latch start(kProducers);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      start.arrive_and_wait();
      for (int i = 0; i < kItems; ++i)
        push(s, Json{{"p", p}, {"i", i}, {"pad", std::string(i % 7 == 0 ? 300 : 20, '.')}});
    });
  for (auto& t : producers) t.join();
  done = true;
  driver.join();
  flush(*s);

  std::vector<int> next(kProducers, 0);
  size_t largest = 0;
  for (auto& [name, text] : rec->events) {
    ASSERT_EQ(name, "engine://event");
    largest = std::max(largest, text.size());
    auto batch = Json::parse(text);
    ASSERT_TRUE(batch.is_array());
    ASSERT_FALSE(batch.empty());
    for (auto& item : batch) {
      int p = item["p"], i = item["i"];
      ASSERT_EQ(i, next[p]) << "producer " << p << " out of order";
      ++next[p];
    }
  }
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kItems);
  // A batch is at most 64 KiB plus the item that crossed the line (and the brackets and commas).
  EXPECT_LT(largest, kFlushThresholdBytes + 4096);
}

}  // namespace
}  // namespace quilm::event_sink
