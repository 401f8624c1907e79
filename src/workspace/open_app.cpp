/*
 * Hands paths to other programs on a Linux desktop and finds the icon a program has there. Editors
 * and programs picked by the user are spawned directly from an argv, with one attempt per possible
 * install place for editors; browser, text editor and file manager are reached through GIO and the
 * session D-Bus. The public functions clean or resolve their input first, then call a small
 * launcher, and turn its failure into a message for the user. The icon lookup runs the other way:
 * it walks the installed desktop entries until one names the given program, then re-encodes that
 * entry's icon. No state is kept between calls.
 */
#include "workspace/open_app.h"

#include <fmt/format.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <memory>

#include "core/env.h"
#include "core/fs.h"
#include "core/ids.h"
#include "core/text.h"
#include "platform/image_decode.h"
#include "platform/png_encode.h"
#include "platform/process.h"

namespace quilm::open_app {

namespace stdfs = std::filesystem;

namespace {

// Compared with the output of canonical_editor, which is lower case, so an entry with a capital
// letter would never match.
constexpr std::array<std::string_view, 10> kAllowedEditors = {
    "code", "code-insiders", "codium", "cursor", "idea", "idea64", "webstorm", "subl", "zed", "atom"};

// Maps spoken names to command names: " VS Code " becomes "code". An unknown name is only trimmed
// and lowered, and open_with_app then refuses it by the allow-list.
std::string canonical_editor(std::string_view app) {
  std::string name = text::to_lower(text::trim(app));
  if (name == "visual studio code" || name == "vs code" || name == "vscode") return "code";
  if (name == "intellij idea" || name == "intellij") return "idea";
  return name;
}

// HOME wins when it is set and not empty; otherwise the user's passwd entry decides.
std::optional<stdfs::path> home_dir() {
  if (auto h = env::get("HOME"); h && !h->empty()) return stdfs::path(*h);
  // The strings of the passwd entry are stored in this buffer, so pw_dir has to be copied into a
  // path before it goes away. An entry too large for it makes the lookup fail, which ends in no
  // home.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return stdfs::path(found->pw_dir);
  return std::nullopt;
}

// Where each editor installs itself on Linux outside PATH; a place is tried only when it exists.
std::vector<std::string> candidates_for(const std::string& name) {
  // The bare name comes first, and open_with_app tries the rest in the order they are added here.
  std::vector<std::string> out{name};
  auto add = [&](std::string c) {
    for (const auto& have : out)
      if (have == c) return;
    out.push_back(std::move(c));
  };
  // The error_code overload keeps an unreadable or missing place from throwing; it just counts as
  // absent.
  auto add_if_present = [&](const stdfs::path& p) {
    std::error_code ec;
    if (stdfs::is_regular_file(p, ec)) add(p.string());
  };
  const auto home = home_dir();
  // With only the snap installed the list is "code", "code-insiders", "/snap/bin/code": the
  // insiders build is tried before the fixed places of the normal one.
  if (name == "code") {
    add("code-insiders");
    add_if_present("/usr/share/code/bin/code");
    add_if_present("/snap/bin/code");
    if (home) add_if_present(*home / ".local/bin/code");
  } else if (name == "cursor") {
    add_if_present("/opt/Cursor/cursor");
    add_if_present("/usr/share/cursor/cursor");
    if (home) add_if_present(*home / ".local/bin/cursor");
  } else if (name == "idea") {
    add("idea64");
  }
  return out;
}

// Starts a program of the user's: argv only, no streams of ours, not waited for, not ended with us.
std::expected<void, platform::SpawnError> start_detached(std::vector<std::string> argv) {
  platform::SpawnOptions opts;
  opts.argv = std::move(argv);
  opts.in = platform::Stdio::null();
  opts.out = platform::Stdio::null();
  opts.err = platform::Stdio::null();
  opts.independent = true;
  auto child = platform::spawn(opts);
  // The error is handed back whole, because callers look at its errno to tell a missing program
  // from one that failed to start.
  if (!child) return std::unexpected(child.error());
  child->detach();  // reaped in the background when it ends
  return {};
}

// Follows every link and needs the whole path to exist; a relative path is taken from the current
// working directory.
Result<stdfs::path> real_path(const stdfs::path& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return fail(fs::errno_text(errno));
  return stdfs::path(buf);
}

// stat follows links, so a link to a regular file counts. A failed call, such as for a missing
// file, gives false.
bool is_regular(const stdfs::path& p) {
  struct ::stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Takes ownership of `error`: the message is copied before the error is freed, so the caller must
// not touch it afterwards. A null error yields `otherwise`.
std::string take_error(GError* error, std::string_view otherwise) {
  std::string text = error && error->message ? error->message : std::string(otherwise);
  if (error) g_error_free(error);
  return text;
}

std::string file_uri(const stdfs::path& p) {
  GFile* f = g_file_new_for_path(p.c_str());
  char* uri = g_file_get_uri(f);
  std::string out = uri ? uri : "";
  g_free(uri);
  g_object_unref(f);
  return out;
}

// The file manager's own D-Bus interface, which opens the folder with the item selected.
Result<void> show_items(const stdfs::path& item) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return fail(take_error(error, "no session bus"));
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", file_uri(item).c_str());
  // Blocks the calling thread for up to 5000 ms. The message built by g_variant_new is floating
  // and the call consumes it, so it needs no unref.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  // Released before the reply is checked, so that the failure path drops the reference too.
  g_object_unref(bus);
  if (!reply) return fail(take_error(error, "ShowItems failed"));
  g_variant_unref(reply);
  return {};
}

// GIO picks the handler for the URI, which lets one helper serve both a folder and an HTML file.
Result<void> open_with_default_handler(const stdfs::path& p) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(file_uri(p).c_str(), nullptr, &error)) return {};
  return fail(take_error(error, "no default application"));
}

