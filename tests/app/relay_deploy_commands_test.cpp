// The two relay deployment commands as the front end calls them over the IPC socket. The API
// deployment itself is tested against a stand-in in tests/relay; here only what needs no network.
#include <gtest/gtest.h>

#include "app/served_host.h"
#include "core/json.h"
#include "support/files.h"
#include "support/front_end.h"
#include "support/temp_dir.h"

namespace quilm::app {
namespace {

using quilm::testing::FrontEnd;
using quilm::testing::TempDir;

TEST(RelayDeployCommands, PackAndDeployAnswerThroughTheDispatcher) {
  TempDir home;
  testing::ServedHost served(home.path());
  served.start();
  FrontEnd fe(served.socket());

  const auto pack = home / "relay.zip";
  EXPECT_EQ(fe.call("relay_deploy_pack", Json{{"path", pack.string()}, {"key", " K "}}), Result<Json>("K"));
  EXPECT_EQ(quilm::testing::mode_of(pack), 0600u);
  EXPECT_EQ(quilm::testing::slurp(pack).substr(0, 4), std::string("PK\x03\x04", 4));
  auto generated = fe.call("relay_deploy_pack", Json{{"path", pack.string()}});
  ASSERT_TRUE(generated) << generated.error();
  EXPECT_EQ(generated->get<std::string>().size(), 32u);
  EXPECT_EQ(fe.call("relay_deploy_pack", Json{{"path", (home / "no" / "x.zip").string()}}),
            Result<Json>(fail("failed to write " + (home / "no" / "x.zip").string() +
                              ": No such file or directory (os error 2)")));

  // A blank token fails before any request, so the real API is never reached from a test.
  EXPECT_EQ(fe.call("relay_deploy", Json{{"token", "   "}, {"accountId", "acc"}}),
            Result<Json>(fail("缺少 Cloudflare API Token")));
  EXPECT_FALSE(fe.call("relay_deploy", Json::object()));  // the token is required
}

}  // namespace
}  // namespace quilm::app
