// One MCP session of the computer-use server on the shared standard-streams core, and the program
// frame around it.
#pragma once

#include <functional>

#include "computer_use/server.h"
#include "core/mcp_stdio.h"
#include "core/result.h"

namespace quilm::computer_use {

// The standard-streams machinery is shared with the application's other MCP servers.
using mcp_stdio::classify;
using mcp_stdio::frame_line;
using mcp_stdio::Incoming;
using mcp_stdio::kDrainLimit;
using mcp_stdio::LineOutput;
using mcp_stdio::MessageQueue;

// Lines longer than this are dropped unread.
inline constexpr size_t kMaxLineBytes = mcp_stdio::kDefaultMaxLineBytes;

// Runs one session. `post_session` is told true once the session has started and false when it
// has ended. Errors are the texts after "MCP server exited: ".
Result<void> run_session(MessageQueue& in, LineOutput& out, ComputerUseServer& server, const Clock& clock,
                         const std::function<void(bool)>& post_session);

// Reads fd until end of input or a read error, framing and classifying each line.
void read_messages(int fd, MessageQueue& queue, const Clock& clock);

}  // namespace quilm::computer_use

namespace quilm::computer_use_server {

// The program: one session on the standard streams, the X11 desktop and the overlay client.
// 0 after a session; 1 after "[computer-use] MCP server exited: …" on standard error.
int main();

// The whole session; the error text follows "MCP server exited: ".
Result<void> run();

}  // namespace quilm::computer_use_server
