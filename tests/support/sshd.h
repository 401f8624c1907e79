// A real sshd on 127.0.0.1 for tests of remote scripts: one per suite, with its own host key, an
// authorized client key and a master connection whose control socket callers hand to ssh (as a
// user's remote host settings would). Its sessions see a stand-in wsl.exe first on PATH, which
// runs the command after "-d <distro> --".
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "core/unique_fd.h"
#include "platform/process.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace quilm::testing {

namespace sshd_detail {
using quilm::UniqueFd;
namespace stdfs = std::filesystem;

inline void write_file(const stdfs::path& p, const std::string& text, mode_t mode) {
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), mode);
}

inline std::uint16_t free_port() {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  socklen_t len = sizeof a;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

inline bool port_open(std::uint16_t port) {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

}  // namespace sshd_detail

// One sshd for the suite, with a temporary host key and authorized key, and a master connection
// whose control socket the transport uses (as a user's WSL host settings would). The sshd gives its
// sessions a PATH whose first folder holds the stand-in wsl.exe.
class SshdFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::filesystem::exists("/usr/sbin/sshd") || !std::filesystem::exists("/usr/bin/ssh") ||
        !std::filesystem::exists("/usr/bin/ssh-keygen")) {
      skip_ = "openssh-server and openssh-client are not installed (scripts/setup installs them)";
      return;
    }
    dir_ = new TempDir();
    const std::filesystem::path& d = dir_->path();
    std::filesystem::create_directories(d / "bin");
    sshd_detail::write_file(d / "bin/wsl.exe",
                            "#!/bin/sh\n"
                            "[ \"$1\" = -d ] && [ \"$3\" = -- ] || exit 64\n"
                            "shift 3; exec \"$@\"\n",
                            0755);
    for (const char* key : {"hostkey", "clientkey"}) {
      quilm::platform::SpawnOptions gen;
      gen.argv = {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (d / key).string()};
      auto r = quilm::platform::run_captured(gen);
      if (!r || !r->status.success()) {
        skip_ = "ssh-keygen failed";
        return;
      }
    }
    std::filesystem::copy_file(d / "clientkey.pub", d / "authorized_keys");
    port_ = sshd_detail::free_port();
    // The sessions get a home of their own, so the start-up files of the real account (slow or noisy
    // ones included) stay out of the test.
    std::filesystem::create_directories(d / "home");
    sshd_detail::write_file(
        d / "sshd_config",
        fmt::format(
            "Port {}\nListenAddress 127.0.0.1\nHostKey {}\nAuthorizedKeysFile {}\nPidFile none\n"
            "StrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
            "PermitRootLogin prohibit-password\nSetEnv PATH={}:/usr/local/bin:/usr/bin:/bin HOME={}\n",
            port_, (d / "hostkey").string(), (d / "authorized_keys").string(), (d / "bin").string(),
            (d / "home").string()),
        0600);
    if (::geteuid() == 0) {
      std::error_code ec;
      std::filesystem::create_directories("/run/sshd", ec);  // the privilege-separation folder sshd expects
    }
    quilm::platform::SpawnOptions sshd;
    sshd.argv = {"/usr/sbin/sshd", "-D", "-e", "-f", (d / "sshd_config").string()};
    sshd.err = quilm::platform::Stdio::file(d / "sshd.log");
    auto s = quilm::platform::spawn(sshd);
    if (!s) {
      skip_ = "sshd did not start: " + s.error().text();
      return;
    }
    sshd_ = new quilm::platform::Child(std::move(*s));
    (void)quilm::testing::wait_until([&] { return sshd_detail::port_open(port_); }, std::chrono::seconds(10));

    control_ = (d / "cm.sock").string();
    quilm::platform::SpawnOptions master;
    master.argv = {"/usr/bin/ssh",
                   "-F",
                   "/dev/null",
                   "-i",
                   (d / "clientkey").string(),
                   "-o",
                   "IdentitiesOnly=yes",
                   "-o",
                   "UserKnownHostsFile=" + (d / "known_hosts").string(),
                   "-o",
                   "StrictHostKeyChecking=accept-new",
                   "-o",
                   "BatchMode=yes",
                   "-o",
                   "ControlMaster=yes",
                   "-o",
                   "ControlPath=" + control_,
                   "-N",
                   "-p",
                   std::to_string(port_),
                   user() + "@127.0.0.1"};
    master.err = quilm::platform::Stdio::file(d / "master.log");
    auto m = quilm::platform::spawn(master);
    if (!m) {
      skip_ = "ssh master did not start";
      return;
    }
    master_ = new quilm::platform::Child(std::move(*m));
    (void)quilm::testing::wait_until([&] { return std::filesystem::exists(control_); },
                                     std::chrono::seconds(10));
    if (!std::filesystem::exists(control_))
      skip_ = "the ssh master connection did not come up: " + slurp(d / "master.log") + slurp(d / "sshd.log");
  }

  static void TearDownTestSuite() {
    // Ended by their own pids (the Child handles), never by name.
    if (master_) {
      (void)master_->kill();
      (void)master_->wait();
      delete master_;
      master_ = nullptr;
    }
    if (sshd_) {
      (void)sshd_->kill();
      (void)sshd_->wait();
      delete sshd_;
      sshd_ = nullptr;
    }
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  static std::uint16_t port() { return port_; }
  static const std::string& control_path() { return control_; }
  static const std::filesystem::path& dir() { return dir_->path(); }

  static std::string user() {
    const char* u = ::getenv("USER");
    if (u && *u) return u;
    return ::geteuid() == 0 ? "root" : "nobody";
  }

  static inline TempDir* dir_ = nullptr;
  static inline quilm::platform::Child* sshd_ = nullptr;
  static inline quilm::platform::Child* master_ = nullptr;
  static inline std::uint16_t port_ = 0;
  static inline std::string control_;
  static inline std::string skip_;
};

}  // namespace quilm::testing