// The program a desktop entry's Exec or TryExec names, as a real path.
std::optional<stdfs::path> resolve_program(const char* name) {
  // Null is expected here: an entry may lack the key or have no executable.
  if (!name || !*name) return std::nullopt;
  const std::string n(name);
  // A name with a slash bypasses PATH, as in a shell.
  if (n.find('/') != std::string::npos) {
    auto r = real_path(n);
    return r ? std::optional(*r) : std::nullopt;
  }
  const std::string path = env::get("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  // Takes one folder off the front per round. "/a::/b" gives "/a", then an empty piece that is
  // skipped, then "/b".
  for (std::string_view rest = path; !rest.empty();) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    const stdfs::path candidate = stdfs::path(std::string(dir)) / n;
    // Folders usually carry the execute bit as well, so X_OK alone would accept one. The first hit
    // settles the search, even if its real path cannot be read.
    if (is_regular(candidate) && ::access(candidate.c_str(), X_OK) == 0) {
      auto r = real_path(candidate);
      return r ? std::optional(*r) : std::nullopt;
    }
  }
  return std::nullopt;
}

// An icon file for a theme icon name, from the hicolor theme and the pixmaps folder.
std::optional<stdfs::path> find_icon_file(const std::string& name) {
  // The name becomes part of a path below, so one holding ".." is refused.
  if (name.empty() || name.find("..") != std::string::npos) return std::nullopt;
  if (name.front() == '/') return is_regular(name) ? std::optional<stdfs::path>(name) : std::nullopt;
  std::vector<stdfs::path> bases;
  if (const char* d = g_get_user_data_dir()) bases.emplace_back(d);
  for (const gchar* const* d = g_get_system_data_dirs(); d && *d; ++d) bases.emplace_back(*d);
  static constexpr std::string_view kSizes[] = {"48x48",   "64x64", "32x32", "96x96",  "128x128",
                                                "256x256", "24x24", "16x16", "512x512"};
  // The folder is the outer loop: a 16x16 icon in the user's data folder is chosen over a 48x48
  // one in a system folder. Within a folder the order of kSizes decides, and pixmaps are looked at
  // only after every theme folder has failed.
  for (const auto& base : bases)
    for (std::string_view size : kSizes) {
      stdfs::path p = base / "icons" / "hicolor" / std::string(size) / "apps" / (name + ".png");
      if (is_regular(p)) return p;
    }
  for (const auto& base : bases) {
    stdfs::path p = base / "pixmaps" / (name + ".png");
    if (is_regular(p)) return p;
  }
  return std::nullopt;
}

std::optional<stdfs::path> icon_file_of(GAppInfo* info) {
  GIcon* icon = g_app_info_get_icon(info);  // owned by the entry
  if (!icon) return std::nullopt;
  if (G_IS_FILE_ICON(icon)) {
    // This string is owned by the caller, unlike the icon, and is null when the file has no local
    // path.
    char* path = g_file_get_path(g_file_icon_get_file(G_FILE_ICON(icon)));
    std::optional<stdfs::path> out;
    if (path && is_regular(path)) out = stdfs::path(path);
    g_free(path);
    return out;
  }
  // A themed icon can carry several names; the first one with a file on disk wins.
  if (G_IS_THEMED_ICON(icon)) {
    for (const gchar* const* n = g_themed_icon_get_names(G_THEMED_ICON(icon)); n && *n; ++n)
      if (auto f = find_icon_file(*n)) return f;
  }
  return std::nullopt;
}

