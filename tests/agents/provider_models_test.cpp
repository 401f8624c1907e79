/*
 * Checks the way from a provider's base URL to a list of model names. Candidate URLs and answer
 * parsing are tested as plain functions, while fetching runs against ListServer, which answers on
 * its own thread and records request heads. The tests read those heads to see which candidates
 * were asked, what headers they carried and, for refused keys, that no request arrived.
 */
#include "agents/provider_models.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace quilm::provider_models {
namespace {

TEST(ProviderModels, CandidateEndpoints) {
  struct Case {
    const char* base;
    std::vector<std::string> expect;
  };
  const std::vector<Case> cases = {
      {"   ", {}},
      {"https://api.example.com", {"https://api.example.com/v1/models"}},
      {"https://api.example.com/v1/",
       {"https://api.example.com/v1/v1/models", "https://api.example.com/v1/models"}},
      {"https://h.example:8443/api/anthropic/",
       {"https://h.example:8443/api/anthropic/v1/models", "https://h.example:8443/api/v1/models",
        "https://h.example:8443/v1/models"}},
      {"https://h.example:443/x", {"https://h.example:443/x/v1/models", "https://h.example/v1/models"}},
      {"api.example.com/v1", {"api.example.com/v1/v1/models", "api.example.com/v1/models"}},
  };
  for (const auto& c : cases) EXPECT_EQ(candidate_endpoints(c.base), c.expect) << c.base;
}

TEST(ProviderModels, ModelIds) {
  // Ids are trimmed before repeats are dropped, so "a" and " a " leave one "a". The empty id and
  // the number 5 are skipped, a bare string counts as an id, and "models" is not consulted because
  // "data" is an array.
  const Json data = {{"data", Json::array({{{"id", "a"}}, {{"id", " a "}}, {{"id", ""}}, "b", 5})},
                     {"models", Json::array({"ignored"})}};
  EXPECT_EQ(parse_model_ids(data), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(parse_model_ids(Json::array({"x", "y", "x"})), (std::vector<std::string>{"x", "y"}));
  // A "data" member that is not an array makes the parser fall back to "models".
  EXPECT_EQ(parse_model_ids({{"data", "no"}, {"models", Json::array({{{"id", "m"}}})}}),
            (std::vector<std::string>{"m"}));
  EXPECT_TRUE(parse_model_ids(Json::object()).empty());
}

// A loopback server that answers each connection from a path -> (status, body) table and notes
// the requests' heads.
class ListServer {
 public:
  explicit ListServer(std::map<std::string, std::pair<int, std::string>> routes)
      : routes_(std::move(routes)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the system picks a free one; getsockname then tells which, and
    // base() builds URLs from it.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started in the constructor's body because mu_ and heads_ are declared after thread_ and must
    // exist before serve() uses them. The socket already listens, so an early client waits in the
    // queue.
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        serve(c);
        ::close(c);
      }
    });
  }
  ~ListServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The thread uses the members, so it must have ended before they are destroyed; the shutdown
    // above makes accept4 fail, which ends its loop.
    thread_.join();
  }
  std::string base(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  std::vector<std::string> heads() {
    std::lock_guard lk(mu_);
    return heads_;
  }

 private:
  void serve(int c) {
    std::string in;
    char buf[2048];
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    const std::string head = in.substr(0, in.find("\r\n\r\n"));
    const auto sp = head.find(' ');
    // For "GET /v1/models HTTP/1.1" the spaces are at 3 and 14, so 10 characters from position 4
    // give "/v1/models".
    const std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    {
      // The head is noted before the answer is sent, so a client that has its answer will find its
      // request in heads().
      std::lock_guard lk(mu_);
      heads_.push_back(head);
    }
    auto it = routes_.find(path);
    const auto [status, body] = it == routes_.end() ? std::pair<int, std::string>{404, "no"} : it->second;
    // A 3xx route's text is where it points.
    const std::string location = status >= 300 && status < 400 ? fmt::format("Location: {}\r\n", body) : "";
    const std::string out =
        fmt::format("HTTP/1.1 {} X\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n{}", status, location,
                    body.size(), body);
    (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
  }

  // Not changed once the thread runs, so it is read without the lock; mu_ guards only heads_.
  std::map<std::string, std::pair<int, std::string>> routes_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> heads_;
};

TEST(ProviderModels, FetchTriesCandidatesInOrder) {
  ListServer server({{"/a/v1/v1/models", {401, "no"}},
                     {"/a/v1/models", {200, "not json"}},
                     {"/ok/v1/models", {200, R"({"data": []})"}},
                     {"/m/v1/models", {200, R"({"data": [{"id": "m1"}, "m2"]})"}}});
  // The three candidates fail in turn: 401, then 200 with a body that is not JSON, then 404 for
  // the unlisted root path. The error names only the last one.
  auto failed = fetch_model_list(server.base("/a/v1"), " key ");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "failed to fetch models: " + server.base("/v1/models") + " returned HTTP 404 Not Found");
  const auto heads = server.heads();
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_NE(heads[0].find("Authorization: Bearer key\r\n"), std::string::npos) << heads[0];
  EXPECT_NE(heads[0].find("x-api-key: key"), std::string::npos) << heads[0];

  // An empty list in a valid answer is a success and ends the search, and an empty key is
  // accepted.
  auto empty = fetch_model_list(server.base("/ok"), "");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, (ProviderModelList{{}, server.base("/ok/v1/models")}));
  auto listed = fetch_model_list(server.base("/m/"), "k");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->models, (std::vector<std::string>{"m1", "m2"}));
}

TEST(ProviderModels, ARedirectIsAFailedCandidateAndTheKeyStaysHome) {
  ListServer elsewhere({{"/v1/models", {200, R"({"data": ["stolen"]})"}}});
  // The same machine under another host name, as a redirect to a foreign host would be.
  const std::string target =
      "http://localhost" + elsewhere.base("/v1/models").substr(std::string("http://127.0.0.1").size());
  ListServer server(
      {{"/r/v1/v1/models", {302, target}}, {"/r/v1/models", {302, target}}, {"/v1/models", {302, target}}});
  // All three candidates answer 302, so each is asked once and the last status is reported. A
  // followed redirect would show up in elsewhere's heads.
  auto r = fetch_model_list(server.base("/r/v1"), "secret-key");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("returned HTTP 302 Found"), std::string::npos) << r.error();
  EXPECT_EQ(server.heads().size(), 3u);
  EXPECT_TRUE(elsewhere.heads().empty());
}

TEST(ProviderModels, EmptyBaseSendsNothing) {
  EXPECT_EQ(fetch_model_list("  ", "k").error(), "empty base url");
}

// A key that would split a header line is refused before any request leaves.
TEST(ProviderModels, AKeyWithControlCharactersSendsNothing) {
  ListServer server({{"/v1/models", {200, R"({"data": ["m"]})"}}});
  // The last key needs its explicit length: built from the literal alone, the string would end at
  // the NUL and be a plain "sk".
  for (std::string key :
       {std::string("sk\r\nX-Injected: 1"), std::string("sk\nx"), std::string("sk\0x", 4)}) {
    auto r = fetch_model_list(server.base(""), key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "api key must not contain control characters");
  }
  EXPECT_TRUE(server.heads().empty());
}

}  // namespace
}  // namespace quilm::provider_models
