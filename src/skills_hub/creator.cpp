/*
 * Copies the bundled skill folder into the skills root of each engine whose home folder exists,
 * and marks the copy as its own. install_creator_skill picks the source, install_from reads it
 * into memory once, and install_one decides for each root whether to create, update, leave alone
 * or report a conflict. The marker stores the source hash and the file list, which lets a later
 * run recognise an outdated copy and remove files that are no longer shipped. It is written after
 * the files, so an update broken off midway keeps the old hash and is tried again. Errors end up
 * in the report of the target concerned.
 */
#include "skills_hub/creator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/fs.h"
#include "core/ids.h"
#include "core/json.h"
#include "skills_hub/folders.h"
#include "skills_hub/targets.h"

#ifndef QUILM_BUILD_RESOURCE_DIR
#define QUILM_BUILD_RESOURCE_DIR ""
#endif

namespace quilm::skills_hub {

// The keys must stay in step with managed_meta_from_json; a renamed key would make existing copies
// look foreign and turn them into conflicts.
Json to_json(const ManagedMeta& m) {
  return Json{
      {"managedBy", m.managedBy}, {"skill", m.skill}, {"sourceHash", m.sourceHash}, {"files", m.files}};
}

// All or nothing: a missing key or a wrong type, even one non-string in "files", gives nullopt,
// which install_one treats as a folder it does not own. Unknown extra keys are ignored.
std::optional<ManagedMeta> managed_meta_from_json(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  ManagedMeta m;
  for (auto [key, out] : {std::pair{"managedBy", &m.managedBy}, std::pair{"skill", &m.skill},
                          std::pair{"sourceHash", &m.sourceHash}}) {
    const Json* v = member(j, key);
    if (!v || !v->is_string()) return std::nullopt;
    *out = v->get<std::string>();
  }
  const Json* files = member(j, "files");
  if (!files || !files->is_array()) return std::nullopt;
  for (const auto& f : *files) {
    if (!f.is_string()) return std::nullopt;
    m.files.push_back(f.get<std::string>());
  }
  return m;
}

std::string_view to_text(ConfigWriteStatus s) {
  switch (s) {
    case ConfigWriteStatus::written:
      return "written";
    case ConfigWriteStatus::current:
      return "current";
    case ConfigWriteStatus::conflict:
      return "conflict";
    // Shares the final return with any value outside the enum, so the function returns a text on
    // every path.
    case ConfigWriteStatus::failed:
      break;
  }
  return "failed";
}

Json to_json(const SkillTargetReport& r) {
  return Json{{"root", r.root},
              {"path", r.path},
              {"action", to_text(r.action)},
              {"error", r.error ? Json(*r.error) : Json(nullptr)}};
}

Json to_json(const SkillInstallReport& r) {
  Json targets = Json::array();
  for (const auto& t : r.targets) targets.push_back(to_json(t));
  return Json{{"source", r.source ? Json(*r.source) : Json(nullptr)}, {"targets", targets}};
}

namespace creator_skill {

namespace {

// Serves both as the folder name below each root and as the skill name that the marker must carry.
constexpr std::string_view kSkill = core::kBuiltinSkill;

// Collects the files below source with an explicit stack instead of recursion. A folder that
// cannot be opened or a file that cannot be read fails the whole read, so an incomplete skill is
// neither hashed nor installed.
Result<std::vector<ShippedFile>> read_shipped(const stdfs::path& source) {
  std::vector<ShippedFile> out;
  std::vector<stdfs::path> stack{source};
  while (!stack.empty()) {
    const auto folder = stack.back();
    stack.pop_back();
    std::error_code ec;
    stdfs::directory_iterator it(folder, ec), end;
    if (ec) return fail("read " + folder.string() + ": " + fs::errno_text(ec.value()));
    for (; it != end; it.increment(ec)) {
      if (ec) return fail("read " + folder.string() + ": " + fs::errno_text(ec.value()));
      auto st = it->symlink_status(ec);
      // Links are skipped, not followed, which keeps content from outside the source out of the
      // copy and rules out endless loops.
      if (ec || stdfs::is_symlink(st)) continue;
      if (stdfs::is_directory(st)) {
        stack.push_back(it->path());
        continue;
      }
      // A marker found in the source is left out; otherwise it would enter the hash and be listed
      // as a shipped file.
      if (!stdfs::is_regular_file(st) || it->path().filename() == kMarker) continue;
      auto rel = fsutil::normalize_rel_path(it->path().lexically_relative(source).string());
      if (!rel) continue;
      auto bytes = fs::read_file(it->path());
      if (!bytes) return fail("read " + it->path().string() + ": " + bytes.error());
      out.emplace_back(*rel, std::move(*bytes));
    }
  }
  // Directory iteration has no defined order. Sorting by path makes the hash depend on names and
  // bytes alone.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// The NUL after each path and each content keeps the boundaries visible: file "a" holding "bc" and
// file "ab" holding "c" would otherwise both give "abc". Changing this layout makes each installed
// copy look outdated.
std::string content_hash(const std::vector<ShippedFile>& files) {
  std::string stream;
  for (const auto& [rel, bytes] : files) {
    stream += rel;
    stream.push_back('\0');
    stream += bytes;
    stream.push_back('\0');
  }
  return ids::sha256_hex(stream);
}

// The report starts as failed, so an early return only has to add the error text. A folder that
// exists without a matching marker is never written to.
SkillTargetReport install_one(const stdfs::path& root, const std::vector<ShippedFile>& files,
                              const std::string& hash) {
  const auto dest = root / std::string(kSkill);
  SkillTargetReport report{root.string(), dest.string(), ConfigWriteStatus::failed, std::nullopt};
  struct stat st {};
  // lstat looks at the entry itself, so a link in this place, even a dangling one, counts as
  // existing and ends in the conflict below instead of being followed.
  if (::lstat(dest.c_str(), &st) != 0) {
    std::error_code ec;
    quilm::fs::create_dirs(dest, ec);
    if (ec) {
      report.error = "create " + dest.string() + ": " + fs::errno_text(ec.value());
      return report;
    }
    if (auto w = write_managed_marker(dest, files, hash); !w) {
      report.error = w.error();
      return report;
    }
    report.action = ConfigWriteStatus::written;
    return report;
  }
  if (!S_ISDIR(st.st_mode)) {
    report.action = ConfigWriteStatus::conflict;
    return report;
  }
  // A marker that cannot be opened, read or parsed leaves this empty, which leads to the conflict
  // below. The read is limited to 1 MiB (1 << 20 bytes).
  std::optional<ManagedMeta> old;
  if (auto text = fs::open_within(dest, std::string(kMarker), O_RDONLY)) {
    if (auto r = fs::read_regular(text->get(), 1u << 20)) {
      if (auto j = json::parse(r->bytes)) old = managed_meta_from_json(*j);
    }
  }
  if (!old || old->managedBy != "quilm" || old->skill != kSkill) {
    report.action = ConfigWriteStatus::conflict;
    return report;
  }
  // Only the recorded hash is compared, not the files on disk, so local edits to the copy stay
  // until the shipped content changes.
  if (old->sourceHash == hash) {
    report.action = ConfigWriteStatus::current;
    return report;
  }
  if (auto w = write_managed_marker(dest, files, hash); !w) {
    report.error = w.error();
    return report;
  }
  // Removes what the previous version shipped and this one does not: with a.md and b.md in the old
  // list and only a.md now, b.md goes. The list comes from old because the marker on disk has just
  // been replaced. Files that the marker never listed are kept, and so are emptied folders.
  for (const auto& rel : old->files) {
    if (std::any_of(files.begin(), files.end(), [&](const auto& f) { return f.first == rel; })) continue;
    // Through the guarded join: a ".." entry or a link planted in the copy deletes nothing outside.
    auto path = fsutil::resolve_inside(dest, rel);
    if (path && fsutil::strictly_inside(fsutil::lexical_absolute(dest), *path)) ::unlink(path->c_str());
  }
  report.action = ConfigWriteStatus::written;
  return report;
}

}  // namespace

stdfs::path marker_path(const stdfs::path& folder) { return folder / std::string(kMarker); }

// Only builds the paths, in order of preference, without checking that they exist;
// install_creator_skill does the choosing.
std::vector<stdfs::path> source_candidates(const std::optional<stdfs::path>& resource_dir) {
  std::vector<stdfs::path> out;
  if (resource_dir) {
    out.push_back(*resource_dir / ".." / "share" / "quilm-next" / "skills" / std::string(kSkill));
    out.push_back(*resource_dir / "skills" / std::string(kSkill));
    out.push_back(*resource_dir / "resources" / "skills" / std::string(kSkill));
  }
  if (std::string_view build = QUILM_BUILD_RESOURCE_DIR; !build.empty())
    out.push_back(stdfs::path(build) / "skills" / std::string(kSkill));
  return out;
}

// Writes the files as well as the marker, despite its name. The marker goes last, so its hash is
// recorded only once each file has been written.
Result<void> write_managed_marker(const stdfs::path& dest, const std::vector<ShippedFile>& files,
                                  const std::string& hash) {
  // The first two values are what install_one checks to recognise its own copy.
  ManagedMeta meta{"quilm", std::string(kSkill), hash, {}};
  for (const auto& [rel, bytes] : files) {
    // Written from the copy's own descriptor, never through a link someone placed in it.
    if (auto w = fs::replace_within(dest, rel, bytes); !w)
      return fail("write " + (dest / rel).string() + ": " + w.error().text);
    meta.files.push_back(rel);
  }
  if (auto w = fs::replace_within(dest, std::string(kMarker), to_json(meta).dump(2)); !w)
    return fail("write " + marker_path(dest).string() + ": " + w.error().text);
  return {};
}

// Without a source the report stays empty, with neither source nor targets.
SkillInstallReport install_from(const std::optional<stdfs::path>& source) {
  SkillInstallReport report;
  if (!source) return report;
  report.source = source->string();
  std::vector<stdfs::path> roots;
  for (const auto& t : core::target_table()) {
    auto homes = core::target_homes(t);
    auto skills = core::skills_roots(t);
    // Homes and skills roots are paired by index, and the shorter list sets the end. A root shared
    // by several engines is taken once, so it is not installed to and reported twice.
    for (size_t i = 0; i < homes.size() && i < skills.size(); ++i)
      if (core::is_dir(homes[i]) && std::find(roots.begin(), roots.end(), skills[i]) == roots.end())
        roots.push_back(skills[i]);
  }
  // One read serves all roots; if it fails, each target repeats the same error.
  auto files = read_shipped(*source);
  for (const auto& root : roots) {
    const auto dest = root / std::string(kSkill);
    if (!files) {
      report.targets.push_back({root.string(), dest.string(), ConfigWriteStatus::failed, files.error()});
    } else if (files->empty()) {
      report.targets.push_back({root.string(), dest.string(), ConfigWriteStatus::failed,
                                "bundled skill " + source->string() + " is empty"});
    } else {
      report.targets.push_back(install_one(root, *files, content_hash(*files)));
    }
  }
  return report;
}

SkillInstallReport install_creator_skill(const std::optional<stdfs::path>& resource_dir) {
  return install_from(first_dir_with_skill_md(source_candidates(resource_dir)));
}

}  // namespace creator_skill
}  // namespace quilm::skills_hub
