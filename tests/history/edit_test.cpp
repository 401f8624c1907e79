// Editing an engine's own transcript: the argument and identity checks with their exact texts, the
// read/save round trip with its backup and index marks, conflicts at each step of a save, links
// and read-only files, DSH logs, and a file another process keeps open.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include "../support/files.h"
#include "../support/full_pool.h"
#include "core/ids.h"
#include "engine/registry.h"
#include "history/edit/native.h"
#include "history/edit/replace.h"
#include "history_fixture.h"

namespace quilm::history::edit {
namespace {

namespace stdfs = std::filesystem;

// Flattens a result into one string, so a single comparison covers both outcomes: success reads
// "ok" and a failure reads as its exact error text. The case tables below rely on this by writing
// "ok" in their expected column.
std::string err_of(const Result<void>& r) { return r ? "ok" : r.error(); }
template <class T>
std::string err_of(const Result<T>& r) {
  // The value of a successful result is dropped here; tests that care about it look at the result
  // itself. Result<void> would fit this template too, but overload resolution prefers the plain
  // function above.
  return r ? "ok" : r.error();
}

TEST(HistoryEditChecks, SessionIds) {
  struct Case {
    const char* id;
    bool ok;
  };
  // Inner spaces, non-ASCII letters and shell punctuation are accepted. The refused ids are the
  // empty one, those with blank characters at either end (U+3000 included), those holding a slash,
  // backslash or colon, the two dot names, and those with control characters, which covers tab,
  // DEL and the C1 range such as U+0085 and U+009F.
  const Case cases[] = {
      {"abc-123", true},
      {"with inner space", true},
      {"\u4f1a\u8bdd*?<>|", true},
      {"", false},
      {" lead", false},
      {"trail ", false},
      {"a/b", false},
      {"a:b", false},
      {"a\\b", false},
      {".", false},
      {"..", false},
      {"tab\there", false},
      {"\u0085x", false},
      {"x\u3000", false},
      {"c1\u009f", false},
      {"del\x7f", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(err_of(validate_session_id(c.id)), c.ok ? "ok" : "invalid native session id") << c.id;
  // The engine check names the engine it refuses, so the text differs per engine, unlike the id
  // check above, which gives one text for each bad id.
  EXPECT_EQ(err_of(require_supported_engine("codebuddy")), "unsupported native session engine: codebuddy");
  EXPECT_EQ(err_of(require_supported_engine("agy")), "unsupported native session engine: agy");
  // Two empty versions are equal and still conflict: an empty version never counts as a match, so
  // a caller that lost its version can't save by accident.
  EXPECT_EQ(err_of(check_expected_version("", "")), "SESSION_EDIT_CONFLICT");
  EXPECT_EQ(err_of(check_expected_version("a", "b")), "SESSION_EDIT_CONFLICT");
  // The limit is inclusive. A document of exactly the limit passes and one byte more is refused.
  EXPECT_EQ(err_of(check_document_limit(COMPLETE_DOCUMENT_LIMIT)), "ok");
  EXPECT_EQ(err_of(check_document_limit(COMPLETE_DOCUMENT_LIMIT + 1)),
            "native session document exceeds the complete-document limit (64 MiB); no editable prefix was "
            "returned");
}

TEST(HistoryEditChecks, PathShapesAndNames) {
  struct Case {
    const char* engine;
    const char* id;
    const char* path;
    const char* want;
  };
  // Each engine ties path and id together in its own way. Claude wants the id as the file name,
  // grok wants it as the parent folder, and codex accepts a rollout file whose name does not hold
  // the id. The dsh version part takes "v2" but not "v02", and kimi has an error text of its own
  // for a wrong agent folder.
  const Case cases[] = {
      {"claude", "s1", "/h/p/s1.jsonl", "ok"},
      {"claude", "s1", "/h/p/s2.jsonl", "native source path does not match claude/s1"},
      {"qoder-cn", "s1", "/h/p/s1.json", "native source path does not match qoder-cn/s1"},
      {"codex", "x", "/c/sessions/rollout-1.jsonl", "ok"},
      {"codex", "x", "/c/sessions/rollout-1.json", "native source path does not match codex/x"},
      {"dsh", "d", "/d/session.v2.jsonl.zstd", "ok"},
      {"dsh", "d", "/d/session.v02.jsonl.zstd", "native source path does not match dsh/d"},
      {"kimi", "k", "/k/agents/main/wire.jsonl", "ok"},
      {"kimi", "k", "/k/agents/other/wire.jsonl", "Kimi native transcript must be agents/main/wire.jsonl"},
      {"grok", "g", "/g/g/chat_history.jsonl", "ok"},
      {"grok", "g", "/g/h/chat_history.jsonl", "native source path does not match grok/g"},
      {"minimax", "m", "/m/x/messages.jsonl", "ok"},
      {"opencode", "ses", "/o/opencode.db\x1fses", "ok"},
      {"opencode", "ses", "/o/session/p/ses.json", "ok"},
      {"opencode", "ses", "/o/session/p/other.json", "native source path does not match opencode/ses"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(err_of(check_native_path_shape(c.engine, c.id, c.path)), c.want) << c.path;
  // The address joins the database path and the session id with the byte 0x1f. The literal is
  // split because a hex escape takes as many hex digits as follow: "\x1fb" would be read as one
  // escape, while the "ses" rows above are fine since 's' is no hex digit.
  EXPECT_EQ(err_of(native_location("opencode", "a",
                                   "/o/opencode.db\x1f"
                                   "b")),
            "OpenCode source address belongs to a different session");
  // The name offered to the reader describes the decoded document and not the storage: the dsh
  // name loses its .zstd ending, and the database session is named after its id, not after
  // opencode.db.
  EXPECT_EQ(*native_document_name("dsh", "/d/session.jsonl.zstd", "d"), "session.jsonl");
  EXPECT_EQ(*native_document_name("opencode", "/o/opencode.db", "ses"), "ses.json");
  // The root path has no last component to take a name from, which is an error and not an empty
  // name.
  EXPECT_EQ(err_of(native_document_name("claude", "/", "s")), "native source has no valid filename");
}

TEST(HistoryEditChecks, Identities) {
  struct Case {
    const char* engine;
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"codex", "{\"type\":\"session_meta\",\"payload\":{\"id\":\"S\",\"cwd\":\"/w\"}}\n{\"type\":\"x\"}\n",
       "ok"},
      {"codex", "{\"type\":\"session_meta\"}\n",
       "native session metadata id does not match the selected session"},
      {"codex", "{\"type\":\"session_meta\",\"payload\":{\"id\":\"T\",\"cwd\":\"/w\"}}",
       "native session metadata id does not match the selected session"},
      {"codex", "{\"type\":\"session_meta\",\"payload\":{\"id\":\"S\",\"cwd\":\"   \"}}",
       "native session metadata is missing its workspace identity"},
      {"codex",
       "{\"type\":\"session_meta\",\"payload\":{\"id\":\"S\",\"cwd\":\"/a\"}}\n"
       "{\"type\":\"session_meta\",\"payload\":{\"id\":\"S\",\"cwd\":\"/b\"}}",
       "native source contains conflicting session metadata"},
      {"codex", "{\"type\":\"response_item\"}\n",
       "native transcript is empty or missing its required session metadata"},
      {"kimi", "\n  \n", "native transcript is empty or missing its required session metadata"},
      {"kimi", "{}\n\n\n[1]\n", "native JSONL line 4 must be an object"},
      {"minimax", "{}\r\n{bad\r\n", "invalid native JSONL on line 2: "},
      {"pi", "{\"type\":\"session\",\"id\":\"S\",\"cwd\":\"/w\"}", "ok"},
      {"claude", "{\"sessionId\":\"S\"}\n\n{\"sessionId\":5}",
       "native sessionId on line 3 belongs to a different session"},
      {"claude", "{\"session_id\":\"S\",\"sessionID\":\"T\"}",
       "native sessionID on line 1 belongs to a different session"},
      {"claude", "{\"type\":\"user\"}", "ok"},
      // A repeated key counts with its last value.
      {"claude", "{\"sessionId\":\"T\",\"sessionId\":\"S\"}", "ok"},
      {"claude", "{\"sessionId\":\"S\",\"sessionId\":\"T\"}",
       "native sessionId on line 1 belongs to a different session"},
      {"codex", "{\"type\":\"session_meta\",\"payload\":{\"id\":\"T\",\"cwd\":\"/w\",\"id\":\"S\"}}", "ok"},
      {"pi", "{\"type\":\"x\",\"id\":\"S\",\"cwd\":\"/w\",\"type\":\"session\"}", "ok"},
      // Lines the fast reader leaves to the general one: an integer beyond 64 bits, deep nesting.
      {"claude", "{\"sessionId\":\"S\",\"n\":123456789012345678901234567890}", "ok"},
      {"claude", "{\"sessionId\":7,\"n\":123456789012345678901234567890}",
       "native sessionId on line 1 belongs to a different session"},
  };
  for (const Case& c : cases) {
    // The check runs on text alone, with no file or database involved, which is why these rows
    // need no fixture.
    std::string got = err_of(check_session_identity(c.engine, "S", c.text));
    EXPECT_TRUE(got.starts_with(c.want)) << c.text << " -> " << got;
  }
  const std::string meta = "{\"type\":\"session_meta\",\"payload\":{\"id\":\"S\",\"cwd\":\"/w\"}}\n";
  // Lines outside the metadata may change freely, as "a" going from 1 to 2 shows.
  EXPECT_EQ(err_of(check_identity_unchanged("codex", "S", meta + "{\"a\":1}", meta + "{\"a\":2}")), "ok");
  EXPECT_EQ(
      err_of(check_identity_unchanged(
          "codex", "S", meta, "{\"type\":\"session_meta\",\"payload\":{\"id\":\"S\",\"cwd\":\"/other\"}}")),
      "native session identity/workspace metadata cannot be changed or removed");
  // The new text would pass by itself, since a Claude line without a session key is valid. It is
  // refused because the old text named the session and the new one no longer does.
  EXPECT_EQ(err_of(check_identity_unchanged("claude", "S", "{\"sessionId\":\"S\"}", "{\"type\":\"user\"}")),
            "native session identity/workspace metadata cannot be changed or removed");
}

// Nesting the general reader accepts (120 levels) and refuses (130).
TEST(HistoryEditChecks, DeepLinesAreReadByTheGeneralReader) {
  // The enclosing object is the first level, so nested(120) holds 119 opening brackets inside it.
  auto nested = [](int levels) {
    return std::string("{\"sessionId\":\"S\",\"a\":") + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
  };
  EXPECT_EQ(err_of(check_session_identity("claude", "S", nested(120))), "ok");
  EXPECT_TRUE(err_of(check_session_identity("claude", "S", "\n" + nested(130)))
                  .starts_with("invalid native JSONL on line 2: "));
}

// The save reads only the lines an edit changed and takes the rest from the current text: its
// answer equals checking both texts whole, for every kind of edit at every place.
TEST(HistoryEditChecks, IdentityOfAnEditEqualsTheWholeCheck) {
  struct Base {
    const char* engine;
    std::vector<std::string> lines;
  };
  const std::string meta = "{\"type\":\"session_meta\",\"payload\":{\"id\":\"S\",\"cwd\":\"/w\"}}";
  const std::string other_meta = "{\"type\":\"session_meta\",\"payload\":{\"id\":\"S\",\"cwd\":\"/x\"}}";
  const std::string pi_head = "{\"type\":\"session\",\"id\":\"S\",\"cwd\":\"/w\"}";
  // The bases cover metadata that appears twice, metadata that is not on the first line, blank
  // lines, a line ending in a carriage return, and a text with no identity at all. Each must be
  // valid as it stands, because only the edits are meant to bring in errors.
  const Base bases[] = {
      {"codex", {meta, "{\"type\":\"a\"}", "", "{\"type\":\"b\"}", meta, "{\"type\":\"c\"}\r", ""}},
      {"codex", {"{\"type\":\"a\"}", meta, "{\"type\":\"b\"}"}},
      {"pi", {pi_head, "{\"type\":\"message\"}", "{\"type\":\"message\"}"}},
      {"claude", {"{\"type\":\"user\"}", "{\"sessionId\":\"S\"}", "{\"a\":1}", "{\"session_id\":\"S\"}", ""}},
      {"claude", {"{\"type\":\"user\"}", "{\"a\":2}"}},
      {"kimi", {"{}", "", "{\"b\":[1,2]}", "{}"}},
  };
  // Between them these lines can leave the identity alone, repeat it, contradict it or break the
  // JSON. Every one is tried on each engine, so a line that is metadata for codex is also tried
  // where it is plain content.
  const std::vector<std::string> replacements = {"",
                                                 "   ",
                                                 "{\"a\":3}",
                                                 "[1]",
                                                 "{bad",
                                                 meta,
                                                 other_meta,
                                                 pi_head,
                                                 "{\"sessionId\":\"S\"}",
                                                 "{\"sessionId\":\"T\"}",
                                                 "{\"type\":\"session_meta\"}"};
  // Without the final newline the last line is left unterminated. For a base whose last entry is
  // empty, that drops only the extra blank line, since the entry before it still gets its newline.
  auto join = [](const std::vector<std::string>& lines, bool final_newline) {
    std::string t;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      t += lines[i];
      if (i + 1 < lines.size() || final_newline) t += '\n';
    }
    return t;
  };
  // The reference answer: both texts are checked in full and their identities compared. Errors of
  // the old text come first, then those of the new one, and only then the change of identity, so
  // the quick check has to keep the same precedence.
  auto whole = [](const Base& b, const std::string& old_text, const std::string& new_text) {
    auto a = check_session_identity(b.engine, "S", old_text);
    if (!a) return a.error();
    auto n = check_session_identity(b.engine, "S", new_text);
    if (!n) return n.error();
    return *a == *n ? std::string("ok")
                    : std::string("native session identity/workspace metadata cannot be changed or removed");
  };
  int compared = 0;
  for (const Base& b : bases) {
    for (bool final_newline : {true, false}) {
      const std::string old_text = join(b.lines, final_newline);
      // If the old text failed by itself, every edit would give that same error and the comparison
      // below would show nothing about the edits.
      ASSERT_TRUE(check_session_identity(b.engine, "S", old_text)) << old_text;
      // Edits of the text as a whole: unchanged, one more newline, an appended object and the
      // first half only. With no final newline the appended object lands on the last line, which
      // then holds two objects.
      std::vector<std::string> edits = {old_text, old_text + "\n", old_text + "{\"z\":1}",
                                        old_text.substr(0, old_text.size() / 2)};
      // The index runs one past the last line, so that a line can also be inserted at the end.
      // Replacing and removing need an existing line, hence the inner bound.
      for (std::size_t i = 0; i <= b.lines.size(); ++i)
        for (const std::string& r : replacements) {
          std::vector<std::string> replaced = b.lines, inserted = b.lines;
          if (i < b.lines.size()) {
            replaced[i] = r;
            edits.push_back(join(replaced, final_newline));
            std::vector<std::string> removed = b.lines;
            removed.erase(removed.begin() + static_cast<std::ptrdiff_t>(i));
            edits.push_back(join(removed, final_newline));
          }
          inserted.insert(inserted.begin() + static_cast<std::ptrdiff_t>(i), r);
          edits.push_back(join(inserted, final_newline));
        }
      // One character changed or removed at every place.
      for (std::size_t at = 0; at < old_text.size(); ++at) {
        std::string t = old_text;
        // A newline becomes a space, which joins two lines, and any other character becomes a
        // newline, which splits its line. Both shift the numbering of the lines after them, which
        // the error texts must follow.
        t[at] = t[at] == '\n' ? ' ' : '\n';
        edits.push_back(t);
        edits.push_back(std::string(old_text).erase(at, 1));
      }
      for (const std::string& e : edits) {
        // The whole texts are compared, line numbers and parser details included, so agreeing on
        // success or failure is not enough.
        EXPECT_EQ(err_of(check_identity_unchanged(b.engine, "S", old_text, e)), whole(b, old_text, e))
            << b.engine << "\n--- old\n"
            << old_text << "\n--- new\n"
            << e;
        ++compared;
      }
    }
  }
  // Guards against a test that passes because the loops built few or no edits.
  EXPECT_GT(compared, 1000);
}

// Gives each test one Claude transcript on disk and the session row that points at it. Session s1
// is found through that row, so a test that adds another transcript must insert a row for it as
// well.
class HistoryEdit : public testing::HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    // The registry hands out the claim that keeps two saves of one session apart, so it has to be
    // in place before a test saves.
    services.runs = engine::RunRegistry::create();
    folder = home_path() / ".claude" / "projects" / "p";
    file = folder / "s1.jsonl";
    write(file, original);
    insert_session("claude", "s1", "/w", file.string());
  }

  // Names the temporary files a save left in the transcript's folder. The lasting backup ends in
  // ".quilm-backup" and so matches neither ending. Subfolders are not searched.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(folder)) {
      std::string n = e.path().filename().string();
      if (n.ends_with(".tmp") || n.ends_with(".bak")) out.push_back(n);
    }
    return out;
  }

