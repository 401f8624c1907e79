// Staging a regular file whose content goes into the object database unchanged, without the
// library's per-file attribute and filter walk. Used inside the git area only.
#pragma once

#include <git2.h>
#include <git2/sys/odb_backend.h>
#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

namespace quilm::git {

// One per stage call, over one repository and its open index. `stage` answers true when it staged
// the path itself, with the entry and the object the library's add-by-path would have made; false
// leaves the path to the library (an attribute file or a converting setting that could apply, a
// name the library treats specially, anything but a plain regular file, or any failure on the
// way, which the library then meets and reports in its own words).
class PlainStager {
 public:
  PlainStager(git_repository* repo, git_index* index, std::string workdir);
  ~PlainStager();
  PlainStager(const PlainStager&) = delete;
  PlainStager& operator=(const PlainStager&) = delete;

  bool stage(const std::string& rel, const struct ::stat& st);

 private:
  bool repository_allows();
  bool folders_allow(const std::string& rel);
  bool folder_allows(const std::string& folder);
  bool write_blob(git_oid* id, std::size_t len);

  git_repository* repo_;
  git_index* index_;
  std::string workdir_;
  std::optional<bool> repository_ok_;
  std::unordered_map<std::string, bool> folder_ok_;
  git_odb* odb_ = nullptr;
  git_odb_backend* loose_ = nullptr;
  std::unordered_map<std::string, std::size_t>* stored_ = nullptr;  // owned by the object database
  bool nsec_ = false;
  std::string content_;
};

}  // namespace quilm::git