// Decodes and encodes again, so the result is a PNG whatever format the icon file had. Any step
// that fails gives none.
std::optional<std::string> png_data_url(const stdfs::path& file) {
  auto bytes = fs::read_file(file, 16 * 1024 * 1024);
  if (!bytes) return std::nullopt;
  // The size is probed before decoding, so an oversized image is never unpacked: 256x256 passes,
  // 257x10 does not.
  auto info = image::probe(*bytes);
  if (!info || info->width < 1 || info->height < 1 || info->width > 256 || info->height > 256)
    return std::nullopt;
  auto rgba = image::decode_rgba(*bytes);
  if (!rgba) return std::nullopt;
  auto png = image::encode_png_rgba(rgba->info.width, rgba->info.height, rgba->pixels);
  if (!png) return std::nullopt;
  return "data:image/png;base64," + ids::base64_encode(*png);
}

std::string leading_dash_error(const std::string& display) {
  return fmt::format("Failed to open app ({}): path must not begin with \"-\"", display);
}

}  // namespace

// Only the user's own home is expanded; "~other/x" comes back as it is. The path need not exist,
// since nothing here touches it.
Result<stdfs::path> expand_home(std::string_view text) {
  const std::string_view t = text::trim(text);
  if (t.empty()) return fail("Path is empty");
  if (t == "~" || t.starts_with("~/")) {
    auto home = home_dir();
    if (!home) return fail("Cannot determine home directory");
    if (t == "~") return *home;
    return *home / stdfs::path(std::string(t.substr(2)));
  }
  return stdfs::path(std::string(t));
}