  // Saves session s1 through the entry point that takes a stage hook. The hook is called with the
  // name of each stage reached, which lets a test change the file at an exact point inside the
  // save.
  Result<SessionFileDocument> save(const std::string& content, const std::string& version,
                                   StageHook hook = {}) {
    return write_native_session(services, "claude", "s1", content, version, hook);
  }

  // Modification time as the index row holds it. The tests expect -1 here after a save that
  // replaced the file and after one that failed on a change made while it ran.
  std::int64_t row_mtime() { return scalar("SELECT file_mtime_ms FROM sessions WHERE session_id='s1'"); }

  // Both texts carry the same session id and differ only in the message, so replacing one with the
  // other never trips the identity check.
  const std::string original = "{\"type\":\"user\",\"sessionId\":\"s1\",\"message\":{\"content\":\"hi\"}}\n";
  const std::string edited =
      "{\"type\":\"user\",\"sessionId\":\"s1\",\"message\":{\"content\":\"edited\"}}\n";
  stdfs::path folder, file;
};

TEST_F(HistoryEdit, ReadSaveRoundTrip) {
  ::chmod(file.c_str(), 0640);
  // The mode was set to 0640 before this read, so that the checks further down can tell a
  // carried-over mode from a default one.
  auto doc = read_session_file(services, "claude", "s1");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->text, original);
  EXPECT_EQ(doc->name, "s1.jsonl");
  EXPECT_EQ(doc->path, file.string());
  // The version is the digest of the bytes on disk. Tests can therefore work it out with
  // sha256_hex without reading through the service.
  EXPECT_EQ(doc->version, ids::sha256_hex(original));
  // The first nine characters of the JSON are the opening brace and the "path" key up to its
  // value, which pins the path as the first field written.
  EXPECT_EQ(json::dump(Json(*doc)).substr(0, 9), "{\"path\":\"");

  // Puts an entry for this transcript into the page cache, so that the empty cache after the save
  // proves it was dropped and not just never filled.
  auto cache_key = reader::PageCacheKey{file.string(), 1, 1, ""};
  auto gen = services.page_cache->generation();
  ASSERT_TRUE(services.page_cache->store(cache_key, std::make_shared<reader::PageSource>(), gen).cached);

  auto saved = write_session_file(services, "claude", "s1", edited, doc->version);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->version, ids::sha256_hex(edited));
  EXPECT_EQ(quilm::testing::slurp(file), edited);
  EXPECT_EQ(quilm::testing::slurp(folder / "s1.jsonl.quilm-backup"), original);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask keeps the permission bits together with setuid, setgid and sticky, and cuts off the
  // file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat((folder / "s1.jsonl.quilm-backup").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(row_mtime(), -1);
  // Dropping the entries is not enough: the generation has to move as well, so that a page built
  // from the old file can be told from one built after the save.
  EXPECT_EQ(services.page_cache->entries(), 0u);
  EXPECT_NE(services.page_cache->generation(), gen);

  // A second save leaves one backup holding what that save replaced.
  auto again = write_session_file(services, "claude", "s1", original, saved->version);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(quilm::testing::slurp(folder / "s1.jsonl.quilm-backup"), edited);
}

