// How often each skill was used, counted from the Claude CLI's session transcripts.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "skills_hub/hub.h"

namespace quilm::skills_hub::usage {

inline constexpr int64_t kCacheLifetimeMs = 600'000;

struct TranscriptFile {
  std::string path;
  uint64_t size = 0;
  int64_t mtime = 0;
};

// Every ".jsonl" below `folder`, links never followed, sorted by path.
void collect_transcripts(const stdfs::path& folder, std::vector<TranscriptFile>& out);
std::string fingerprint(const std::vector<TranscriptFile>& files);
std::string skill_key(std::string_view directory);
bool id_differs(const std::set<std::string>& used, const Json& skill);
Json scan_usage(bool refresh, const Clock& clock = Clock::system());

}  // namespace quilm::skills_hub::usage
