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
// --timeout MS (default: wait as long as it takes); --help prints the usage and exits 0. An unknown
// option before the command is refused by name (exit 2).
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

#include "core/json.h"
#include "platform/host/ipc_client.h"
#include "settings/paths.h"

namespace {
using Json = nlohmann::ordered_json;

constexpr const char* kUsage =
    "usage: quilm-ipc [--socket PATH] [--timeout MS] CMD [JSON-ARGS]\n"
    "       quilm-ipc [--socket PATH] [--timeout MS] --host NAME [JSON-ARGS]\n"
    "       quilm-ipc [--socket PATH] [--timeout MS] --events [--count N]\n"
    "       quilm-ipc --help\n"
    "\n"
    "  --socket PATH  the application's socket (default: <app home>/ipc.sock)\n"
    "  --timeout MS   give up after MS milliseconds without an answer (or, with --events, without\n"
    "                 an event)\n"
    "  --events       print every event as one JSON line as it arrives\n"
    "  --count N      with --events: stop after N events\n"
    "  --host NAME    a request to the host itself (windows, monitors, tray, window, tray-menu, ...)\n";

// The usage on stderr after a mistake (exit 2), or on stdout when asked for (exit 0).
int usage(bool asked = false) {
  std::fputs(kUsage, asked ? stdout : stderr);
  return asked ? 0 : 2;
}

int bad_option(const std::string& what) {
  std::fprintf(stderr, "quilm-ipc: %s\n", what.c_str());
  return usage();
}

// Whether `pid` has ended (gone, or a zombie waiting for its parent).
bool process_ended(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!f || !std::getline(f, stat)) return true;
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' ||
         stat[close + 2] == 'X';
}

std::optional<long> number(const std::string& s) {
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || v < 0) return std::nullopt;
  return v;
}

void print_line(const Json& j) {
  std::string s = quilm::json::dump(j);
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
    const bool has_value = i + 1 < args.size();
    if (!rest.empty()) {
      rest.push_back(a);  // after the command name everything is its argument text
    } else if (a == "--help" || a == "-h") {
      return usage(true);
    } else if (a == "--socket" || a == "--timeout" || a == "--count") {
      if (!has_value) return bad_option("option " + a + " needs a value");
      const std::string& value = args[++i];
      if (a == "--socket") {
        socket = value;
        continue;
      }
      auto n = number(value);
      if (!n) return bad_option("option " + a + " needs a number of at least 0, not " + value);
      if (a == "--timeout")
        timeout = std::chrono::milliseconds(*n);
      else
        count = n;
    } else if (a == "--events") {
      events = true;
    } else if (a == "--host") {
      host = true;
    } else if (a.size() > 1 && a[0] == '-') {
      return bad_option("unknown option " + a);
    } else {
      rest.push_back(a);
    }
  }
  if (count && !events) return bad_option("option --count goes with --events");
  if (!events && (rest.empty() || rest.size() > 2)) return usage();
  std::filesystem::path path =
      socket ? std::filesystem::path(*socket) : quilm::paths::app_home() / "ipc.sock";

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
    auto parsed = quilm::json::parse(rest[1]);
    if (!parsed) {
      std::fprintf(stderr, "quilm-ipc: the arguments are not JSON: %s\n", rest[1].c_str());
      return 2;
    }
    call_args = std::move(*parsed);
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
