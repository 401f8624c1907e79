// How a session hands the service's frames to stream tasks, with a scripted local server.
#include <gtest/gtest.h>

#include "core/ids.h"
#include "relay/support.h"
#include "support/agent_server.h"
#include "support/loopback_http.h"

namespace quilm::relay::testing {
namespace {

// A client connected to a scripted service, with a local server that answers each request with its
// path and body.
class RelaySession : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = task_.connect(service_, static_cast<uint16_t>(local_.port()));
    ASSERT_TRUE(conn_);
  }
  void TearDown() override {
    EXPECT_TRUE(task_.stop());
    conn_.reset();
  }
  // The next frame the client sent, as JSON (a failing test sees null).
  Json next() {
    auto m = conn_->next();
    return m ? Json::parse(*m) : Json();
  }
  // Reads head, data and close of stream `id`: the joined body, or "!" + the error message.
  std::string response(uint64_t id, int* status = nullptr) {
    std::string body;
    while (true) {
      Json f = next();
      if (f.is_null()) return "(ended)";
      if (f.value("id", uint64_t(0)) != id) {
        ADD_FAILURE() << "frame of another stream: " << f.dump();
        continue;
      }
      const std::string t = f["t"];
      if (t == "head" && status) *status = f["status"];
      if (t == "data") body += decode_b64(f["b64"].get<std::string>());
      if (t == "close") return body;
      if (t == "error") return "!" + f["message"].get<std::string>();
    }
  }

  LoopbackHttp local_{[](const SeenRequest& q, LoopbackHttp::Reply& r) {
    if (q.target == "/stall") return r.stall();
    r.respond(200, q.target + ":" + q.body);
  }};
  AgentServer service_;
  ConnectionTask task_;
  std::shared_ptr<AgentServer::Conn> conn_;
};

