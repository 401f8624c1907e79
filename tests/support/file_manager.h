// A private D-Bus session bus with a stand-in file manager on it: it owns
// org.freedesktop.FileManager1 and adds one line per ShowItems call to a file: the call's URIs,
// separated by spaces.
// Starting it points DBUS_SESSION_BUS_ADDRESS (of the process and of the env overlay) at the bus.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"
#include "platform/process.h"
#include "support/files.h"
#include "support/wait.h"

namespace quilm::testing {

class FakeFileManager {
 public:
  // The bus alone, with no file manager on it. Empty when it started; else what failed.
  std::string start_bus(const std::filesystem::path& folder) {
    platform::SpawnOptions o;
    // The bus's socket goes into the test's folder, not /tmp, so that it goes with the folder.
    o.argv = {"dbus-daemon", "--session", "--nofork", "--print-address=1",
              "--address=unix:dir=" + folder.string()};
    o.out = platform::Stdio::pipe();
    auto bus = platform::spawn(o);
    if (!bus) return "dbus-daemon: " + bus.error().text();
    bus_ = std::move(*bus);
    std::string address;
    const UniqueFd out = bus_.take_stdout();
    char ch;
    while (::read(out.get(), &ch, 1) == 1 && ch != '\n') address.push_back(ch);
    if (address.empty()) return "dbus-daemon printed no address";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    env::set("DBUS_SESSION_BUS_ADDRESS", address);
    return {};
  }
  // The bus and the file manager on it. Empty when both started; else what failed.
  std::string start(const std::filesystem::path& folder) {
    if (std::string failed = start_bus(folder); !failed.empty()) return failed;
    shown_ = folder / "shown";
    write(folder / "fm.py", R"(import sys, os, dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
out = sys.argv[1]
class FM(dbus.service.Object):
    @dbus.service.method("org.freedesktop.FileManager1", in_signature="ass", out_signature="")
    def ShowItems(self, uris, startup):
        with open(out, "a") as f:
            f.write(" ".join(uris) + "\n")
bus = dbus.SessionBus()
name = dbus.service.BusName("org.freedesktop.FileManager1", bus)
FM(bus, "/org/freedesktop/FileManager1")
open(out + ".ready", "w").close()
GLib.MainLoop().run()
)");
    platform::SpawnOptions f;
    f.argv = {"/usr/bin/python3", (folder / "fm.py").string(), shown_.string()};
    auto fm = platform::spawn(f);
    if (!fm) return "file manager: " + fm.error().text();
    fm_ = std::move(*fm);
    if (!wait_until([&] { return std::filesystem::exists(shown_.string() + ".ready"); },
                    std::chrono::seconds(60)))
      return "the file manager never took its bus name";
    return {};
  }
  ~FakeFileManager() {
    if (fm_.valid()) (void)fm_.kill();
    if (bus_.valid()) (void)bus_.kill();
  }
  // The lines of the first `count` calls, waiting for them to arrive; the lines there are when they
  // do not all come.
  std::vector<std::string> calls(std::size_t count,
                                 std::chrono::milliseconds patience = std::chrono::seconds(30)) const {
    std::vector<std::string> lines;
    wait_until(
        [&] {
          lines.clear();
          std::ifstream in(shown_);
          for (std::string line; std::getline(in, line);) lines.push_back(line);
          return lines.size() >= count;
        },
        patience);
    return lines;
  }

 private:
  std::filesystem::path shown_;
  platform::Child bus_, fm_;
};

}  // namespace quilm::testing