// A save runs on a blocking-pool thread, and hands its digests, its staging and the backup's
// cached pages to that pool. With no pool thread to spare they run on the saving thread: the save
// that stages before it reads, the one that reads a text known from the editor a piece at a time,
// and a refused one all end as on a free pool, the refused one without a staging file left.
TEST_F(HistoryEdit, SavesEndOnAFullBlockingPool) {
  // No read comes before this save; its version is worked out from the known text. That makes it
  // the road where the process has not seen the version yet.
  auto first = quilm::testing::on_full_pool(
      [&] { return write_native_session(services, "claude", "s1", edited, ids::sha256_hex(original)); });
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->version, ids::sha256_hex(edited));
  EXPECT_EQ(quilm::testing::slurp(file), edited);
  EXPECT_EQ(quilm::testing::slurp(folder / "s1.jsonl.quilm-backup"), original);

  // Read and save both run inside the full pool, so the save finds a version this process has just
  // read and takes the piecewise road.
  auto known = quilm::testing::on_full_pool([&]() -> Result<SessionFileDocument> {
    auto doc = read_session_file(services, "claude", "s1");
    if (!doc) return doc;
    return write_session_file(services, "claude", "s1", original, doc->version);
  });
  ASSERT_TRUE(known) << known.error();
  EXPECT_EQ(known->version, ids::sha256_hex(original));
  EXPECT_EQ(quilm::testing::slurp(file), original);
  EXPECT_EQ(quilm::testing::slurp(folder / "s1.jsonl.quilm-backup"), edited);

  // The version given belongs to the edited text while the file holds the original again, so the
  // save must end in a conflict.
  auto refused = quilm::testing::on_full_pool(
      [&] { return write_native_session(services, "claude", "s1", edited, ids::sha256_hex(edited)); });
  EXPECT_EQ(err_of(refused), "SESSION_EDIT_CONFLICT");
  EXPECT_EQ(quilm::testing::slurp(file), original);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(HistoryEdit, RefusalsBeforeAnyWrite) {
  auto doc = read_session_file(services, "claude", "s1");
  ASSERT_TRUE(doc);
  struct Case {
    std::string engine, id, content, version, want;
  };
  // One byte over the limit. Its content is no JSON either, yet the expected error is the size, so
  // the size is checked before the text is read as lines.
  const std::string big(COMPLETE_DOCUMENT_LIMIT + 1, 'x');
  // The two identity rows fail for different reasons: the first text is valid but drops the
  // session key, and the second names another session and fails by itself.
  const Case cases[] = {
      {"codebuddy", "s1", edited, doc->version, "unsupported native session engine: codebuddy"},
      {"claude", "s/1", edited, doc->version, "invalid native session id"},
      {"claude", "s1", big, doc->version,
       "native session document exceeds the complete-document limit (64 MiB); no editable prefix was "
       "returned"},
      {"claude", "s1", edited, "", "SESSION_EDIT_CONFLICT"},
      {"claude", "s1", edited, "0000", "SESSION_EDIT_CONFLICT"},
      {"claude", "s1", "{\"type\":\"user\"}\n", doc->version,
       "native session identity/workspace metadata cannot be changed or removed"},
      {"claude", "s1", "{\"sessionId\":\"other\"}\n", doc->version,
       "native sessionId on line 1 belongs to a different session"},
      {"claude", "nope", edited, doc->version, "session not found: claude/nope"},
  };
  // After each refusal the transcript must be untouched and no backup may exist, so a refused save
  // leaves nothing for the next case to trip over.
  for (const Case& c : cases) {
    EXPECT_EQ(err_of(write_session_file(services, c.engine, c.id, c.content, c.version)), c.want) << c.want;
    EXPECT_EQ(quilm::testing::slurp(file), original);
    EXPECT_FALSE(stdfs::exists(folder / "s1.jsonl.quilm-backup"));
  }
  EXPECT_TRUE(leftovers().empty());

  // The edit claim: a save while another holds it is refused.
  auto claim = services.runs->begin_native_edit("s1");
  ASSERT_TRUE(claim);
  EXPECT_EQ(err_of(write_session_file(services, "claude", "s1", edited, doc->version)),
            "native session save is already in progress");
}

