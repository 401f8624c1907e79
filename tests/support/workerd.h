// The relay worker (relay-worker/index.js, unchanged) run by workerd, the Workers runtime that the
// tests install as an npm peer (tests/peers/package.json).
//
// The test binds the listening sockets itself (127.0.0.1, port 0) and hands them to workerd as
// already-open descriptors, so the ports are known before workerd starts and nothing races for
// them; connections made before workerd is up wait in the kernel's backlog. The config embeds the
// script through a link to the checkout's file and sets the bindings the deploy pack sets: the text
// `RELAY_KEY` (left out when the key is nullopt) and the `RELAY` Durable Object namespace, kept in
// memory. With TLS files a second socket speaks https with them.
//
// workerd keeps running after SIGTERM while a WebSocket is open, so it is ended through its
// process group (SIGKILL) when the object goes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "support/loopback_http.h"
#include "support/temp_dir.h"

namespace quilm::testing {

inline std::filesystem::path checkout_dir() {
  const char* dir = std::getenv("QUILM_SOURCE_DIR");
  return dir ? std::filesystem::path(dir) : std::filesystem::current_path();
}

inline std::filesystem::path workerd_program() {
  return checkout_dir() / "tests/peers/node_modules/@cloudflare/workerd-linux-64/bin/workerd";
}

// A Cap'n Proto text literal, quotes included.
inline std::string capnp_text(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

struct WorkerdOptions {
  std::optional<std::string> relay_key = "relay-test-key";
  std::optional<TlsFiles> tls;  // also serve https with this certificate and key
};

class Workerd {
 public:
  explicit Workerd(WorkerdOptions options = {}) {
    if (!std::filesystem::exists(workerd_program())) {
      error_ = "workerd is not installed (scripts/setup installs tests/peers)";
      return;
    }
    std::error_code ec;
    std::filesystem::create_symlink(checkout_dir() / "relay-worker/index.js", dir_ / "index.js", ec);
    if (ec) {
      error_ = "cannot link the worker script: " + ec.message();
      return;
    }
    http_fd_ = listen_loopback(http_port_);
    if (options.tls) https_fd_ = listen_loopback(https_port_);
    if (http_fd_ < 0 || (options.tls && https_fd_ < 0)) {
      error_ = "cannot listen on 127.0.0.1";
      return;
    }
    std::ofstream(dir_ / "config.capnp") << config(options);

    // The shim moves the sockets from the standard streams (the only descriptors a spawned child
    // inherits) to 3 and 4, then becomes workerd.
    std::string shim = "exec 3<&0 </dev/null";
    if (options.tls) shim += " 4<&1 >&2";
    shim += "; exec \"$0\" \"$@\"";
    platform::SpawnOptions spawn;
    spawn.argv = {"/bin/sh",           "-c", shim, workerd_program().string(), "serve", "config.capnp",
                  "--socket-fd=http=3"};
    if (options.tls) spawn.argv.push_back("--socket-fd=https=4");
    spawn.cwd = dir_.path();
    spawn.in = platform::Stdio::borrow(http_fd_);
    if (options.tls) spawn.out = platform::Stdio::borrow(https_fd_);
    spawn.err = platform::Stdio::file(dir_ / "workerd.log");
    auto child = platform::spawn(spawn);
    close_listeners();  // workerd holds them now; a dead workerd then refuses connections
    if (!child) {
      error_ = child.error().text();
      return;
    }
    child_ = std::move(*child);
    group_ = child_.group();
  }
  ~Workerd() { stop(); }
  Workerd(const Workerd&) = delete;
  Workerd& operator=(const Workerd&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int http_port() const { return http_port_; }
  int https_port() const { return https_port_; }
  std::string http_base() const { return "http://127.0.0.1:" + std::to_string(http_port_); }
  std::string https_base() const { return "https://127.0.0.1:" + std::to_string(https_port_); }
  // What workerd wrote to its standard error (uncaught exceptions of the script among it).
  std::string log() const {
    std::ifstream in(dir_ / "workerd.log");
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Ends workerd with its whole process group and reaps it.
  void stop() {
    close_listeners();
    if (!child_.valid()) return;
    group_.kill();
    (void)child_.wait();
    child_ = platform::Child();
  }

 private:
  static int listen_loopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 512) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(fd);
      return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
  }

  void close_listeners() {
    if (http_fd_ >= 0) ::close(http_fd_);
    if (https_fd_ >= 0) ::close(https_fd_);
    http_fd_ = https_fd_ = -1;
  }

  static std::string config(const WorkerdOptions& options) {
    std::string bindings = "(name = \"RELAY\", durableObjectNamespace = \"Relay\")";
    if (options.relay_key)
      bindings = "(name = \"RELAY_KEY\", text = " + capnp_text(*options.relay_key) + "), " + bindings;
    std::string sockets = "(name = \"http\", address = \"127.0.0.1:0\", http = (), service = \"relay\")";
    if (options.tls) {
      sockets +=
          ", (name = \"https\", address = \"127.0.0.1:0\", https = (options = (), tlsOptions = (keypair = "
          "(privateKey = " +
          capnp_text(read(options.tls->key)) + ", certificateChain = " + capnp_text(read(options.tls->cert)) +
          "))), service = \"relay\")";
    }
    return "using Workerd = import \"/workerd/workerd.capnp\";\n"
           "const config :Workerd.Config = (\n"
           "  services = [(name = \"relay\", worker = .relayWorker)],\n"
           "  sockets = [" +
           sockets +
           "],\n"
           ");\n"
           "const relayWorker :Workerd.Worker = (\n"
           "  modules = [(name = \"index.js\", esModule = embed \"index.js\")],\n"
           "  compatibilityDate = \"2025-01-01\",\n"
           "  bindings = [" +
           bindings +
           "],\n"
           "  durableObjectNamespaces = [(className = \"Relay\", uniqueKey = \"quilm-relay-test\")],\n"
           "  durableObjectStorage = (inMemory = void),\n"
           ");\n";
  }

  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  TempDir dir_;
  std::string error_;
  int http_fd_ = -1, https_fd_ = -1;
  int http_port_ = 0, https_port_ = 0;
  platform::Child child_;
  platform::ProcessGroup group_;
};

}  // namespace quilm::testing
