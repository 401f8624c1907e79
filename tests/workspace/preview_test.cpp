/*
 * Checks how files are served to a preview page, by calling the request handler directly with no
 * web view. register_file puts the folder of a file into a PreviewTable and gives a token; a
 * request then names the token and a path below that folder. An answer with a file holds it open
 * and leaves the reading to whoever sends the body, so the tests can change the file or its
 * descriptor in between. The cases cover the life of tokens, the form of paths, byte ranges,
 * failed reads and content types.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>

#include "core/ids.h"
#include "core/unique_fd.h"
#include "workspace/preview_protocol.h"
#include "workspace_fixture.h"

namespace quilm::preview_protocol {
namespace {

namespace stdfs = std::filesystem;
using quilm::testing::write;
using Fixture = files::testing::WorkspaceTest;

std::string header(const host::SchemeResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "<none>";
}

// What the page receives: a file body is read only now, as the senders read it.
std::string body_of(const host::SchemeResponse& r) {
  std::string out;
  // A failed read fails the test here; the failure cases below use take_body_base64 instead.
  EXPECT_TRUE(host::read_body(r, [&](std::string_view piece) { out += piece; }));
  return out;
}

class Preview : public Fixture {
 protected:
  PreviewTable table;  // a fresh table, as after a start
  host::SchemeResponse get(const std::string& path, std::string range = "", std::string method = "GET") {
    host::SchemeRequest req;
    req.method = method;
    req.uri = "quilm-preview://localhost" + path;
    // An empty range sends no Range header at all, which is not the same as an empty one.
    if (!range.empty()) req.headers.emplace_back("Range", range);
    return handle_request(req, table);
  }
  std::string token_of(const stdfs::path& file) {
    auto r = register_file(file, table);
    EXPECT_TRUE(r) << r.error();
    // After a failed registration the test goes on with an empty token, so the failure is reported
    // without reading a missing value.
    return r ? r->token : "";
  }
};

TEST_F(Preview, TokensPerFolderWithOldestEvicted) {
  // One folder more than the table keeps: the first 64 fill it and the last one forces an entry
  // out.
  std::vector<stdfs::path> files;
  for (int i = 0; i < 65; ++i) {
    files.push_back(ws / ("d" + std::to_string(i)) / "index.html");
    write(files.back(), "<p>");
  }
  write(ws / "d0" / "other.css", "p{}");
  const std::string first = token_of(files[0]);
  EXPECT_EQ(first.size(), 32u);
  auto other = register_file(ws / "d0" / "other.css", table);
  // The token belongs to the folder, so a second file in d0 gets the same one, and only the name
  // differs.
  EXPECT_EQ(Json(*other).dump(), R"({"token":")" + first + R"(","name":"other.css"})");
  for (int i = 1; i < 64; ++i) token_of(files[i]);
  // Registering the first folder again keeps its token and makes it the newest; the 65th folder
  // then evicts the second one.
  EXPECT_EQ(token_of(files[0]), first);
  // The front is the oldest entry. Renewing d0 has moved it to the back, so the front now holds
  // the token of d1.
  const std::string second = table.entries.front().token;
  token_of(files[64]);
  EXPECT_EQ(table.entries.size(), kMaxPreviewEntries);
  EXPECT_EQ(get("/" + first + "/index.html").status, 200);
  EXPECT_EQ(body_of(get("/" + second + "/index.html")), "unknown or expired preview");
  // A fresh table (a fresh process) knows no token.
  PreviewTable fresh;
  host::SchemeRequest req;
  req.uri = "quilm-preview://localhost/" + first + "/index.html";
  EXPECT_EQ(handle_request(req, fresh).status, 404);

  EXPECT_EQ(register_file(ws / "d0", table).error(), "preview: not a file");
  EXPECT_EQ(register_file(ws / "none.html", table).error(),
            "preview: No such file or directory (os error 2)");
  // The file x.html was not created, yet the answer is about the workspaces: preview_open checks
  // the place before it looks for the file.
  EXPECT_EQ(preview_open(*db_, (outside / "x.html").string()).error(),
            "path is outside the registered workspaces: " + (outside / "x.html").string());
}

TEST_F(Preview, RequestGrammarAndConfinement) {
  write(ws / "site" / "index.html", "<html>");
  write(ws / "site" / "sub" / "a b.js", "js");
  write(outside / "secret.txt", "s");
  // The link lies inside the previewed folder but its target does not, which is the one case below
  // that ends in 403.
  stdfs::create_symlink(outside / "secret.txt", ws / "site" / "leak.txt");
  ASSERT_EQ(::mkfifo((ws / "site" / "pipe.html").c_str(), 0600), 0);
  stdfs::create_directories(ws / "site" / "dir");
  const std::string t = token_of(ws / "site" / "index.html");
  std::string upper = t;
  for (auto& c : upper) c = char(std::toupper(c));
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // 400 is for a path of the wrong form, 404 for a token or file that is not there, and 403 for a
  // real file outside the folder. The form is checked after decoding: sub/%2e%2e/index.html would
  // stay inside the folder and is still refused, and %2f does not pass as a separator. %ff is not
  // valid UTF-8. The token in upper case is malformed, while 32 times the letter a has the right
  // form but is unknown.
  const std::vector<Case> cases = {
      {"/" + t + "/index.html?x=1#f", 200, "<html>"},
      {"/" + t + "/sub/a%20b.js", 200, "js"},
      {"/" + t + "/sub/%2e%2e/index.html", 400, "invalid preview path"},
      {"/" + t + "/a.html:stream", 400, "invalid preview path"},
      {"/" + t + "/sub//a%20b.js", 400, "invalid preview path"},
      {"/" + t + "/sub%2fa%20b.js", 400, "invalid preview path"},
      {"/" + t + "/bad%zz", 400, "invalid preview path"},
      {"/" + t + "/bad%4", 400, "invalid preview path"},
      {"/" + t + "/%ff", 400, "invalid preview path"},
      {"/" + t + "/", 400, "invalid preview path"},
      {"/" + t, 400, "invalid preview path"},
      {"/" + upper + "/index.html", 400, "invalid preview path"},
      {"/" + std::string(32, 'a') + "/index.html", 404, "unknown or expired preview"},
      {"/" + t + "/missing.html", 404, "preview file not found"},
      {"/" + t + "/dir", 404, "preview file not found"},
      {"/" + t + "/pipe.html", 404, "preview file not found"},
      {"/" + t + "/leak.txt", 403, "preview path leaves its directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto done = std::async(std::launch::async, [&] { return get(c.path); });
    auto r = done.get();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(body_of(r), c.body);
    // The policy and no-store must be on refusals as well as on pages.
    EXPECT_EQ(header(r, "content-security-policy"), preview_csp());
    EXPECT_EQ(header(r, "cache-control"), "no-store");
  }
  auto page = get("/" + t + "/index.html");
  // The whole list is compared, so a new header or another order also fails here; 6 is the length
  // of "<html>".
  EXPECT_EQ(page.headers,
            (std::vector<std::pair<std::string, std::string>>{{"content-security-policy", preview_csp()},
                                                              {"x-content-type-options", "nosniff"},
                                                              {"referrer-policy", "no-referrer"},
                                                              {"cache-control", "no-store"},
                                                              {"content-type", "text/html"},
                                                              {"accept-ranges", "bytes"},
                                                              {"content-length", "6"}}));
  EXPECT_EQ(header(get("/" + t + "/nope"), "content-type"), "text/plain; charset=utf-8");
  // A changed length of the policy fails here, so the number must be updated along with the
  // policy.
  EXPECT_EQ(preview_csp().size(), 595u);
  // The web view's form of the scheme's address.
  host::SchemeRequest req;
  req.uri = "http://quilm-preview.localhost/" + t + "/index.html";
  EXPECT_EQ(body_of(handle_request(req, table)), "<html>");
}

TEST_F(Preview, ByteRangesNeverAnswer416) {
  std::string data;
  // The letters repeat only after 26 bytes, so a slice that starts a few bytes off does not
  // compare equal.
  for (int i = 0; i < 1000; ++i) data += char('a' + i % 26);
  write(ws / "v" / "clip.mp4", data);
  write(ws / "v" / "empty.txt", "");
  const std::string t = token_of(ws / "v" / "clip.mp4");
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    uint64_t start = 0, length = 1000;
  };
  // An end past the file is clamped: 990-2000 gives 990 to 999, ten bytes. A suffix longer than
  // the file gives all of it, still as 206. A range that is reversed, starts at the end, lists
  // several parts, uses another unit or cannot be parsed is ignored, and the whole file goes out
  // with 200.
  const std::vector<Case> cases = {
      {"bytes=0-", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=-100", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=990-2000", 206, "bytes 990-999/1000", 990, 10},
      {"bytes= 5 - 9 ", 206, "bytes 5-9/1000", 5, 5},
      {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=1000-", 200, "<none>"},
      {"bytes=9-5", 200, "<none>"},
      {"bytes=0-1,5-6", 200, "<none>"},
      {"items=0-5", 200, "<none>"},
      {"bytes=-0", 200, "<none>"},
      {"bytes=x-5", 200, "<none>"},
      {"bytes=5", 200, "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = get("/" + t + "/clip.mp4", c.range);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(header(r, "content-range"), c.content_range);
    EXPECT_EQ(body_of(r), data.substr(c.start, c.length));
    EXPECT_EQ(header(r, "content-length"), std::to_string(c.length));
    EXPECT_EQ(header(r, "content-type"), "video/mp4");
  }
  // HEAD pays no heed to the range: it states the full length of 1000 and carries neither a body
  // nor a file.
  auto head = get("/" + t + "/clip.mp4", "bytes=0-9", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_FALSE(head.file);
  EXPECT_EQ(header(head, "content-length"), "1000");
  // An empty file has no byte 0, so even "bytes=0-" cannot be met and is ignored.
  auto empty = get("/" + t + "/empty.txt", "bytes=0-");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(header(empty, "content-type"), "text/plain");
}

// Bodies are read from the file while the answer is sent, in pieces that each encode on their own:
// the Base64 of an answer equals that of the file across piece boundaries, and a read that fails
// then turns the answer into the preview's own 500.
TEST_F(Preview, BodiesAreReadWhenSentAndAFailedReadIsA500) {
  // 786432 bytes, a multiple of three, so the Base64 of a full piece has no padding and the next
  // one can simply be appended. The sizes below lie on and around that boundary, and the last
  // needs three pieces.
  const size_t piece = 3 << 18;
  for (size_t size : {size_t(1), size_t(2), piece - 1, piece, piece + 1, 2 * piece + 2}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    // The pattern repeats every 251 bytes, which does not divide the piece size, so pieces that
    // are swapped or sent twice would show.
    for (size_t i = 0; i < size; ++i) data[i] = char(i * 131 % 251);
    write(ws / "big" / "b.bin", data);
    const std::string t = token_of(ws / "big" / "b.bin");
    auto whole = get("/" + t + "/b.bin");
    // The answer holds the open file and no bytes yet; reading starts with take_body_base64.
    ASSERT_TRUE(whole.file);
    EXPECT_TRUE(whole.body.empty());
    EXPECT_EQ(host::take_body_base64(whole), ids::base64_encode(data));
    auto tail = get("/" + t + "/b.bin", "bytes=1-");
    // In a file of one byte, "bytes=1-" starts past the end, so the range is ignored and the whole
    // file is sent.
    EXPECT_EQ(tail.status, size > 1 ? 206 : 200);
    EXPECT_EQ(host::take_body_base64(tail), ids::base64_encode(size > 1 ? data.substr(1) : data));
  }
  // A file cut short after the answer was made gives what is left.
  write(ws / "big" / "c.txt", "0123456789");
  const std::string t = token_of(ws / "big" / "c.txt");
  auto cut = get("/" + t + "/c.txt");
  ASSERT_EQ(::truncate((ws / "big" / "c.txt").c_str(), 4), 0);
  EXPECT_EQ(body_of(cut), "0123");
  // A descriptor that cannot be read (a folder's, standing in for an I/O error).
  for (const char* range : {"", "bytes=2-5"}) {
    auto r = get("/" + t + "/c.txt", range);
    ASSERT_TRUE(r.file);
    // Opening a folder for reading succeeds but reading from it fails, so the error comes only
    // after the answer was made. The file now has 4 bytes, so "bytes=2-5" was still a valid range,
    // clamped to 2-3.
    r.file->fd = UniqueFd(::open(ws.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(host::take_body_base64(r),
              ids::base64_encode(*range ? "preview range read failed" : "preview read failed"));
    // take_body_base64 changes the answer it is given, so status and headers may be sent only
    // after the body has been taken.
    EXPECT_EQ(r.status, 500);
    EXPECT_FALSE(r.file);
    EXPECT_EQ(header(r, "content-security-policy"), preview_csp());
    EXPECT_EQ(header(r, "content-type"), "text/plain; charset=utf-8");
  }
}

// The answer's type is the shared table's, by the real file's name (a link named .html to a .txt
// file is served as text).
TEST_F(Preview, ContentTypeByTheRealFilesExtension) {
  // The last extension counts, in any case, so a.tar.gz is judged by .gz alone. A name with no
  // extension, a leading dot only or a dot at the end falls back to application/octet-stream.
  const std::pair<const char*, const char*> cases[] = {
      {"a.HTML", "text/html"},
      {"a.mjs", "text/javascript"},
      {"x.map", "application/json"},
      {"f.woff2", "font/woff2"},
      {"s.wasm", "application/wasm"},
      {".html", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"a.tar.gz", "application/octet-stream"},
      {"n.md", "text/plain"},
      {"trail.", "application/octet-stream"},
  };
  for (auto [name, type] : cases) {
    write(ws / "types" / name, "x");
    const std::string t = token_of(ws / "types" / name);
    EXPECT_EQ(header(get("/" + t + "/" + name), "content-type"), type) << name;
  }
  write(ws / "types" / "plain.txt", "x");
  // The target is relative to the folder of the link, so it stays inside the previewed folder and
  // is served, unlike leak.txt above.
  stdfs::create_symlink("plain.txt", ws / "types" / "alias.html");
  const std::string t = token_of(ws / "types" / "plain.txt");
  EXPECT_EQ(header(get("/" + t + "/alias.html"), "content-type"), "text/plain");
}

}  // namespace
}  // namespace quilm::preview_protocol
