// quilm-ipc: a small client of the application's IPC socket.
//
//   quilm-ipc [options] CMD [JSON-ARGS]        calls a command; prints the answer's payload as JSON
//                                              and exits 0, or prints the error and exits 1
//   quilm-ipc [options] --host NAME [JSON-ARGS] the same for a request to the host itself
//                                              (windows, tray, window, tray-click, ...)
//   quilm-ipc [options] --events [--count N]   prints every event as one JSON line as it comes
//
// Options: --socket PATH (default: <app home>/ipc.sock, the application home being found the way
// quilm-next finds it: portable-data.json beside this program, else $HOME/.quilm-next) and
// --timeout MS (default: wait as long as it takes).
//
// A command that ends the application (norv_force_exit) is never answered: when the connection
// closes without an answer and the application's process has ended, that is reported on stderr and
// the exit code is 0; when the application is still running, 1.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/ipc_client.h"
#include "settings/paths.h"

namespace {
using Json = nlohmann::ordered_json;

int usage() {
  std::fprintf(stderr,
               "usage: quilm-ipc [--socket PATH] [--timeout MS] CMD [JSON-ARGS]\n"
               "       quilm-ipc [--socket PATH] [--timeout MS] --host NAME [JSON-ARGS]\n"
               "       quilm-ipc [--socket PATH] --events [--count N]\n");
  return 2;
}

// Whether `pid` has ended (gone, or a zombie waiting for its parent).
bool process_ended(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!f || !std::getline(f, stat)) return true;
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

std::optional<long> number(const std::string& s) {
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || v < 0) return std::nullopt;
  return v;
}

void print_line(const Json& j) {
  std::string s = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  s += '\n';
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string> socket;
  std::optional<std::chrono::milliseconds> timeout;
  bool events = false, host = false;
  std::optional<long> count;
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (!rest.empty()) {
      rest.push_back(a);
    } else if (a == "--socket" && i + 1 < args.size()) {
      socket = args[++i];
    } else if (a == "--timeout" && i + 1 < args.size()) {
      auto n = number(args[++i]);
      if (!n) return usage();
      timeout = std::chrono::milliseconds(*n);
    } else if (a == "--count" && i + 1 < args.size()) {
      count = number(args[++i]);
      if (!count) return usage();
    } else if (a == "--events") {
      events = true;
    } else if (a == "--host") {
      host = true;
    } else if (a == "--help" || a == "-h") {
      return usage();
    } else {
      rest.push_back(a);
    }
  }
  if (!events && (rest.empty() || rest.size() > 2)) return usage();
  std::filesystem::path path = socket ? std::filesystem::path(*socket) : quilm::paths::app_home() / "ipc.sock";

  auto client = quilm::host::IpcClient::connect(path);
  if (!client) {
    std::fprintf(stderr, "quilm-ipc: %s\n", client.error().c_str());
    return 1;
  }

  if (events) {
    for (long seen = 0; !count || seen < *count;) {
      auto msg = client->read_message(timeout);
      if (!msg) {
        std::fprintf(stderr, "quilm-ipc: %s\n", msg.error().c_str());
        return 1;
      }
      if (!*msg) return 0;  // the application went away
      if ((*msg)->contains("event")) {
        print_line(**msg);
        ++seen;
      }
    }
    return 0;
  }

  Json call_args = Json::object();
  if (rest.size() == 2) {
    call_args = Json::parse(rest[1], nullptr, false);
    if (call_args.is_discarded()) {
      std::fprintf(stderr, "quilm-ipc: the arguments are not JSON: %s\n", rest[1].c_str());
      return 2;
    }
  }
  auto answer = client->call(host ? "host" : "cmd", rest[0], call_args, timeout);
  if (!answer) {
    std::fprintf(stderr, "quilm-ipc: %s\n", answer.error().c_str());
    return 1;
  }
  if (!*answer) {
    pid_t pid = client->peer_pid();
    for (int i = 0; i < 100 && pid > 0 && !process_ended(pid); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (pid > 0 && process_ended(pid)) {
      std::fprintf(stderr, "quilm-ipc: the application ended without answering\n");
      return 0;
    }
    std::fprintf(stderr, "quilm-ipc: the connection closed without an answer\n");
    return 1;
  }
  if (!(*answer)->ok) {
    std::fprintf(stderr, "%s\n", (*answer)->error.c_str());
    return 1;
  }
  print_line((*answer)->payload);
  return 0;
}
