// The command table: the one list of the application's IPC commands, in dispatch order.
//
// Every other list of names (the web access server's, docs/commands.md) is derived from this one.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quilm::web::dispatch {
struct RemoteRecord;
}

namespace quilm::app::dispatch {

struct Call;

enum class Kind : uint8_t { sync, async };
// Who may call the command: only the desktop front end, or also web-access clients.
enum class Reach : uint8_t { desktop, web };

struct ArgInfo {
  std::string_view key;
  std::string (*kind)();  // "text", "boolean", "list of text", a record's name, "injected", ...
  bool optional = false;
};

// How one command runs: the function that reads its arguments, runs its body and answers. `run` is
// null while the body is not part of this build; such a command answers "{name} is not available in
// this build".
struct Binding {
  Kind kind;
  void (*run)(Call&&) = nullptr;
  std::span<const ArgInfo> args;
  // A synchronous body that touches no window, no tray and no state that only the main thread
  // changes (a constant, an atomic, a file it only reads): the dispatcher may run it on the thread
  // that read the call instead of handing it to the main thread.
  bool any_thread = false;
};

struct Entry {
  std::string_view name;
  Reach reach;
  std::string_view owner;  // the area whose code holds the body
  Binding body;
  // The record that a web-access client's arguments are checked against; null for desktop rows and
  // for web rows whose arguments are never read.
  const web::dispatch::RemoteRecord* record = nullptr;

  Kind kind() const { return body.kind; }
  bool built() const { return body.run != nullptr; }
  bool any_thread() const { return body.any_thread; }
};

// All commands in dispatch order.
std::span<const Entry> commands();

// The command with exactly this name (same bytes, no normalisation), or null.
const Entry* find(std::string_view name);

}  // namespace quilm::app::dispatch
