// quilm-computer-use: the MCP server through which an agent sees the screen and drives the
// mouse and keyboard. It takes no arguments and speaks MCP on its standard streams.
#include "computer_use/session.h"

int main() { return quilm::computer_use_server::main(); }
