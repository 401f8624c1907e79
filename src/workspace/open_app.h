// Opening things outside the application: a folder or file in an editor chosen by name, a path
// with a program the user picked, a path in the file manager, an HTML file in the default browser,
// a file in the default text editor, and the icon of a program. None of these passes through the
// workspace guard: they take any path on the machine, as the user's own desktop would.
//
// Every program is started from an argv vector (never a shell) with its standard streams on
// /dev/null, and as the user's own: it is neither waited for nor ended with this application.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quilm::open_app {

// "~" and "~/rest" under the home folder; anything else trimmed and unchanged. Errors: "Path is
// empty", "Cannot determine home directory".
Result<std::filesystem::path> expand_home(std::string_view text);

// Trimmed, one pair of matching outer quotes removed and trimmed again; none when nothing is left.
std::optional<std::string> normalize_app_name(const std::optional<std::string>& app);

// The allow-listed editor `app` (aliases mapped) with `args` and then `path`, trying its known
// install places in turn. `display` names it in the errors.
Result<void> open_with_app(std::string_view app, const std::vector<std::string>& args,
                           const std::string& path, const std::string& display);

// The commands.
Result<void> open_workspace_in(const std::string& path, const std::vector<std::string>& args,
                               const std::optional<std::string>& app);
Result<void> open_custom_program(const std::string& executable_path, const std::string& path);
Result<void> reveal_in_file_manager(const std::string& path);
Result<void> open_html_in_browser(const std::string& path);
Result<void> open_default_text_editor(const std::string& path);
// A PNG data URL of the program's icon, or none.
std::optional<std::string> get_program_icon(const std::string& executable_path);

// The icon of the program at `path` as the desktop names it (a .desktop entry whose Exec or
// TryExec is that program), as an 8-bit RGBA PNG data URL; none for a missing file, a program
// without an entry or icon, or an icon outside 1..256 pixels.
std::optional<std::string> program_icon_png(const std::string& path);

}  // namespace quilm::open_app