TEST_F(HistoryEdit, ConflictsAtEachStage) {
  struct Case {
    const char* stage;
    const char* want;
  };
  // The same append at three points of one save. The error text tells which check caught it:
  // between "checked" and the backup it speaks of preparing the backup, and at the other two of
  // saving.
  const Case cases[] = {
      {"staged", "SESSION_EDIT_CONFLICT: native source changed while saving"},
      {"checked", "SESSION_EDIT_CONFLICT: native source changed while preparing backup"},
      {"backed-up", "SESSION_EDIT_CONFLICT: native source changed while saving"},
  };
  const std::string earlier = "an earlier backup\n";
  for (const Case& c : cases) {
    write(file, original);
    write(folder / "s1.jsonl.quilm-backup", earlier);
    // Sets the row to a known value other than -1, so that the -1 found later must come from the
    // failed save itself.
    sql("UPDATE sessions SET file_mtime_ms=1");
    auto doc = read_session_file(services, "claude", "s1");
    ASSERT_TRUE(doc);
    // What the file must hold after the refusal: the original with the other writer's line behind
    // it. Losing that line would be worse than losing the edit, which the user still has.
    const std::string appended = original + "{\"type\":\"assistant\",\"sessionId\":\"s1\"}\n";
    auto r = save(edited, doc->version, [&](std::string_view s) {
      if (s == c.stage) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement.
        // Left open, the file would be held while the save goes on.
        std::ofstream(file, std::ios::app) << "{\"type\":\"assistant\",\"sessionId\":\"s1\"}\n";
      }
    });
    EXPECT_EQ(err_of(r), c.want) << c.stage;
    EXPECT_EQ(quilm::testing::slurp(file), appended) << c.stage;
    EXPECT_TRUE(leftovers().empty()) << c.stage;
    EXPECT_EQ(row_mtime(), -1) << c.stage;
    // A failed save leaves the earlier backup as it was.
    EXPECT_EQ(quilm::testing::slurp(folder / "s1.jsonl.quilm-backup"), earlier) << c.stage;
  }
  // A rewrite in place that keeps the size and the modification time, just before the swap, is
  // found by the content: the save is undone and the earlier backup stays.
  {
    write(file, original);
    write(folder / "s1.jsonl.quilm-backup", earlier);
    auto doc = read_session_file(services, "claude", "s1");
    ASSERT_TRUE(doc);
    // Turns "hi" into "Hi", so the length stays the same and only one byte differs.
    std::string same_size = original;
    same_size[same_size.find("hi")] = 'H';
    auto r = save(edited, doc->version, [&](std::string_view s) {
      if (s != "backed-up") return;
      // The times are taken before the write, because the write itself moves the modification time
      // that is put back below.
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      // Opened without truncation, so the same file is overwritten in place and neither its inode
      // nor its size changes.
      int fd = ::open(file.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, same_size.data(), same_size.size(), 0), static_cast<ssize_t>(same_size.size()));
      const timespec times[2] = {st.st_atim, st.st_mtim};
      ASSERT_EQ(::futimens(fd, times), 0);
      ::close(fd);
    });
    EXPECT_EQ(err_of(r), "SESSION_EDIT_CONFLICT: native source changed while saving");
    // The other writer's bytes win: the edit is taken back out and the file reads as that writer
    // left it.
    EXPECT_EQ(quilm::testing::slurp(file), same_size);
    EXPECT_EQ(quilm::testing::slurp(folder / "s1.jsonl.quilm-backup"), earlier);
    EXPECT_TRUE(leftovers().empty());
  }
  // A change between the read and the save is the plain version conflict.
  write(file, original);
  auto doc = read_session_file(services, "claude", "s1");
  // This append comes before the save starts, so the file no longer has the expected version and
  // the error carries no stage detail.
  std::ofstream(file, std::ios::app) << "{}\n";
  EXPECT_EQ(err_of(save(edited, doc->version)), "SESSION_EDIT_CONFLICT");
}