TEST_F(RelaySession, HttpStreamsRunOnTheirEndFrame) {
  // Open, two bodies, end: one request with the joined body.
  conn_->send(open_frame(1, false, "POST", "/a"));
  conn_->send(body_frame(1, "hello "));
  conn_->send(body_frame(1, "world"));
  conn_->send(end_frame(1));
  int status = 0;
  EXPECT_EQ(response(1, &status), "/a:hello world");
  EXPECT_EQ(status, 200);

  // Close before end: forgotten, no request. Unknown ids: ignored.
  conn_->send(open_frame(2, false, "POST", "/never"));
  conn_->send(body_frame(2, "x"));
  conn_->send(close_frame(2));
  conn_->send(end_frame(2));
  conn_->send(body_frame(99, "x"));
  conn_->send(end_frame(99));
  conn_->send(data_frame(99, "x", true));
  // A reused id replaces the earlier request.
  conn_->send(open_frame(3, false, "POST", "/first"));
  conn_->send(body_frame(3, "a"));
  conn_->send(open_frame(3, false, "GET", "/second"));
  conn_->send(end_frame(3));
  EXPECT_EQ(response(3), "/second:");
  // Close after end changes nothing. An undecodable body adds nothing and the frame still counts.
  conn_->send(open_frame(4, false, "POST", "/after"));
  conn_->send(R"({"t":"body","id":4,"b64":"eA="})");
  conn_->send(body_frame(4, "y"));
  conn_->send(end_frame(4));
  conn_->send(close_frame(4));
  EXPECT_EQ(response(4), "/after:y");

  std::vector<std::string> targets;
  for (const auto& q : local_.requests()) targets.push_back(q.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/a", "/second", "/after"}));
}

TEST_F(RelaySession, ABodyPastTheCapIsRefusedWithoutARequest) {
  const std::string big((64u << 20) + 1, 'b');
  conn_->send(open_frame(1, false, "POST", "/big"));
  conn_->send(body_frame(1, big));
  conn_->send(end_frame(1));
  EXPECT_EQ(response(1), "!本机请求失败：request body exceeds 64 MiB");
  conn_->send(open_frame(2, false, "POST", "/next"));
  conn_->send(body_frame(2, "ok"));
  conn_->send(end_frame(2));
  EXPECT_EQ(response(2), "/next:ok");
  ASSERT_EQ(local_.requests().size(), 1u);
}

TEST_F(RelaySession, AFullSocketQueueDropsThatStreamOnly) {
  // A local socket that never finishes its handshake never takes an item off its queue.
  AgentServer stuck(AgentServer::Mode::no_handshake);
  task_.stop();
  conn_.reset();
  ConnectionTask task;
  conn_ = task.connect(service_, static_cast<uint16_t>(stuck.port()));
  ASSERT_TRUE(conn_);
  conn_->send(open_frame(5, true, "", "/ws"));
  ASSERT_TRUE(wait_until([&] { return stuck.accepted() == 1; }));
  for (int i = 0; i < 256; ++i) conn_->send(data_frame(5, "m", true));
  conn_->send(data_frame(5, "one too many", true));
  Json f = next();
  EXPECT_EQ(f.dump(), R"({"t":"error","id":5,"message":"本机 socket 积压过多，已断开该连接"})");
  // Later frames of the dropped stream are ignored; the session goes on.
  conn_->send(data_frame(5, "late", true));
  conn_->send(open_frame(6, true, "", "/ws"));
  ASSERT_TRUE(wait_until([&] { return stuck.accepted() == 2; }));
  conn_->send(close_frame(6));
  EXPECT_TRUE(task.stop());
  EXPECT_TRUE(conn_->wait_ended());
  EXPECT_FALSE(conn_->next().has_value()) << "nothing after the error frame";
}

// The session's other bounds, made small so that the test reaches them as cheaply as the shipped
// ones would be reached by hundreds of megabytes.
class RelaySessionLimits : public RelaySession {
 protected:
  void SetUp() override {
    task_.limits = RelayLimits{.pending_body = 8, .session_pending = 12, .socket_bytes = 10};
    RelaySession::SetUp();
  }
};

TEST_F(RelaySessionLimits, PendingBodiesOfASessionAreBoundedTogether) {
  conn_->send(open_frame(1, false, "POST", "/1"));
  conn_->send(body_frame(1, "aaaaaaaa"));  // one body's whole bound
  conn_->send(open_frame(2, false, "POST", "/2"));
  conn_->send(body_frame(2, "bbbb"));  // the session's whole bound with the first
  conn_->send(open_frame(3, false, "POST", "/3"));
  conn_->send(body_frame(3, "c"));  // one byte past it
  EXPECT_EQ(next().dump(), R"({"t":"error","id":3,"message":"本机请求失败：request body exceeds 64 MiB"})");
  conn_->send(end_frame(3));  // forgotten: no request
  conn_->send(end_frame(1));
  EXPECT_EQ(response(1), "/1:aaaaaaaa");
  conn_->send(end_frame(2));
  EXPECT_EQ(response(2), "/2:bbbb");
  // Requests that ran give their bytes back; a closed one too.
  conn_->send(open_frame(4, false, "POST", "/4"));
  conn_->send(body_frame(4, "dddddddd"));
  conn_->send(close_frame(4));
  conn_->send(open_frame(5, false, "POST", "/5"));
  conn_->send(body_frame(5, "eeeeeeee"));
  conn_->send(open_frame(6, false, "POST", "/6"));
  conn_->send(body_frame(6, "ffff"));
  conn_->send(end_frame(6));
  EXPECT_EQ(response(6), "/6:ffff");
  conn_->send(end_frame(5));
  EXPECT_EQ(response(5), "/5:eeeeeeee");
  std::vector<std::string> targets;
  for (const auto& q : local_.requests()) targets.push_back(q.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/1", "/2", "/6", "/5"}));
}

TEST_F(RelaySessionLimits, ASocketQueueIsFullAtItsBytesBeforeItsItems) {
  // A local socket whose handshake is never answered takes nothing off its queue.
  conn_->send(open_frame(7, true, "", "/stall"));
  ASSERT_TRUE(wait_until([&] { return local_.requests().size() == 1; }));
  conn_->send(data_frame(7, "12345", false));
  conn_->send(data_frame(7, "67890", false));  // ten bytes: the bound, still queued
  conn_->send(data_frame(7, "x", false));
  EXPECT_EQ(next().dump(), R"({"t":"error","id":7,"message":"本机 socket 积压过多，已断开该连接"})");
}

TEST_F(RelaySession, AnAgentMessagePastItsLimitEndsTheSession) {
  ASSERT_TRUE(task_.wait_connected(true));
  conn_->send(std::string((96u << 20) + 1, ' '));
  EXPECT_TRUE(conn_->wait_ended());
  EXPECT_TRUE(task_.wait_connected(false));
}

}  // namespace
}  // namespace quilm::relay::testing
