// The connection task against a scripted relay service, on a manual clock.
#include <gtest/gtest.h>

#include "relay/support.h"
#include "support/agent_server.h"

namespace quilm::relay::testing {
namespace {

std::string agent_url(const AgentServer& s) { return s.address() + "/agent?key=K"; }

TEST(RelayConnection, FailedAttemptsCountUpAndWaitLonger) {
  ConnectionTask t;
  // Nothing listens on the closed port, so each attempt is refused at once and only the waits
  // between attempts depend on the clock.
  t.start(fmt::format("ws://127.0.0.1:{}/agent?key=K", closed_port()));
  ASSERT_TRUE(t.wait_error("连接中继失败，第 1 次重试：Connection refused")) << t.error().value_or("null");
  EXPECT_FALSE(t.info().connected);
  // The wait must be set before the clock is moved, or the advance would be over before the task
  // began to wait. This holds for each wait_set and advance pair in these tests.
  ASSERT_TRUE(t.clock.wait_set(1s));
  // Stops one millisecond short of the full second to show that no second attempt comes early; the
  // last millisecond then sets it off. The waits double: 1, 2, then 4 seconds.
  t.clock.advance(999ms);
  EXPECT_EQ(t.error(), "连接中继失败，第 1 次重试：Connection refused");
  t.clock.advance(1ms);
  ASSERT_TRUE(t.wait_error("连接中继失败，第 2 次重试：Connection refused"));
  ASSERT_TRUE(t.clock.wait_set(2s));
  t.clock.advance(2s);
  ASSERT_TRUE(t.wait_error("连接中继失败，第 3 次重试：Connection refused"));
  EXPECT_TRUE(t.clock.wait_set(4s));
  EXPECT_GE(t.emits.load(), 6) << "each failure announces the status";
}

TEST(RelayConnection, AfterASessionTheCountStartsAgainOneSecondLater) {
  AgentServer server;
  // Two refusals and then one accepted session, which gives the 3 accepted connections counted
  // further down.
  server.refuse_next(2);
  ConnectionTask t;
  t.start(agent_url(server));
  ASSERT_TRUE(wait_until([&] { return t.error() && t.error()->starts_with("连接中继失败，第 1 次重试："); }));
  ASSERT_TRUE(t.clock.wait_set(1s));
  t.clock.advance(1s);
  ASSERT_TRUE(wait_until([&] { return t.error() && t.error()->starts_with("连接中继失败，第 2 次重试："); }));
  ASSERT_TRUE(t.clock.wait_set(2s));
  t.clock.advance(2s);
  auto conn = server.next_connection();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->target, "/agent?key=K");
  ASSERT_TRUE(t.wait_connected(true));
  EXPECT_EQ(t.error(), std::nullopt) << "a connect clears the error";