// Rewrites in place that keep the size and the modification time: between the read and the save
// the digest of the current bytes finds them (the plain version conflict); just before the swap
// the comparison of the swapped-out file finds them, wherever they fall: in the lines the edit
// shares with the file at its start, in the lines it changed, or in those it shares at its end.
TEST_F(HistoryEdit, RewritesKeepingSizeAndTimeAreFound) {
  const std::string lines[] = {
      "{\"type\":\"user\",\"sessionId\":\"s1\",\"message\":{\"content\":\"first\"}}\n",
      "{\"type\":\"assistant\",\"sessionId\":\"s1\",\"message\":{\"content\":\"middle\"}}\n",
      "{\"type\":\"user\",\"sessionId\":\"s1\",\"message\":{\"content\":\"last\"}}\n"};
  const std::string three = lines[0] + lines[1] + lines[2];
  // Only the middle line differs from the file. The first and last lines are the shared ends that
  // a save can take from the file without using the edit's copy.
  const std::string changed = lines[0] +
                              "{\"type\":\"assistant\",\"sessionId\":\"s1\",\"message\":{\"content\":\"" +
                              "edited\"}}\n" + lines[2];
  const std::string earlier = "an earlier backup\n";
  // Overwrites one byte in place and puts both times back, so size and modification time look
  // untouched. The byte becomes 'x', or 'y' where it already was 'x', so it always changes.
  auto rewrite_at = [&](std::size_t at) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const char c = three[at] == 'x' ? 'y' : 'x';
    ASSERT_EQ(::pwrite(fd, &c, 1, static_cast<off_t>(at)), 1);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
  };
  struct Case {
    const char* where;
    std::size_t at;
  };
  // One position for each part of the edit. For "first" the f becomes x, giving "xirst" in the
  // line the edit shares at its start.
  const Case cases[] = {
      {"shared start", three.find("first")},
      {"changed line", three.find("middle")},
      {"shared end", three.find("last")},
  };
  for (const Case& c : cases) {
    for (const char* when : {"after the read", "backed-up"}) {
      SCOPED_TRACE(std::string(c.where) + ", " + when);
      write(file, three);
      write(folder / "s1.jsonl.quilm-backup", earlier);
      auto doc = read_session_file(services, "claude", "s1");
      ASSERT_TRUE(doc);
      std::string want = "SESSION_EDIT_CONFLICT";
      // This moment lies outside the save, so the byte is changed right here. For "backed-up" the
      // hook does it during the save, and the error gains its detail.
      if (std::string_view(when) == "after the read") {
        rewrite_at(c.at);
      } else {
        want += ": native source changed while saving";
      }
      // Applies the rule of rewrite_at to the text in memory, giving the exact bytes the file must
      // hold after the refused save.
      const std::string rewritten = [&] {
        std::string t = three;
        t[c.at] = t[c.at] == 'x' ? 'y' : 'x';
        return t;
      }();
      auto r = save(changed, doc->version, [&](std::string_view s) {
        if (s == when) rewrite_at(c.at);
      });
      EXPECT_EQ(err_of(r), want);
      // The file must keep the foreign byte in both cases, including the one where the swap had
      // already taken place and is undone.
      EXPECT_EQ(quilm::testing::slurp(file), rewritten);
      EXPECT_EQ(quilm::testing::slurp(folder / "s1.jsonl.quilm-backup"), earlier);
      EXPECT_TRUE(leftovers().empty());
    }
  }
}

// A save after a read checks the edit against the lines it shares with the file and reads only the
// rest: for edits of every kind its answer equals checking both texts whole, and a save that goes
// through writes the edit and backs up the file.
TEST_F(HistoryEdit, SavedEditsAnswerAsTheWholeCheck) {
  // Holds both spellings of the session key, lines without any, a blank line and one ending in a
  // carriage return, so that edits fall next to each kind.
  const std::vector<std::string> lines = {
      "{\"type\":\"user\",\"sessionId\":\"s1\",\"message\":{\"content\":\"one\"}}", "",
      "{\"type\":\"assistant\",\"message\":{\"content\":\"two\"}}",
      "{\"type\":\"user\",\"session_id\":\"s1\"}\r",
      "{\"type\":\"assistant\",\"message\":{\"content\":\"three\"}}"};
  const std::vector<std::string> replacements = {"",
                                                 "{\"a\":1}",
                                                 "[1]",
                                                 "{bad",
                                                 "{\"sessionId\":\"s1\"}",
                                                 "{\"sessionId\":\"s2\"}",
                                                 "{\"sessionID\":7}"};
  auto join = [](const std::vector<std::string>& ls) {
    std::string t;
    for (const std::string& l : ls) t += l + "\n";
    return t;
  };
  const std::string base = join(lines);
  // The last of these puts a stray character before the first line, so nothing is shared at the
  // start and the whole text is shared at the end.
  std::vector<std::string> edits = {base, base + "{}\n", base.substr(0, base.size() / 2), "x" + base};
  for (std::size_t i = 0; i <= lines.size(); ++i)
    for (const std::string& r : replacements) {
      std::vector<std::string> inserted = lines;
      inserted.insert(inserted.begin() + static_cast<std::ptrdiff_t>(i), r);
      edits.push_back(join(inserted));
      if (i == lines.size()) continue;
      std::vector<std::string> replaced = lines, removed = lines;
      replaced[i] = r;
      removed.erase(removed.begin() + static_cast<std::ptrdiff_t>(i));
      edits.push_back(join(replaced));
      edits.push_back(join(removed));
    }
  int saved = 0;
  for (const std::string& e : edits) {
    SCOPED_TRACE(e);
    // Each edit starts from the same file again, because an edit that went through has replaced
    // it.
    write(file, base);
    auto doc = read_session_file(services, "claude", "s1");
    ASSERT_TRUE(doc) << doc.error();
    // The expected answer comes from the text-only check, which an earlier test compares with
    // checking both texts whole. The save has to agree with it to the letter.
    const std::string want = err_of(check_identity_unchanged("claude", "s1", base, e));
    EXPECT_EQ(err_of(save(e, doc->version)), want);
    if (want == "ok") {
      ++saved;
      EXPECT_EQ(quilm::testing::slurp(file), e);
      EXPECT_EQ(quilm::testing::slurp(folder / "s1.jsonl.quilm-backup"), base);
    } else {
      EXPECT_EQ(quilm::testing::slurp(file), base);
    }
  }
  // Both outcomes must occur: some edits have to go through and some have to be refused, or one
  // branch above would never be tested.
  EXPECT_GT(saved, 5);
  EXPECT_LT(saved, static_cast<int>(edits.size()));
}

