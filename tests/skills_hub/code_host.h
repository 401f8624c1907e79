// A loopback code host serving one real git repository: the tree answers come from
// `git ls-tree -r -l`, so every "sha" is git's own blob name, and raw files from `git show`.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "core/env.h"
#include "hub_http.h"
#include "skills_hub/hub.h"
#include "support/files.h"

namespace quilm::skills_hub::testing {

inline std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

class CodeHost {
 public:
  explicit CodeHost(std::filesystem::path repo)
      : repo_(std::move(repo)), server_([this](const auto& r) { return serve(r); }) {
    std::filesystem::create_directories(repo_);
    git("init -q -b main");
    env::set("QUILM_SKILLS_HUB_API_BASE", server_.base() + "/api");
    env::set("QUILM_SKILLS_HUB_RAW_BASE", server_.base() + "/raw");
    env::set("QUILM_SKILLS_HUB_WEB_BASE", server_.base() + "/web");
  }

  std::string git(const std::string& args) {
    return run("git -C '" + repo_.string() + "' -c user.name=t -c user.email=t@t -c commit.gpgsign=false " +
               args + " 2>/dev/null");
  }
  void commit(const std::map<std::string, std::string>& files, const std::string& branch = "main") {
    git("checkout -q " + branch + " 2>/dev/null || git -C '" + repo_.string() + "' checkout -q -b " + branch);
    for (auto& [p, t] : files) quilm::testing::write(repo_ / p, t);
    git("add -A");
    git("commit -q -m c");
  }
  void branch(const std::string& name, const std::string& from = "main") {
    git("branch -f '" + name + "' " + from);
  }

  // Per-request answers that replace the repository's: status by a substring of the target.
  void fail_when(std::string substring, int status) {
    std::lock_guard lk(mu_);
    failures_[std::move(substring)] = status;
  }
  // Run once, just before the first raw file is served.
  void before_first_file(std::function<void()> f) {
    std::lock_guard lk(mu_);
    before_file_ = std::move(f);
  }
  size_t requests() { return server_.count(); }
  std::vector<std::string> targets() { return server_.targets(); }

 private:
  static std::string decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size()) {
        out += char(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  }

  Answer serve(const HubHttp::Request& r) {
    std::function<void()> hook;
    {
      std::lock_guard lk(mu_);
      for (auto& [sub, status] : failures_)
        if (r.target.find(sub) != std::string::npos) return {status, "refused"};
    }
    const std::string t = r.target;
    // /api/repos/{owner}/{repo}/git/trees/{branch}?recursive=1
    if (t.starts_with("/api/repos/")) {
      auto at = t.find("/git/trees/");
      auto q = t.find('?', at);
      const std::string branch = decode(t.substr(at + 11, q - at - 11));
      if (git("rev-parse -q --verify 'refs/heads/" + branch + "'").empty())
        return {404, "{\"message\":\"Not Found\"}"};
      Json tree = Json::array();
      // -z: paths as they are, not C-quoted.
      std::string listing = git("ls-tree -r -l -z --full-tree 'refs/heads/" + branch + "'");
      size_t start = 0;
      while (start < listing.size()) {
        size_t nl = listing.find('\0', start);
        std::string line = listing.substr(start, nl - start);
        start = nl == std::string::npos ? listing.size() : nl + 1;
        auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        char mode[16], type[16], sha[64];
        unsigned long long size = 0;
        std::sscanf(line.c_str(), "%15s %15s %63s %llu", mode, type, sha, &size);
        tree.push_back(Json{
            {"path", line.substr(tab + 1)}, {"mode", mode}, {"type", type}, {"sha", sha}, {"size", size}});
      }
      return {200, Json{{"sha", "x"}, {"tree", tree}, {"truncated", false}}.dump()};
    }
    // /raw/{owner}/{repo}/{branch...}/{path}
    if (t.starts_with("/raw/")) {
      {
        std::lock_guard lk(mu_);
        hook = std::move(before_file_);
        before_file_ = nullptr;
      }
      if (hook) hook();
      size_t p = 5;
      for (int i = 0; i < 2; ++i) p = t.find('/', p) + 1;
      const std::string rest = t.substr(p);
      std::string heads = git("for-each-ref --format='%(refname:short)' refs/heads/");
      std::string best;
      for (size_t s = 0; s < heads.size();) {
        size_t nl = heads.find('\n', s);
        std::string b = heads.substr(s, nl - s);
        s = nl == std::string::npos ? heads.size() : nl + 1;
        if (rest.starts_with(b + "/") && b.size() > best.size()) best = b;
      }
      if (best.empty()) return {404, "no branch"};
      const std::string path = decode(rest.substr(best.size() + 1));
      std::string bytes = git("show 'refs/heads/" + best + ":" + path + "'");
      return {200, bytes};
    }
    return {404, "not found"};
  }

  std::filesystem::path repo_;
  std::mutex mu_;
  std::map<std::string, int> failures_;
  std::function<void()> before_file_;
  HubHttp server_;
};

}  // namespace quilm::skills_hub::testing
