/*
 * Downloads one document, stores it as a file and reports on that file. install takes the
 * configured address and hands it to install_from, which gathers the body in memory, checks it and
 * only then writes. Its answer is status, read back from the disk, so both callers see the same
 * fields.
 */
#include "skills_hub/store_document.h"

#include <sys/stat.h>

#include <ctime>

#include "core/fs.h"
#include "core/http.h"
#include "core/text.h"
#include "settings/paths.h"
#include "skills_hub/client.h"

namespace quilm::skills_hub::skillhub_store {

stdfs::path store_dir() { return paths::app_home() / "skills-hub" / "skillhub-store"; }
stdfs::path skill_md_path() { return store_dir() / "SKILL.md"; }

Json status() {
  const auto path = skill_md_path();
  struct stat st {};
  // stat follows links, so a link to a regular file counts, while a folder of that name reads as
  // not installed.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Json{{"installed", false}};
  Json out{{"installed", true}, {"path", path.string()}, {"size", uint64_t(st.st_size)}};
  // A time before 1970, or one that localtime_r cannot convert, leaves updatedAt out; the other
  // fields stay.
  if (st.st_mtim.tv_sec >= 0) {
    std::tm local{};
    const time_t t = st.st_mtim.tv_sec;
    if (::localtime_r(&t, &local)) {
      char buf[32];
      if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local)) out["updatedAt"] = buf;
    }
  }
  return out;
}

Result<Json> install_from(const std::string& url) {
  std::string host = url;
  if (auto s = host.find("://"); s != std::string::npos) host = host.substr(s + 3);
  host = host.substr(0, host.find_first_of("/:"));
  quilm::http::ClientOptions o;
  o.timeout = std::chrono::seconds(30);
  o.user_agent = std::string(http::kUserAgent);
  quilm::http::Client client(std::move(o));
  quilm::http::Request req;
  req.url = url;
  std::string body;
  bool too_big = false;
  auto r = client.send(req, [&](std::string_view chunk) {
    // Tested before the append, so body holds at most 1,048,576 bytes.
    if (body.size() + chunk.size() > kMaxDocumentBytes) {
      too_big = true;
      return false;
    }
    body.append(chunk);
    return true;
  });
  if (!r) return fail("连接 " + host + " 失败: " + r.error());
  if (r->status < 200 || r->status > 299) return fail(host + " 返回 HTTP " + std::to_string(r->status));
  if (too_big) return fail("读取安装文档失败: larger than " + std::to_string(kMaxDocumentBytes) + " bytes");
  // The last test before the disk is touched; a document of blanks would otherwise replace a good
  // one.
  if (text::trim(body).empty()) return fail("安装文档内容为空");
  std::error_code ec;
  quilm::fs::create_dirs(store_dir(), ec);
  if (ec) return fail("创建目录失败: " + fs::errno_text(ec.value()));
  // A temporary name of its own per install, so two installs at once leave one whole file.
  if (auto w = fs::write_file_atomic(skill_md_path(), body); !w) return fail("落盘失败: " + w.error());
  return status();
}

Result<Json> install() {
  const std::string url = endpoints().store_document_url;
  if (url.empty())
    return fail("the skill store's install document address is not configured (QUILM_SKILLHUB_DOCUMENT_URL)");
  return install_from(url);
}

}  // namespace quilm::skills_hub::skillhub_store
