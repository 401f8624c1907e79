// The skill store's install document, kept as one SKILL.md under the application home.
#pragma once

#include <filesystem>

#include "core/result.h"
#include "skills_hub/hub.h"

namespace quilm::skills_hub::skillhub_store {

inline constexpr size_t kMaxDocumentBytes = size_t(1) << 20;

// <app home>/skills-hub/skillhub-store, whatever QUILM_SKILLS_HUB_HOME says.
stdfs::path store_dir();
stdfs::path skill_md_path();
// {"installed", "path"?, "size"?, "updatedAt"? (local "%Y-%m-%d %H:%M")}; never fails.
Json status();
// Downloads the document and replaces the copy through a unique temporary file; a blank, failed or
// oversized download keeps the old copy.
Result<Json> install();
Result<Json> install_from(const std::string& url);

}  // namespace quilm::skills_hub::skillhub_store