// The staging takes the bytes a save shares with the transcript at its start and end from the
// file itself, then checks what it staged against the content: a claim that does not hold there
// (the file changed since it was read) still stages exactly the content.
TEST_F(HistoryEdit, StagingCopiesSharedEndsOnlyWhenTheyHold) {
  std::string big;
  // Grows the transcript to at least 5 * 2^19 = 2,621,440 bytes. Numbering the lines keeps them
  // different, so a copy from the wrong offset would show.
  for (int n = 0; big.size() < (std::size_t{5} << 19); ++n)
    big += fmt::format("{{\"type\":\"user\",\"sessionId\":\"s1\",\"message\":{{\"content\":\"line {}\"}}}}\n",
                       n);
  const std::size_t at = big.size() / 2;
  // 200 bytes in the middle give way to 300, so the content is 100 bytes longer than the file and
  // its shared end sits at another offset than in the file.
  const std::string content = big.substr(0, at) + std::string(300, 'e') + big.substr(at + 200);
  // p counts the bytes shared at the start and s those shared at the end. The two assertions below
  // confirm the claim before the cases bend it.
  const std::size_t p = at, s = big.size() - at - 200;
  ASSERT_EQ(content.substr(0, p), big.substr(0, p));
  ASSERT_EQ(content.substr(content.size() - s), big.substr(big.size() - s));
  struct Case {
    const char* name;
    SharedEnds ends;
  };
  // In the last row the end claim is 100 bytes longer than the file and overlaps the start claim,
  // so the staging must cope with lengths that cannot both be right.
  const Case cases[] = {
      {"the shared ends", {p, s}},
      {"a start claimed too long", {p + 100, s}},
      {"an end claimed too long", {p, s + 100}},
      {"ends shorter than shared", {p / 2, s / 2}},
      {"nothing claimed", {0, 0}},
      {"more claimed than there is", {big.size(), content.size()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(file, big);
    auto read = read_native_source(file);
    ASSERT_TRUE(read) << read.error();
    // Staging works on bytes alone: the run of 'e' breaks a JSON line, and it is still staged and
    // committed. Identity has to be checked by the caller beforehand.
    auto staged = StagedSave::stage(file, content, read->snapshot, c.ends);
    ASSERT_TRUE(staged) << staged.error();
    // Only a view of the bytes that were read, so that result has to stay alive until the commit
    // is done.
    const std::string_view was[] = {read->bytes};
    auto r = std::move(*staged).commit(true, {}, std::span<const std::string_view>(was));
    ASSERT_TRUE(r) << r.error();
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
    EXPECT_TRUE(quilm::testing::slurp(file) == content);
    EXPECT_TRUE(quilm::testing::slurp(folder / "s1.jsonl.quilm-backup") == big);
    EXPECT_TRUE(leftovers().empty());
  }
}

// A save whose version was read in this process compares the file with the edit a piece at a time;
// one whose version it never read (a restarted app) reads the file whole and checks it whole. Both
// roads give the same answers, files and backups.
TEST_F(HistoryEdit, SavesWithAndWithoutAnEarlierReadAgree) {
  // A line without a session key, so adding it to a text changes the version but not the identity.
  const std::string extra = "{\"type\":\"summary\"}\n";
  const std::string two = original + extra;
  struct Case {
    const char* name;
    std::string content;
    bool stale;  // the file gains a line after the version was taken
    std::string want;
  };
  const Case cases[] = {
      {"an edit", edited, false, "ok"},
      {"the same text", original, false, "ok"},
      {"another session's line", original + "{\"sessionId\":\"s9\"}\n", false,
       "native sessionId on line 2 belongs to a different session"},
      {"the session keys removed", "{\"type\":\"user\"}\n", false,
       "native session identity/workspace metadata cannot be changed or removed"},
      {"a stale version", edited, true, "SESSION_EDIT_CONFLICT"},
  };
  for (const Case& c : cases)
    for (bool read_first : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (read_first ? ", read first" : ", never read"));
      // A line of its own per road, so the two never share a version.
      const std::string start = read_first ? original : two;
      write(file, start);
      // Removed before each case, so a refused save can be shown to have made no backup and a good
      // one to have made a new one.
      stdfs::remove(folder / "s1.jsonl.quilm-backup");
      // Worked out from the text, with no read through the service, so on the second road the
      // process has not seen this version.
      std::string version = ids::sha256_hex(start);
      if (read_first) {
        auto doc = read_session_file(services, "claude", "s1");
        ASSERT_TRUE(doc);
        version = doc->version;
      }
      if (c.stale) std::ofstream(file, std::ios::app) << "{}\n";
      const std::string before = quilm::testing::slurp(file);
      // On the second road the extra line goes onto the content too. Without it every edit there
      // would also delete that line.
      const std::string content = read_first ? c.content : c.content + extra;
      auto r = save(content, version);
      EXPECT_EQ(err_of(r), c.want);
      if (c.want == "ok") {
        EXPECT_EQ(r->version, ids::sha256_hex(content));
        EXPECT_EQ(quilm::testing::slurp(file), content);
        EXPECT_EQ(quilm::testing::slurp(folder / "s1.jsonl.quilm-backup"), start);
      } else {
        // Compared with the text taken just before the save, which for the stale case includes the
        // line added after the version was taken.
        EXPECT_EQ(quilm::testing::slurp(file), before);
        EXPECT_FALSE(stdfs::exists(folder / "s1.jsonl.quilm-backup"));
      }
      EXPECT_TRUE(leftovers().empty());
    }
}

TEST_F(HistoryEdit, LinksReadOnlyAndBadBackups) {
  auto doc = read_session_file(services, "claude", "s1");
  ASSERT_TRUE(doc);
  // The transcript reached through a linked folder.
  stdfs::path real = home_path() / "real";
  stdfs::create_directories(real);
  write(real / "s2.jsonl", "{\"sessionId\":\"s2\"}\n");
  stdfs::create_directory_symlink(real, folder / "linked");
  // The stored path runs through the link. The file behind it is a regular one, so only a check of
  // the folders on the way can refuse it, and the error names the folder.
  insert_session("claude", "s2", "/w", (folder / "linked" / "s2.jsonl").string());
  EXPECT_EQ(err_of(read_session_file(services, "claude", "s2")),
            "native source directory is a symlink: " + (folder / "linked").string());
  // The transcript itself a link.
  stdfs::create_symlink(real / "s2.jsonl", folder / "s3.jsonl");
  insert_session("claude", "s3", "/w", (folder / "s3.jsonl").string());
  EXPECT_EQ(
      err_of(read_session_file(services, "claude", "s3")),
      "native source must be an existing regular file, not a symlink: " + (folder / "s3.jsonl").string());

  // A backup name taken by a folder or a link stops the save before the swap.
  for (int kind = 0; kind < 2; ++kind) {
    stdfs::path b = folder / "s1.jsonl.quilm-backup";
    if (kind == 0)
      stdfs::create_directory(b);
    else
      stdfs::create_symlink(real / "s2.jsonl", b);
    // The version read at the top of the test stays good for each of these saves, because a
    // refusal leaves the transcript as it was.
    EXPECT_EQ(err_of(save(edited, doc->version)),
              "native backup must be a writable regular file, not a symlink");
    EXPECT_EQ(quilm::testing::slurp(file), original);
    // With the link in place, writing the backup through it would have overwritten another
    // session's transcript.
    EXPECT_EQ(quilm::testing::slurp(real / "s2.jsonl"), "{\"sessionId\":\"s2\"}\n");
    // Removes the folder or the link itself; the link's target stays.
    stdfs::remove(b);
  }
  EXPECT_TRUE(leftovers().empty());

  if (::geteuid() != 0) {  // root may write anything
    ::chmod(file.c_str(), 0444);
    EXPECT_EQ(err_of(save(edited, doc->version)), "native source is read-only: " + file.string());
    EXPECT_EQ(quilm::testing::slurp(file), original);
    ::chmod(file.c_str(), 0644);
  }
}

TEST_F(HistoryEdit, DshLogsAreSavedAsZstd) {
  stdfs::path log = home_path() / ".dsh" / "sessions" / "d1" / "session.jsonl.zstd";
  const std::string text =
      "{\"type\":\"session\",\"id\":\"d1\",\"cwd\":\"/w\"}\n{\"type\":\"user/message\"}\n";
  // ZSTD_compressBound gives the largest size the output can take. The buffer starts at that size
  // and is cut to the bytes really written.
  std::string packed(ZSTD_compressBound(text.size()), '\0');
  packed.resize(ZSTD_compress(packed.data(), packed.size(), text.data(), text.size(), 19));
  write(log, packed);
  insert_session("dsh", "d1", "/w", log.string());
  auto doc = read_session_file(services, "dsh", "d1");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->text, text);
  EXPECT_EQ(doc->name, "session.jsonl");
  // The version covers the compressed bytes on disk, not the decoded text the editor is shown.
  EXPECT_EQ(doc->version, ids::sha256_hex(packed));
  const std::string changed = text + "{\"type\":\"assistant/message\"}\n";
  auto saved = write_session_file(services, "dsh", "d1", changed, doc->version);
  ASSERT_TRUE(saved) << saved.error();
  // The zstd tool reads back what was saved.
  std::string out = quilm::testing::slurp(log);
  // The compressed form of the edit isn't known in advance, so the returned version is checked
  // against the digest of the file itself.
  EXPECT_EQ(saved->version, ids::sha256_hex(out));
  stdfs::path plain = home_path() / "decoded.jsonl";
  // Decoding with the command line tool checks the saved log against an independent reader. The
  // test needs zstd on the path; the quotes keep spaces in the paths from splitting the command.
  std::string cmd = "zstd -q -d -c '" + log.string() + "' > '" + plain.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(quilm::testing::slurp(plain), changed);
  // The backup holds the old log byte for byte in its compressed form, so it can be put back as it
  // is.
  EXPECT_EQ(quilm::testing::slurp(log.parent_path() / "session.jsonl.zstd.quilm-backup"), packed);

  // A log that expands beyond the limit is refused naming it.
  std::string huge(COMPLETE_DOCUMENT_LIMIT + 1, '\n');
  std::string bomb(ZSTD_compressBound(huge.size()), '\0');
  bomb.resize(ZSTD_compress(bomb.data(), bomb.size(), huge.data(), huge.size(), 1));
  write(log, bomb);
  EXPECT_EQ(err_of(read_session_file(services, "dsh", "d1")),
            "native session document exceeds the complete-document limit (64 MiB); no editable prefix was "
            "returned");
  // No editor is set in this fixture, yet the error speaks of the storage, so the format is
  // checked before the editor is looked for.
  EXPECT_EQ(
      err_of(open_session_file_in_default_editor(services, "dsh", "d1")),
      "native session uses compressed or database storage; use software supporting its format, not a text "
      "editor");
}