std::optional<std::string> normalize_app_name(const std::optional<std::string>& app) {
  if (!app) return std::nullopt;
  std::string_view t = text::trim(*app);
  // The length check keeps a lone quote from counting as both ends of a pair. `" zed "` in quotes
  // becomes zed, while a pair with nothing inside ends as none.
  if (t.size() > 1 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front())
    t = text::trim(t.substr(1, t.size() - 2));
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The name is checked against the allow-list before anything is spawned, and the candidates are
// derived from the canonical name, not from the caller's text.
Result<void> open_with_app(std::string_view app, const std::vector<std::string>& args,
                           const std::string& path, const std::string& display) {
  const std::string name = canonical_editor(app);
  bool allowed = false;
  for (std::string_view a : kAllowedEditors) allowed = allowed || a == name;
  if (!allowed) return fail(fmt::format("Failed to open app ({}): app is not allowed", display));
  // An editor would read such a path as one of its options.
  if (path.starts_with("-")) return fail(leading_dash_error(display));
  std::optional<platform::SpawnError> last;
  for (const std::string& candidate : candidates_for(name)) {
    std::vector<std::string> argv{candidate};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(path);
    auto started = start_detached(std::move(argv));
    if (started) return {};
    // ENOENT means this place does not have the editor, so the next one is tried. Any other error
    // means it was found but would not start, and is reported at once instead of being hidden by a
    // later attempt.
    if (started.error().error != ENOENT)
      return fail(fmt::format("Failed to open app ({}): {}", display, started.error().reason));
    last = started.error();
  }
  return fail(fmt::format("Failed to open app ({}): {}", display, last ? last->reason : "not found"));
}

Result<void> open_workspace_in(const std::string& path, const std::vector<std::string>& args,
                               const std::optional<std::string>& app) {
  const auto name = normalize_app_name(app);
  if (!name) return fail("Missing app");
  // The message keeps the user's spelling, such as app `VS Code`, as open_with_app lowers only its
  // own copy.
  return open_with_app(*name, args, path, fmt::format("app `{}`", *name));
}

// Starts the resolved file, not the text that was typed, so links are followed before the file
// check. Execute permission is not tested here; a lack of it shows up as a spawn error.
Result<void> open_custom_program(const std::string& executable_path, const std::string& path) {
  const stdfs::path expanded = QTRY(expand_home(executable_path));
  auto resolved = real_path(expanded);
  if (!resolved)
    return fail(fmt::format("Failed to resolve executable `{}`: {}", executable_path, resolved.error()));
  if (!is_regular(*resolved))
    return fail(fmt::format("Failed to open custom program: `{}` is not a file", resolved->string()));
  const std::string display = fmt::format("program `{}`", resolved->string());
  if (path.starts_with("-")) return fail(leading_dash_error(display));
  auto started = start_detached({resolved->string(), path});
  if (started) return {};
  if (started.error().error == ENOENT)
    return fail(fmt::format("Failed to open app ({}): program not found", display));
  return fail(fmt::format("Failed to open app ({}): {}", display, started.error().reason));
}

// Resolving first means that for a link the target is revealed, not the link itself. The root
// folder has no parent to show and stands for itself in the fallback.
Result<void> reveal_in_file_manager(const std::string& path) {
  const stdfs::path expanded = QTRY(expand_home(path));
  auto resolved = real_path(expanded);
  if (!resolved) return fail(fmt::format("Failed to resolve path `{}`: {}", path, resolved.error()));
  if (show_items(*resolved)) return {};
  // Without a file manager on the bus: its folder in whatever opens folders.
  const stdfs::path folder =
      resolved->has_parent_path() && *resolved != "/" ? resolved->parent_path() : *resolved;
  // The error of show_items has been dropped by now; only a failure of this second route reaches
  // the user.
  if (auto r = open_with_default_handler(folder); !r)
    return fail(fmt::format("Failed to open Explorer: {}", r.error()));
  return {};
}

Result<void> open_html_in_browser(const std::string& path) {
  const stdfs::path expanded = QTRY(expand_home(path));
  auto resolved = real_path(expanded);
  if (!resolved) return fail(fmt::format("Failed to resolve path `{}`: {}", path, resolved.error()));
  if (!is_regular(*resolved)) return fail(fmt::format("Not a file: `{}`", path));
  // Taken from the resolved file: a link "page" to "index.html" is accepted, a link "a.html" to
  // "a.txt" is not.
  const std::string ext = resolved->extension().string();
  if (ext != ".html" && ext != ".htm" && ext != ".xhtml")
    return fail(fmt::format("Not an HTML file: `{}`", path));
  if (auto r = open_with_default_handler(*resolved); !r)
    return fail(fmt::format("Failed to open browser: {}", r.error()));
  return {};
}

Result<void> open_default_text_editor(const std::string& path) {
  // The program that opens text files, whatever the file's own type (a .jsonl session, a .log).
  GAppInfo* app = g_app_info_get_default_for_type("text/plain", FALSE);
  if (!app) return fail("Failed to open default text editor: no application opens text files");
  GFile* file = g_file_new_for_path(path.c_str());
  // The list only borrows `file`: g_list_free releases the list cells, and the GFile is
  // unreferenced separately.
  GList* files = g_list_append(nullptr, file);
  GError* error = nullptr;
  const gboolean ok = g_app_info_launch(app, files, nullptr, &error);
  g_list_free(files);
  g_object_unref(file);
  g_object_unref(app);
  if (!ok)
    return fail(fmt::format("Failed to open default text editor: {}", take_error(error, "launch failed")));
  return {};
}

// Trims but does not expand "~", unlike the functions that open things.
std::optional<std::string> get_program_icon(const std::string& executable_path) {
  const std::string_view t = text::trim(executable_path);
  if (t.empty()) return std::nullopt;
  return program_icon_png(std::string(t));
}

std::optional<std::string> program_icon_png(const std::string& path) {
  if (!is_regular(path)) return std::nullopt;
  // Both sides are compared as real paths, so an entry naming a link in /usr/bin matches the file
  // it points to under /opt.
  auto target = real_path(path);
  if (!target) return std::nullopt;
  std::optional<std::string> out;
  GList* all = g_app_info_get_all();
  for (GList* l = all; l && !out; l = l->next) {
    GAppInfo* info = G_APP_INFO(l->data);
    bool match = resolve_program(g_app_info_get_executable(info)) == target;
    // Exec may start through another program, such as env, while TryExec names the program itself.
    // A missing key gives null, which resolves to none and matches nothing.
    if (!match && G_IS_DESKTOP_APP_INFO(info)) {
      char* try_exec = g_desktop_app_info_get_string(G_DESKTOP_APP_INFO(info), "TryExec");
      match = resolve_program(try_exec) == target;
      g_free(try_exec);
    }
    // The first matching entry decides: when it has no usable icon the answer is none, and later
    // entries are not consulted.
    if (!match) continue;
    if (auto file = icon_file_of(info)) out = png_data_url(*file);
    break;
  }
  // The list owns a reference to each entry, so `info` must not be used past this point.
  g_list_free_full(all, g_object_unref);
  return out;
}

}  // namespace quilm::open_app
