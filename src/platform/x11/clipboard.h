// The X11 CLIPBOARD selection as a list of files, the way file managers exchange copied files.
//
// X has no clipboard store: the client that copied keeps the data and hands it to whoever asks.
// So one thread of ours keeps a connection and an unmapped window for as long as the object
// lives; after a write it owns CLIPBOARD and answers TARGETS, "text/uri-list" and
// "x-special/gnome-copied-files" from that thread (a list larger than one X request goes in
// pieces, by the INCR protocol), and reads ask the current owner for "text/uri-list". The change counter
// counts the XFixes selection-owner events of CLIPBOARD, so it moves when any client takes the clipboard (or
// its owner goes), without reading it. Nothing here includes Xlib headers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quilm::platform::x11 {

class Clipboard {
 public:
  // Fails with the display texts of Screen::open or "the X server has no XFIXES extension".
  static Result<std::unique_ptr<Clipboard>> open();
  ~Clipboard();
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;

  // The local file paths of the clipboard's "text/uri-list", in their order. Empty when nobody
  // owns the clipboard or the owner offers no such list (text only). Fails with "timed out" when
  // the owner does not answer within `patience`.
  Result<std::vector<std::string>> read_file_paths(std::chrono::milliseconds patience);
  // Takes the clipboard with these absolute paths. On return the change counter has counted it.
  Result<void> set_file_paths(std::vector<std::string> paths);
  // Starts at 1 and skips 0 when it wraps, so a live count is never 0.
  uint32_t change_count() const;
  // What we own of CLIPBOARD dies with our connection, so before the process ends the list is
  // handed to the clipboard manager, when one runs (the owner of CLIPBOARD_MANAGER): we ask it to
  // save our targets (SAVE_TARGETS) and serve its reads until it says it is done. True when the
  // manager kept the list; false when we own nothing, no manager runs or it refused. Fails with
  // "timed out" when it does not finish within `patience`.
  Result<bool> save_to_manager(std::chrono::milliseconds patience);

  struct Impl;

 private:
  explicit Clipboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "file://" and the path with every byte but the unreserved ones and "/" percent-encoded.
std::string file_uri(std::string_view absolute_path);
// One URI per line, each line ended by CRLF.
std::string uri_list(const std::vector<std::string>& paths);
// "copy", then one URI per line, no final line break.
std::string gnome_copied_files(const std::vector<std::string>& paths);
// The paths of the local file URIs of a "text/uri-list" (empty host or "localhost"), decoded;
// comment lines, other schemes and URIs that decode to a zero byte are skipped. Lines may end in
// CRLF or LF.
std::vector<std::string> paths_from_uri_list(std::string_view list);

}  // namespace quilm::platform::x11
