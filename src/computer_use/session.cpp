#include "computer_use/session.h"

#include <fmt/format.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <system_error>
#include <thread>

#include "computer_use/overlay.h"
#include "computer_use/tools.h"
#include "core/log.h"
#include "core/text.h"

namespace quilm::computer_use {
namespace {

// The computer-use server as a session handler: every request, the opening one included, goes
// through its one entry.
class ServerHandler final : public mcp_stdio::Handler {
 public:
  explicit ServerHandler(ComputerUseServer& server) : server_(server) {}
  Json initialize(const Json& params) override { return server_.handle("initialize", params); }
  Json request(std::string_view method, const Json& params) override {
    return server_.handle(method, params);
  }

 private:
  ComputerUseServer& server_;
};

}  // namespace

Result<void> run_session(MessageQueue& in, LineOutput& out, ComputerUseServer& server, const Clock& clock,
                         const std::function<void(bool)>& post_session) {
  ServerHandler handler(server);
  return mcp_stdio::run_session(in, out, handler, clock, post_session);
}

void read_messages(int fd, MessageQueue& queue, const Clock& clock) {
  mcp_stdio::read_messages(fd, queue, clock, kMaxLineBytes);
}

}  // namespace quilm::computer_use

namespace quilm::computer_use_server {
namespace {

using namespace quilm::computer_use;

}  // namespace

int main() {
  // A client that goes away must show up as a failed write, not kill the program.
  ::signal(SIGPIPE, SIG_IGN);
  auto r = run();
  if (!r) {
    log::line("computer-use", "MCP server exited: " + r.error());
    return 1;
  }
  return 0;
}

Result<void> run() {
  // Each screenshot's answer takes a few megabytes and gives them back: kept by the allocator
  // rather than unmapped, they need no fresh pages for the next one.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // Never destroyed: a reader left in read() after a failed opening may still use it while the
  // process exits.
  static const Clock& clock = Clock::system();
  // The reader owns the queue with us: when the opening fails it may still sit in read().
  auto queue = std::make_shared<MessageQueue>();
  std::thread reader;
  try {
    reader = std::thread([queue] { computer_use::read_messages(STDIN_FILENO, *queue, clock); });
  } catch (const std::system_error& e) {
    return fail(std::string("start MCP runtime: ") + e.what());
  }
  auto desktop = make_x11_desktop();
  ComputerUseServer server(*desktop);
  mcp_stdio::StdoutLines out;
  auto r = run_session(*queue, out, server, clock, [](bool active) { post_session(active); });
  if (queue->closed_at())
    reader.join();
  else
    reader.detach();
  return r;
}

}  // namespace quilm::computer_use_server
