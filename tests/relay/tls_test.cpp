// The agent connection over TLS: the certificate is checked against the trusted roots and the
// address, and the key stays out of every text a refusal leaves.
#include <gtest/gtest.h>

#include "relay/support.h"
#include "support/agent_server.h"
#include "support/test_ca.h"
#include "support/workerd.h"

namespace quilm::relay::testing {
namespace {

using quilm::testing::TestCa;

class RelayTls : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so no test runs without its
    // certificates.
    if (!ca_.ok()) GTEST_FAIL() << "openssl could not make the test CA";
  }
  TestCa ca_;
};

TEST_F(RelayTls, ConnectsOnlyToACertifiedPeerForItsAddress) {
  {
    SCOPED_TRACE("trusted CA, certificate for 127.0.0.1");
    AgentServer server(AgentServer::Mode::serve, ca_.files("server"));
    ConnectionTask t;
    t.ca_file = ca_.ca();
    auto conn = t.connect(server);
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->target, "/agent?key=K");
  }
  // Each case breaks one of the two conditions and keeps the other: first the CA is not trusted
  // though the address matches, then the CA is trusted but the certificate names another host.
  struct Case {
    const char* what;
    const char* cert;
    bool trust_ca;
  };
  for (const Case& c : {Case{"system roots only", "server", false},
                        Case{"certificate for elsewhere.invalid", "other", true}}) {
    SCOPED_TRACE(c.what);
    const std::string key = "CANARY key+1";
    AgentServer server(AgentServer::Mode::serve, ca_.files(c.cert));
    ConnectionTask t;
    if (c.trust_ca) t.ca_file = ca_.ca();
    ::testing::internal::CaptureStderr();
    // The key decodes to one with a space and a plus, so it has two spellings, and the loop at the
    // end looks for both. connect() would not do here: it fails the test when no connection
    // arrives.
    t.start(server.address() + "/agent?key=CANARY%20key%2B1");
    ASSERT_TRUE(wait_until([&] { return t.error().has_value(); }));
    const std::string error = *t.error();
    EXPECT_TRUE(error.starts_with("连接中继失败，第 1 次重试：")) << error;
    EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
    // It retries after the delay.
    ASSERT_TRUE(t.clock.wait_set(std::chrono::seconds(1)));
    // The retry waits on the manual clock, so the second attempt cannot start before this line.
    t.clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(wait_until([&] { return t.error() && t.error()->find("第 2 次") != std::string::npos; }));
    // The task is ended before the capture is read, so that what its last attempt wrote is
    // included.
    EXPECT_TRUE(t.stop());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(server.handshakes(), 0) << "no WebSocket over a refused certificate";
    for (const std::string& text : {error, err}) {
      EXPECT_EQ(text.find(key), std::string::npos) << text;
      EXPECT_EQ(text.find("CANARY%20key%2B1"), std::string::npos) << text;
    }
  }
}

TEST_F(RelayTls, TheWorkersHttpsSocket) {
  quilm::testing::Workerd worker({.tls = ca_.files("server")});
  ASSERT_TRUE(worker.ok()) << worker.error();
  const std::string url =
      "wss://127.0.0.1:" + std::to_string(worker.https_port()) + "/agent?key=relay-test-key";
  {
    SCOPED_TRACE("with the CA");
    ConnectionTask t;
    t.ca_file = ca_.ca();
    t.start(url);
    EXPECT_TRUE(t.wait_connected(true)) << t.error().value_or("");
  }
  {
    SCOPED_TRACE("without it");
    ConnectionTask t;
    // ca_file is not set here; worker and address are the same as above, so the trusted CA alone
    // makes the difference.
    t.start(url);
    ASSERT_TRUE(wait_until([&] { return t.error().has_value(); }));
    EXPECT_NE(t.error()->find("certificate verify failed"), std::string::npos) << *t.error();
    EXPECT_FALSE(t.info().connected);
  }
}

}  // namespace
}  // namespace quilm::relay::testing