TEST_F(HistoryEdit, SizeLimitAtTheByte) {
  const std::string head = "{\"sessionId\":\"s1\",\"pad\":\"";
  const std::string tail = "\"}\n";
  // The padding fills what head and tail leave over, so the file is one valid line of exactly the
  // limit.
  std::string exact = head + std::string(COMPLETE_DOCUMENT_LIMIT - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(exact.size(), COMPLETE_DOCUMENT_LIMIT);
  write(file, exact);
  auto doc = read_session_file(services, "claude", "s1");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->text.size(), COMPLETE_DOCUMENT_LIMIT);
  // A single newline adds no content to the session but takes the file one byte over, and bytes
  // are what count.
  std::ofstream(file, std::ios::app) << "\n";
  EXPECT_EQ(err_of(read_session_file(services, "claude", "s1")),
            "native session document exceeds the complete-document limit (64 MiB); no editable prefix was "
            "returned");
}

TEST_F(HistoryEdit, InvalidUtf8IsRefused) {
  // The text before the bad byte is 23 bytes long, so the zero-based offset in the error is 23.
  write(file, "{\"sessionId\":\"s1\",\"t\":\"\xff\"}\n");
  EXPECT_EQ(err_of(read_session_file(services, "claude", "s1")),
            "native session is not valid UTF-8: invalid sequence at byte 23");
}

// A process that keeps the transcript open would keep writing into the replaced file.
TEST_F(HistoryEdit, FileHeldOpenByAnotherProcessIsNotReplaced) {
  auto doc = read_session_file(services, "claude", "s1");
  ASSERT_TRUE(doc);
  // The pipe makes the parent wait until the child has the file open; without it the save might
  // run first and succeed.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
    (void)fd;
    (void)!::write(ready[1], "r", 1);
    // The child must never return into the test runner, where it would go on running tests as a
    // second process. It sleeps here until it is killed.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  auto r = save(edited, doc->version);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(
      err_of(r),
      fmt::format("native source is open in another process (pid {}); close that session first", child));
  EXPECT_EQ(quilm::testing::slurp(file), original);
  EXPECT_TRUE(leftovers().empty());
  // Once it is closed the save goes through.
  auto ok = save(edited, doc->version);
  EXPECT_TRUE(ok) << err_of(ok);
}

TEST_F(HistoryEdit, OpenInEditor) {
  EXPECT_EQ(err_of(open_session_file_in_default_editor(services, "claude", "s1")),
            "opening the default text editor is not available in this build");
  std::string opened;
  // Stands in for the real editor and records the path, so the test sees which file would be
  // opened without starting a program.
  services.open_text_editor = [&](const std::string& p) -> Result<void> {
    opened = p;
    return {};
  };
  EXPECT_EQ(err_of(open_session_file_in_default_editor(services, "claude", "s1")), "ok");
  EXPECT_EQ(opened, file.string());
  // With an editor in place the engine check still refuses, so setting one does not widen the
  // engines that are supported.
  EXPECT_EQ(err_of(open_session_file_in_default_editor(services, "agy", "s1")),
            "unsupported native session engine: agy");
}

}  // namespace
}  // namespace quilm::history::edit