  // Set before the close, so that the attempt after the pause is sure to be refused.
  server.refuse_next(1);
  conn->close();
  ASSERT_TRUE(t.wait_connected(false));
  ASSERT_TRUE(t.clock.wait_set(1s)) << "the pause after a session";
  EXPECT_EQ(server.accepted(), 3);
  t.clock.advance(1s);
  // The count had reached 2 before the session; a first retry here shows that connecting reset it.
  ASSERT_TRUE(wait_until([&] { return t.error() && t.error()->starts_with("连接中继失败，第 1 次重试："); }))
      << t.error().value_or("null");
}

TEST(RelayConnection, AHandshakeThatNeverComesTimesOut) {
  // The service accepts the TCP connection but never answers the websocket handshake, so only the
  // 20 second limit can end the attempt.
  AgentServer server(AgentServer::Mode::no_handshake);
  ConnectionTask t;
  t.start(agent_url(server));
  ASSERT_TRUE(wait_until([&] { return server.accepted() == 1; }));
  ASSERT_TRUE(t.clock.wait_set(20s));
  t.clock.advance(20s);
  EXPECT_TRUE(t.wait_error("连接中继失败，第 1 次重试：连接超时（20 秒）")) << t.error().value_or("null");
}

TEST(RelayConnection, ASilentServiceGetsOnePingAndTheSessionEndsAtTheNextTick) {
  AgentServer server(AgentServer::Mode::silent);
  ConnectionTask t;
  auto conn = t.connect(server);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(t.clock.wait_set(15s));
  t.clock.advance(15s);
  ASSERT_TRUE(t.clock.wait_set(15s)) << "the next tick is waited for";
  // The service does not read in this mode, so the ping stays in its socket as unread bytes and no
  // pong goes back.
  ASSERT_TRUE(wait_until([&] { return conn->bytes_waiting() > 0; })) << "the ping went out";
  EXPECT_TRUE(t.info().connected);
  t.clock.advance(15s);
  ASSERT_TRUE(t.wait_connected(false));
  // Reading starts only after the session is over, and the stored bytes then show a single ping:
  // the second tick, 30 seconds in, ended the session instead of pinging again.
  conn->start_reading();
  ASSERT_TRUE(conn->wait_ended());
  EXPECT_EQ(conn->pings(), 1);
}

TEST(RelayConnection, APongAloneKeepsTheSession) {
  AgentServer server;
  ConnectionTask t;
  auto conn = t.connect(server);
  ASSERT_TRUE(conn);
  for (int tick = 1; tick <= 3; ++tick) {
    ASSERT_TRUE(t.clock.wait_set(15s));
    t.clock.advance(15s);
    // The pong has to be counted before the next advance; otherwise the following tick could find
    // silence and end the session.
    ASSERT_TRUE(wait_until([&] { return t.control_frames.load() == tick; })) << "the pong of ping " << tick;
  }
  ASSERT_TRUE(t.clock.wait_set(15s));
  t.clock.advance(15s);
  // The fourth tick pings again, which it would not do had the pongs not counted as a sign of
  // life; the single handshake shows that it is still the first session.
  EXPECT_TRUE(wait_until([&] { return conn->pings() == 4; }));
  EXPECT_TRUE(t.info().connected);
  EXPECT_EQ(server.handshakes(), 1);
}

TEST(RelayConnection, StopEndsTheTaskWhereverItWaits) {
  {
    SCOPED_TRACE("connecting");
    AgentServer server(AgentServer::Mode::no_handshake);
    ConnectionTask t;
    t.start(agent_url(server));
    ASSERT_TRUE(wait_until([&] { return server.accepted() == 1; }));
    EXPECT_TRUE(t.stop());
    // Goes well past the 20 second handshake limit and the first retry wait, so a task still
    // running would have connected again.
    t.clock.advance(60s);
    EXPECT_EQ(server.accepted(), 1);
  }
  {
    SCOPED_TRACE("waiting to retry");
    ConnectionTask t;
    t.start(fmt::format("ws://127.0.0.1:{}/agent?key=K", closed_port()));
    ASSERT_TRUE(t.clock.wait_set(1s));
    EXPECT_TRUE(t.stop());
  }
  {
    SCOPED_TRACE("pausing after a session");
    AgentServer server;
    ConnectionTask t;
    auto conn = t.connect(server);
    ASSERT_TRUE(conn);
    conn->close();
    ASSERT_TRUE(t.clock.wait_set(1s));
    EXPECT_TRUE(t.stop());
    // Longer than the one second pause, so a task that survived the stop would show up as a second
    // connection.
    t.clock.advance(5s);
    EXPECT_EQ(server.accepted(), 1);
  }
  {
    SCOPED_TRACE("in a session");
    AgentServer server;
    ConnectionTask t;
    auto conn = t.connect(server);
    ASSERT_TRUE(conn);
    EXPECT_TRUE(t.stop());
    EXPECT_TRUE(conn->wait_ended()) << "the connection is closed";
    t.clock.advance(5s);
    EXPECT_EQ(server.accepted(), 1);
  }
}

TEST(RelayConnection, AnotherGenerationsTaskLeavesTheSlotAlone) {
  ConnectionTask t;
  auto ctx = t.context();
  {
    std::lock_guard lk(ctx.status->mu);
    // The slot now belongs to a generation other than the task's, as after a newer start has
    // replaced it.
    ctx.status->handle->generation = 8;
    ctx.status->handle->info.url = "https://new/";
  }
  t.start(fmt::format("ws://127.0.0.1:{}/agent?key=K", closed_port()));
  // Waits until the task has announced, so the empty error below means that its failure was kept
  // out of the slot and not that it had yet to happen.
  ASSERT_TRUE(wait_until([&] { return t.emits.load() >= 2; })) << "it still announces";
  EXPECT_EQ(t.info().error, std::nullopt);
  EXPECT_EQ(t.info().url, "https://new/");
}

}  // namespace
}  // namespace quilm::relay::testing