namespace quilm::history::edit {
namespace {

// One process appends with open-append-close in a loop, another keeps the file open and appends;
// repeated read -> save cycles (re-reading on every refusal) never lose an appended line.
TEST_F(HistoryEdit, SavesRacingWithAppendersLoseNothing) {
  constexpr int kLines = 150;
  // Starts a process that appends numbered lines and returns its pid to the parent. The child
  // leaves through _exit, so it runs neither the rest of the test nor the fixture's cleanup.
  auto appender = [&](bool keep_open, const char* tag) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    int fd = keep_open ? ::open(file.c_str(), O_WRONLY | O_APPEND) : -1;
    for (int i = 0; i < kLines; ++i) {
      char line[96];
      int n = std::snprintf(line, sizeof line, "{\"sessionId\":\"s1\",\"tag\":\"%s\",\"n\":%d}\n", tag, i);
      // O_APPEND puts each line at the current end with one write. O_CREAT is left out, so an
      // append made while the name was missing would fail and show up as a lost line: the
      // transcript has to exist at every moment of a save.
      int f = keep_open ? fd : ::open(file.c_str(), O_WRONLY | O_APPEND);
      (void)!::write(f, line, static_cast<std::size_t>(n));
      if (!keep_open) ::close(f);
      // Pacing, not a wait: it spreads the appends over the save rounds so that many rounds race
      // with one; nothing is asserted about when a line lands.
      ::usleep(500);
    }
    ::_exit(0);
  };
  pid_t a = appender(false, "a");
  int saves = 0, refusals = 0;
  for (int round = 0; round < 400; ++round) {
    auto doc = read_session_file(services, "claude", "s1");
    // Refusals are expected while the appender runs. The next round reads again and so starts from
    // the newer text and version.
    if (!doc) {
      ++refusals;
      continue;
    }
    auto r =
        save(doc->text + "{\"sessionId\":\"s1\",\"edit\":" + std::to_string(round) + "}\n", doc->version);
    if (r)
      ++saves;
    else
      ++refusals;
    int status = 0;
    // WNOHANG returns at once, with 0 while the child still runs. Once it is reaped, a is set to
    // -1 so that the wait after the loop is skipped.
    if (::waitpid(a, &status, WNOHANG) == a) {
      a = -1;
      break;
    }
  }
  if (a > 0) ::waitpid(a, nullptr, 0);
  const std::string text = quilm::testing::slurp(file);
  for (int i = 0; i < kLines; ++i)
    EXPECT_NE(text.find(fmt::format("\"tag\":\"a\",\"n\":{}}}", i)), std::string::npos)
        << "line " << i << " lost";
  EXPECT_GT(saves + refusals, 0);

  // A holder that keeps the file open: every save is refused while it runs, nothing is lost.
  pid_t b = appender(true, "b");
  // These saves write back the text just read. The point is not the edit but whether a file that
  // is held open gets replaced.
  for (int round = 0; round < 50; ++round) {
    auto doc = read_session_file(services, "claude", "s1");
    if (!doc) continue;
    auto r = save(doc->text, doc->version);
    if (r) {
      int status = 0;
      // A save that went through is acceptable only if the holder has ended in the meantime, so
      // its state is asked for after the save and not before.
      if (::waitpid(b, &status, WNOHANG) == b) b = -1;
      // Only a holder that has already ended lets a save through.
      if (b > 0) ADD_FAILURE() << "a save went through while the holder kept the file open";
      if (b < 0) break;
    }
  }
  if (b > 0) ::waitpid(b, nullptr, 0);
  // Lines written through the one descriptor kept open must be in the file the path now names. Had
  // the file been swapped under the holder, they would have gone into the replaced one.
  const std::string after = quilm::testing::slurp(file);
  for (int i = 0; i < kLines; ++i)
    EXPECT_NE(after.find(fmt::format("\"tag\":\"b\",\"n\":{}}}", i)), std::string::npos)
        << "line " << i << " lost";
}

TEST_F(HistoryEdit, OwnerAndGroupAreKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  auto doc = read_session_file(services, "claude", "s1");
  ASSERT_TRUE(doc);
  ASSERT_TRUE(save(edited, doc->version));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The test runs as root, so a newly created file would belong to root. Finding the old owner
  // shows that it was carried over to the new file, and the backup is checked for it as well.
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  ASSERT_EQ(::stat((folder / "s1.jsonl.quilm-backup").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
}

}  // namespace
}  // namespace quilm::history::edit

namespace quilm::history::edit {
namespace {

// A save loop killed with SIGKILL at arbitrary moments: the transcript is always wholly the old or
// the new version, and the backup always a complete one of them.
TEST_F(HistoryEdit, KilledSavesLeaveAWholeVersion) {
  const std::string a = original;
  // Adds a long blank line, which makes the two versions differ by 200,001 bytes. A file cut off
  // partway through the longer one matches neither digest.
  const std::string b = original + std::string(200000, ' ') + "\n";
  const std::set<std::string> versions = {ids::sha256_hex(a), ids::sha256_hex(b)};
  // The file is not reset between rounds: each child goes on from whatever whole version the
  // killed one before it left.
  for (int round = 0; round < 6; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      // Swaps the two versions back and forth without end; only the kill stops it.
      for (int i = 0;; ++i) {
        auto snap = check_native_source(file);
        if (!snap) continue;
        auto cur = read_native_source(file);
        if (!cur) continue;
        (void)replace_with_backup(file, cur->bytes == a ? b : a, cur->snapshot, true);
        // The signal comes after a few passes, the third in round 0 and one later in each further
        // round, so replacements have been tried and a backup can be expected by the time of the
        // kill.
        if (i == 2 + round) (void)!::write(ready[1], "r", 1);
      }
    }
    ::close(ready[1]);
    char c;
    // The parent has closed its own write end, so if the child died early this read would return 0
    // and fail the test instead of blocking.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    // Not a wait for anything: the kill lands at a different point of the save loop each round,
    // and every point must leave one whole version.
    ::usleep(static_cast<useconds_t>(round * 700));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(versions.contains(ids::sha256_hex(quilm::testing::slurp(file)))) << "round " << round;
    // The file and its backup are checked separately, since a kill between the steps of a save may
    // leave both holding the same version.
    EXPECT_TRUE(versions.contains(ids::sha256_hex(quilm::testing::slurp(folder / "s1.jsonl.quilm-backup"))))
        << "round " << round;
    // Staging files a killed save left behind are named so that nothing reads them as transcripts.
    for (const auto& e : stdfs::directory_iterator(folder)) {
      std::string n = e.path().filename().string();
      if (!n.ends_with(".tmp")) continue;
      EXPECT_TRUE(n.starts_with(".quilm-")) << n;
      // Cleared away so that the next round finds only the staging files of its own kill.
      stdfs::remove(e.path());
    }
  }
}

}  // namespace
}  // namespace quilm::history::edit
