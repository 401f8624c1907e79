// Pack transfer pieces for push and pull that keep libgit2's indexer fed in large pieces, and
// pushes whose pack comes from the repository's own packs.
//
// libgit2 1.5's indexer drops and re-creates its memory map of the growing pack on every append.
// Its local transport and its pack writer append one object part at a time (two or three appends
// per object), so a pack of 30,000 objects costs tens of thousands of map/unmap pairs, which is
// most of the time of a large push or pull. Both pieces here hand the indexer whole megabytes.
//
// libgit2's pack builder then reads, delta-searches and compresses every object anew (about 10 us
// an object, most of a large push). A push made here tells libgit2's push that the receiving end
// already has the pushed commit (a ".have" line added to the advertisement it reads, as a server
// announces the objects of its alternates), so libgit2 builds an empty pack; the transport puts
// in its place a pack written by PackPlan, which reuses the stored entries. The commands, the
// status report and every check of libgit2's push stay its own.
#include <fmt/format.h>
#include <git2.h>
#include <git2/sys/odb_backend.h>
#include <git2/sys/transport.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "git/handles.h"
#include "git/internal.h"
#include "git/pack_stream.h"

namespace quilm::git {

namespace {

constexpr size_t kChunk = 1 << 20;

using OdbPtr = GitPtr<git_odb, git_odb_free>;

// Hands a failed libgit2 call's code on, with the library's error left in place.
#define QGIT_RC(call)                          \
  do {                                         \
    if (int rc_ = (call); rc_ < 0) return rc_; \
  } while (0)

// Appends to the indexer once at least a chunk is pending, and at the end.
struct ChunkedIndexerInput {
  std::string pending;

  template <class Append>
  int add(const void* data, size_t size, Append&& append) {
    pending.append(static_cast<const char*>(data), size);
    return pending.size() >= kChunk ? flush(append) : 0;
  }
  template <class Append>
  int flush(Append&& append) {
    if (pending.empty()) return 0;
    const int rc = append(pending.data(), pending.size());
    pending.clear();
    return rc;
  }
};

// ---- The object database's pack writer for fetches ------------------------------------------
//
// Added to the fetching repository's object database above libgit2's own pack store; it takes
// only the pack writes (every read goes on to the stores below) and writes the pack into the same
// folder with the same indexer, in chunks.

struct ChunkedWritepack {
  git_odb_writepack parent{};
  git_indexer* indexer = nullptr;
  ChunkedIndexerInput input;

  int append_to_indexer(git_indexer_progress* stats) {
    return input.flush([&](const char* p, size_t n) { return git_indexer_append(indexer, p, n, stats); });
  }
};

int writepack_append(git_odb_writepack* p, const void* data, size_t size, git_indexer_progress* stats) {
  auto* w = reinterpret_cast<ChunkedWritepack*>(p);
  return w->input.add(data, size,
                      [&](const char* b, size_t n) { return git_indexer_append(w->indexer, b, n, stats); });
}

int writepack_commit(git_odb_writepack* p, git_indexer_progress* stats) {
  auto* w = reinterpret_cast<ChunkedWritepack*>(p);
  if (int rc = w->append_to_indexer(stats); rc < 0) return rc;
  return git_indexer_commit(w->indexer, stats);
}

void writepack_free(git_odb_writepack* p) {
  auto* w = reinterpret_cast<ChunkedWritepack*>(p);
  git_indexer_free(w->indexer);
  delete w;
}

struct ChunkedPackStore {
  git_odb_backend parent{};
  std::string pack_folder;
};

int store_writepack(git_odb_writepack** out, git_odb_backend* b, git_odb* odb,
                    git_indexer_progress_cb progress_cb, void* progress_payload) {
  auto* store = reinterpret_cast<ChunkedPackStore*>(b);
  git_indexer_options opts;
  git_indexer_options_init(&opts, GIT_INDEXER_OPTIONS_VERSION);
  opts.progress_cb = progress_cb;
  opts.progress_cb_payload = progress_payload;
  auto w = std::make_unique<ChunkedWritepack>();
  if (int rc = git_indexer_new(&w->indexer, store->pack_folder.c_str(), 0, odb, &opts); rc < 0) return rc;
  w->parent.backend = b;
  w->parent.append = writepack_append;
  w->parent.commit = writepack_commit;
  w->parent.free = writepack_free;
  *out = &w.release()->parent;
  return 0;
}

// It holds no objects of its own.
int store_exists(git_odb_backend*, const git_oid*) { return 0; }
int store_refresh(git_odb_backend*) { return 0; }
int store_foreach(git_odb_backend*, git_odb_foreach_cb, void*) { return 0; }
void store_free(git_odb_backend* b) { delete reinterpret_cast<ChunkedPackStore*>(b); }

// ---- An in-process receiving end for pushes to a repository on this machine -----------------
//
// libgit2's smart protocol client talks to this stream as it would to `git receive-pack`: the
// stream advertises the remote's references, takes the update commands and the pack, stores the
// pack through the remote's object database in chunks and updates the references as libgit2's own
// local push does, then answers with a status report.

struct LocalReceiver;

struct LocalSubtransport {
  git_smart_subtransport parent{};
  LocalReceiver* current = nullptr;
  const PushPlan* plan = nullptr;
};

struct PushCommand {
  git_oid old_id{};
  git_oid new_id{};
  std::string ref;
};

void put_pkt(std::string& out, const std::string& payload) {
  out += fmt::format("{:04x}", payload.size() + 4);
  out += payload;
}

// The length of the pkt-line at the start of `in` (0 for a flush), or none while it is incomplete
// or when its length is not four hexadecimal digits.
std::optional<size_t> pkt_length(std::string_view in, bool* malformed) {
  *malformed = false;
  if (in.size() < 4) return std::nullopt;
  size_t len = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = in[i];
    const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) {
      *malformed = true;
      return std::nullopt;
    }
    len = len * 16 + static_cast<size_t>(v);
  }
  if (len != 0 && len < 4) {
    *malformed = true;
    return std::nullopt;
  }
  return len;
}

// The old and new ids of an update command's payload ("old new ref[\0caps]\n").
bool parse_command(std::string_view line, git_oid* old_id, git_oid* new_id) {
  return line.size() >= 83 && line[40] == ' ' && line[81] == ' ' &&
         git_oid_fromstrn(old_id, line.data(), 40) == 0 &&
         git_oid_fromstrn(new_id, line.data() + 41, 40) == 0;
}

// The commits the commands move references to (deletions name none), each once.
std::vector<git_oid> new_tips(const std::vector<git_oid>& ids) {
  std::vector<git_oid> out;
  for (const auto& id : ids) {
    if (git_oid_is_zero(&id)) continue;
    if (std::none_of(out.begin(), out.end(), [&](const git_oid& o) { return git_oid_equal(&o, &id); }))
      out.push_back(id);
  }
  return out;
}

bool is_empty_pack(std::string_view p) {
  static constexpr char kEmpty[12] = {'P', 'A', 'C', 'K', 0, 0, 0, 2, 0, 0, 0, 0};
  return p.size() >= 12 && std::memcmp(p.data(), kEmpty, 12) == 0;
}

int fail_with(int code, int klass, const std::string& message) {
  git_error_set_str(klass, message.c_str());
  return code;
}

using AdvertisedRefs = std::vector<std::pair<std::string, git_oid>>;

// The repository's references by name, each annotated tag followed by its peeled "^{}" entry.
int list_refs(git_repository* repo, AdvertisedRefs* refs) {
  StrArray names;
  QGIT_RC(git_reference_list(&names.a, repo));
  std::vector<std::string> sorted(names.a.strings, names.a.strings + names.a.count);
  std::sort(sorted.begin(), sorted.end());
  for (const auto& name : sorted) {
    git_oid id;
    if (int rc = git_reference_name_to_id(&id, repo, name.c_str()); rc < 0) {
      if (rc == GIT_ENOTFOUND) {
        git_error_clear();
        continue;
      }
      return rc;
    }
    refs->emplace_back(name, id);
    git_object* raw = nullptr;
    if (git_object_lookup(&raw, repo, &id, GIT_OBJECT_ANY) < 0) {
      git_error_clear();
      continue;
    }
    ObjectPtr obj(raw);
    if (git_object_type(obj.get()) != GIT_OBJECT_TAG) continue;
    git_object* peeled = nullptr;
    if (git_tag_peel(&peeled, reinterpret_cast<git_tag*>(obj.get())) == 0) {
      refs->emplace_back(name + "^{}", *git_object_id(peeled));
      git_object_free(peeled);
    } else {
      git_error_clear();
    }
  }
  return 0;
}

// The advertisement: the references (the first with the capabilities, or the "capabilities^{}"
// line when there is none), the `extra` lines, and the flush.
void put_advertisement(std::string& out, const AdvertisedRefs& refs, const std::string& caps,
                       const std::string& extra) {
  if (refs.empty()) {
    git_oid zero;
    std::memset(&zero, 0, sizeof zero);
    put_pkt(out, oid_hex(&zero) + " capabilities^{}" + std::string(1, '\0') + caps + "\n");
  }
  for (size_t i = 0; i < refs.size(); ++i) {
    std::string line = oid_hex(&refs[i].second) + " " + refs[i].first;
    if (i == 0) line += std::string(1, '\0') + caps;
    put_pkt(out, line + "\n");
  }
  out += extra;
  out += "0000";
}

// Hands the client what `out` holds from `pos` on, as much as fits.
void hand_out(const std::string& out, size_t& pos, char* buffer, size_t size, size_t* bytes_read) {
  const size_t n = std::min(size, out.size() - pos);
  std::memcpy(buffer, out.data() + pos, n);
  pos += n;
  *bytes_read = n;
}

// The stream functions libgit2 calls, for a stream type with read, write and a destructor.
template <class S>
int stream_read(git_smart_subtransport_stream* s, char* buffer, size_t size, size_t* bytes_read) {
  return reinterpret_cast<S*>(s)->read(buffer, size, bytes_read);
}
template <class S>
int stream_write(git_smart_subtransport_stream* s, const char* data, size_t len) {
  return reinterpret_cast<S*>(s)->write(data, len);
}
template <class S>
void stream_free(git_smart_subtransport_stream* s) {
  delete reinterpret_cast<S*>(s);
}
template <class S>
void set_stream_functions(S* s, git_smart_subtransport* t) {
  s->parent.subtransport = t;
  s->parent.read = stream_read<S>;
  s->parent.write = stream_write<S>;
  s->parent.free = stream_free<S>;
}

// The local subtransports have nothing to close; one freed before its stream leaves the stream
// without an owner.
int local_close(git_smart_subtransport*) { return 0; }
template <class Sub>
void local_free(git_smart_subtransport* t) {
  auto* sub = reinterpret_cast<Sub*>(t);
  if (sub->current) sub->current->owner = nullptr;
  delete sub;
}

struct LocalReceiver {
  git_smart_subtransport_stream parent{};
  LocalSubtransport* owner = nullptr;
  RepoPtr remote;
  std::string out;  // what the client reads next
  size_t out_pos = 0;
  std::string in;  // what the client wrote that is not used yet
  bool commands_done = false;
  bool replied = false;
  bool failed = false;
  const PushPlan* plan = nullptr;
  bool have_added = false;          // the advertisement named the pushed commit as present
  std::vector<git_oid> advertised;  // the ids of the references as they are
  std::vector<PushCommand> commands;
  // The pack: its header decides whether there is anything to store.
  std::string header;
  bool pack_empty = false;
  git_odb_writepack* pack = nullptr;
  ChunkedIndexerInput input;
  git_indexer_progress stats{};

  ~LocalReceiver() {
    if (pack) pack->free(pack);
    if (owner && owner->current == this) owner->current = nullptr;
  }

  int advertise() {
    AdvertisedRefs refs;
    QGIT_RC(list_refs(remote.get(), &refs));
    for (const auto& r : refs) advertised.push_back(r.second);
    std::string extra;
    if (!refs.empty() && plan && plan->tip) {
      put_pkt(extra, oid_hex(&*plan->tip) + " .have\n");
      have_added = true;
    }
    put_advertisement(out, refs, "report-status delete-refs", extra);
    return 0;
  }

  // The pack in place of the client's empty one: what the commands need that the references do
  // not hold, written through the remote's own pack writer.
  int store_own_pack() {
    std::vector<git_oid> ids;
    for (const auto& c : commands) ids.push_back(c.new_id);
    const auto tips = new_tips(ids);
    if (tips.empty()) return 0;
    PackPlan own;
    QGIT_RC(own.prepare(plan->repo, tips, advertised));
    if (own.object_count() == 0) return 0;
    git_odb* raw = nullptr;
    QGIT_RC(git_repository_odb(&raw, remote.get()));
    OdbPtr odb(raw);
    QGIT_RC(git_odb_write_pack(&pack, odb.get(), nullptr, nullptr));
    QGIT_RC(own.write([&](const char* p, size_t n) { return pack->append(pack, p, n, &stats); }));
    QGIT_RC(pack->commit(pack, &stats));
    pack->free(pack);
    pack = nullptr;
    return 0;
  }

  // The update commands, up to their flush.
  int take_commands() {
    while (!commands_done) {
      bool malformed = false;
      const auto pkt = pkt_length(in, &malformed);
      if (malformed) return fail_with(GIT_ERROR, GIT_ERROR_NET, "invalid push request");
      if (!pkt) return 0;
      const size_t len = *pkt;
      if (len == 0) {
        in.erase(0, 4);
        commands_done = true;
        // As libgit2's local push: only a bare repository takes pushes.
        if (!git_repository_is_bare(remote.get()))
          return fail_with(GIT_EBAREREPO, GIT_ERROR_INVALID,
                           "local push doesn't (yet) support pushing to non-bare repos.");
        break;
      }
      if (in.size() < len) return 0;
      std::string line = in.substr(4, len - 4);
      in.erase(0, len);
      if (const size_t nul = line.find('\0'); nul != std::string::npos) line.resize(nul);
      while (!line.empty() && line.back() == '\n') line.pop_back();
      PushCommand c;
      if (!parse_command(line, &c.old_id, &c.new_id))
        return fail_with(GIT_ERROR, GIT_ERROR_NET, "invalid push command");
      c.ref = line.substr(82);
      commands.push_back(std::move(c));
    }
    return 0;
  }

  int take_pack() {
    if (in.empty()) return 0;
    if (header.size() < 12) {
      const size_t n = std::min(in.size(), 12 - header.size());
      header.append(in, 0, n);
      if (header.size() == 12) {
        // A pack of no objects is not stored at all.
        pack_empty = header.compare(0, 4, "PACK") == 0 && header.compare(8, 4, std::string(4, '\0')) == 0;
        if (!pack_empty) {
          git_odb* raw = nullptr;
          QGIT_RC(git_repository_odb(&raw, remote.get()));
          OdbPtr odb(raw);
          QGIT_RC(git_odb_write_pack(&pack, odb.get(), nullptr, nullptr));
          QGIT_RC(append(header.data(), header.size()));
        }
      }
      in.erase(0, n);
    }
    if (pack_empty) {
      in.clear();
      return 0;
    }
    if (!pack) return 0;
    const int rc = append(in.data(), in.size());
    in.clear();
    return rc;
  }

  int append(const char* data, size_t size) {
    return input.add(data, size, [&](const char* p, size_t n) { return pack->append(pack, p, n, &stats); });
  }

  int write(const char* data, size_t len) {
    if (replied || failed) return 0;  // the client's closing flush, or the rest of a refused push
    in.append(data, len);
    int rc = commands_done ? 0 : take_commands();
    if (rc == 0 && commands_done) rc = take_pack();
    if (rc < 0) failed = true;
    return rc;
  }

  // Everything is written: store the pack, update the references and report.
  int finish() {
    replied = true;
    if (!commands_done) return fail_with(GIT_ERROR, GIT_ERROR_NET, "incomplete push request");
    if (pack) {
      QGIT_RC(input.flush([&](const char* p, size_t n) { return pack->append(pack, p, n, &stats); }));
      QGIT_RC(pack->commit(pack, &stats));
      pack->free(pack);
      pack = nullptr;
    } else if (!header.empty() && header.size() < 12) {
      return fail_with(GIT_ERROR, GIT_ERROR_INDEXER, "incomplete pack header");
    } else if (pack_empty && have_added) {
      QGIT_RC(store_own_pack());
    }
    put_pkt(out, "unpack ok\n");
    for (const auto& c : commands) {
      int rc = 0;
      if (git_oid_is_zero(&c.new_id)) {
        git_reference* raw = nullptr;
        rc = git_reference_lookup(&raw, remote.get(), c.ref.c_str());
        if (rc == 0) {
          rc = git_reference_delete(raw);
          git_reference_free(raw);
        } else if (rc == GIT_ENOTFOUND) {
          rc = 0;
        }
      } else {
        git_reference* created = nullptr;
        // The reference moves only from the value the client saw, so a push that raced another
        // one is refused instead of dropping the other one's commits.
        rc = git_oid_is_zero(&c.old_id)
                 ? git_reference_create(&created, remote.get(), c.ref.c_str(), &c.new_id, 0, nullptr)
                 : git_reference_create_matching(&created, remote.get(), c.ref.c_str(), &c.new_id, 1,
                                                 &c.old_id, nullptr);
        git_reference_free(created);
      }
      if (rc == 0) {
        put_pkt(out, "ok " + c.ref + "\n");
        continue;
      }
      std::string message;
      if (rc == GIT_EINVALIDSPEC) {
        message = "funny refname";
      } else if (rc == GIT_ENOTFOUND && git_oid_is_zero(&c.new_id)) {
        message = "Remote branch not found to delete";
      } else {
        const git_error* e = git_error_last();
        message =
            e && e->klass != GIT_ERROR_NONE && e->message ? e->message : "Unspecified error encountered";
      }
      git_error_clear();
      put_pkt(out, "ng " + c.ref + " " + message + "\n");
    }
    out += "0000";
    return 0;
  }

  int read(char* buffer, size_t size, size_t* bytes_read) {
    *bytes_read = 0;
    if (out_pos == out.size() && !replied && !failed && commands_done) {
      out.clear();
      out_pos = 0;
      QGIT_RC(finish());
    }
    hand_out(out, out_pos, buffer, size, bytes_read);
    return 0;
  }
};

// The path a local URL names, read as libgit2 reads it (a "file://" URL, or a folder named by a
// path without a colon); none for any other form.
std::optional<std::string> local_path(const std::string& url) {
  std::string rest;
  if (url.starts_with("file://localhost/")) {
    rest = url.substr(16);
  } else if (url.starts_with("file:///")) {
    rest = url.substr(7);
  } else {
    std::error_code ec;
    if (url.starts_with("/") && url.find(':') == std::string::npos && std::filesystem::is_directory(url, ec))
      return url;
    return std::nullopt;
  }
  if (rest.size() < 2 || rest[1] == '/') return std::nullopt;
  std::string out;
  auto hex = [](char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  };
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() && hex(rest[i + 1]) >= 0 && hex(rest[i + 2]) >= 0) {
      out += static_cast<char>(hex(rest[i + 1]) * 16 + hex(rest[i + 2]));
      i += 2;
    } else {
      out += rest[i];
    }
  }
  return out;
}

// Opens the repository of the file URI `url` for the stream `s`, has it advertise its references and
// gives it the stream functions of `t`.
template <class S>
int open_local_stream(S& s, const char* url, git_smart_subtransport* t) {
  auto path = local_path(url ? url : "");
  if (!path)
    return fail_with(GIT_ERROR, GIT_ERROR_NET, fmt::format("'{}' is not a valid local file URI", url));
  git_repository* raw = nullptr;
  if (int rc = git_repository_open(&raw, path->c_str()); rc < 0) return rc;
  s.remote.reset(raw);
  if (int rc = s.advertise(); rc < 0) return rc;
  set_stream_functions(&s, t);
  return 0;
}

int sub_action(git_smart_subtransport_stream** out, git_smart_subtransport* t, const char* url,
               git_smart_service_t action) {
  auto* sub = reinterpret_cast<LocalSubtransport*>(t);
  if (action != GIT_SERVICE_RECEIVEPACK_LS) {
    // The push itself and the closing flush go on the stream of the advertisement.
    if (!sub->current) return fail_with(GIT_ERROR, GIT_ERROR_NET, "no push in progress");
    *out = &sub->current->parent;
    return 0;
  }
  auto r = std::make_unique<LocalReceiver>();
  r->plan = sub->plan;
  if (int rc = open_local_stream(*r, url, t); rc < 0) return rc;
  r->owner = sub;
  r->plan = sub->plan;
  sub->current = r.release();
  *out = &sub->current->parent;
  return 0;
}

int make_subtransport(git_smart_subtransport** out, git_transport*, void* plan) {
  auto* sub = new LocalSubtransport;
  sub->parent.action = sub_action;
  sub->parent.close = local_close;
  sub->parent.free = local_free<LocalSubtransport>;
  sub->plan = static_cast<const PushPlan*>(plan);
  *out = &sub->parent;
  return 0;
}

// ---- An in-process sending end for fetches from a repository on this machine ----------------
//
// libgit2's smart protocol client talks to this stream as it would to `git upload-pack` without
// any capability but the remote HEAD's name: the stream advertises the references, takes the
// wants, answers each round of haves (ACK for the first one it holds, NAK before that) and, after
// "done", sends the pack PackPlan writes from the remote's packs, piece by piece as it is read.
// As libgit2's own local transport does, the pack holds what every advertised reference reaches
// (not only the wanted ones) that the fetching side does not hold, so libgit2's tag following
// finds the objects of the remote's tags as before.

struct LocalSender;

struct LocalFetchSubtransport {
  git_smart_subtransport parent{};
  LocalSender* current = nullptr;
};

struct LocalSender {
  git_smart_subtransport_stream parent{};
  LocalFetchSubtransport* owner = nullptr;
  RepoPtr remote;
  std::string out;
  size_t out_pos = 0;
  std::string in;
  enum class Stage { wants, haves, sending } stage = Stage::wants;
  std::vector<git_oid> advertised, common;
  bool acked = false;
  std::unique_ptr<PackPlan> pack;

  ~LocalSender() {
    if (owner && owner->current == this) owner->current = nullptr;
  }

  // The references as `git upload-pack` lists them: HEAD first, then by name, tags peeled.
  int advertise() {
    AdvertisedRefs refs;
    std::string caps;
    git_reference* head_raw = nullptr;
    if (git_reference_lookup(&head_raw, remote.get(), "HEAD") == 0) {
      RefPtr head(head_raw);
      git_oid id;
      if (git_reference_name_to_id(&id, remote.get(), "HEAD") == 0) {
        refs.emplace_back("HEAD", id);
        if (git_reference_type(head.get()) == GIT_REFERENCE_SYMBOLIC)
          caps = std::string("symref=HEAD:") + git_reference_symbolic_target(head.get());
      }
    }
    git_error_clear();
    QGIT_RC(list_refs(remote.get(), &refs));
    for (const auto& r : refs) advertised.push_back(r.second);
    put_advertisement(out, refs, caps, "");
    return 0;
  }

  // The answer to a round of haves, and to "done".
  void answer() {
    if (!common.empty() && !acked) {
      put_pkt(out, "ACK " + oid_hex(&common.front()) + "\n");
      acked = true;
    } else if (acked) {
      put_pkt(out, "ACK " + oid_hex(&common.front()) + "\n");
    } else {
      put_pkt(out, "NAK\n");
    }
  }

  int write(const char* data, size_t len) {
    if (stage == Stage::sending) return 0;
    in.append(data, len);
    size_t at = 0;
    while (stage != Stage::sending) {
      bool malformed = false;
      auto n = pkt_length(std::string_view(in).substr(at), &malformed);
      if (malformed) return fail_with(GIT_ERROR, GIT_ERROR_NET, "invalid fetch request");
      if (!n) break;
      if (*n == 0) {
        at += 4;
        if (stage == Stage::wants)
          stage = Stage::haves;
        else
          answer();
        continue;
      }
      if (in.size() - at < *n) break;
      std::string_view line(in.data() + at + 4, *n - 4);
      at += *n;
      while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      git_oid id;
      if (stage == Stage::wants && line.starts_with("want ") && line.size() >= 45 &&
          git_oid_fromstrn(&id, line.data() + 5, 40) == 0) {
        advertised.push_back(id);  // one of the advertised ones, which all go
      } else if (stage == Stage::haves && line.starts_with("have ") && line.size() >= 45 &&
                 git_oid_fromstrn(&id, line.data() + 5, 40) == 0) {
        git_odb* raw = nullptr;
        QGIT_RC(git_repository_odb(&raw, remote.get()));
        OdbPtr odb(raw);
        if (git_odb_exists(odb.get(), &id)) common.push_back(id);
      } else if (line == "done") {
        answer();
        pack = std::make_unique<PackPlan>();
        QGIT_RC(pack->prepare(remote.get(), new_tips(advertised), common));
        stage = Stage::sending;
      } else {
        return fail_with(GIT_ERROR, GIT_ERROR_NET, "invalid fetch request");
      }
    }
    in.erase(0, at);
    return 0;
  }

  int read(char* buffer, size_t size, size_t* bytes_read) {
    *bytes_read = 0;
    if (out_pos == out.size()) {
      out.clear();
      out_pos = 0;
      if (pack) QGIT_RC(pack->next_piece(&out));  // empty at the end: the stream ends
    }
    hand_out(out, out_pos, buffer, size, bytes_read);
    return 0;
  }
};

int fetch_action(git_smart_subtransport_stream** out, git_smart_subtransport* t, const char* url,
                 git_smart_service_t action) {
  auto* sub = reinterpret_cast<LocalFetchSubtransport*>(t);
  if (action != GIT_SERVICE_UPLOADPACK_LS) {
    if (action != GIT_SERVICE_UPLOADPACK || !sub->current)
      return fail_with(GIT_ERROR, GIT_ERROR_NET, "no fetch in progress");
    *out = &sub->current->parent;
    return 0;
  }
  auto s = std::make_unique<LocalSender>();
  if (int rc = open_local_stream(*s, url, t); rc < 0) return rc;
  s->owner = sub;
  if (sub->current) sub->current->owner = nullptr;
  sub->current = s.release();
  *out = &sub->current->parent;
  return 0;
}

int make_fetch_subtransport(git_smart_subtransport** out, git_transport*, void*) {
  auto* sub = new LocalFetchSubtransport;
  sub->parent.action = fetch_action;
  sub->parent.close = local_close;
  sub->parent.free = local_free<LocalFetchSubtransport>;
  *out = &sub->parent;
  return 0;
}

git_smart_subtransport_definition g_local_send{make_fetch_subtransport, 0, nullptr};

// ---- libgit2's SSH transport with the pack written here --------------------------------------
//
// A stream around libgit2's own SSH stream. Reading the advertisement, it notes the references'
// ids and adds the ".have" line before the flush that ends it. Writing, it passes the commands
// on, and in place of libgit2's pack, when that is the empty pack the ".have" line led to, it
// writes PackPlan's. Anything else passes through as libgit2 wrote it.

struct SshPushSubtransport;

struct SshPushStream {
  git_smart_subtransport_stream parent{};
  git_smart_subtransport_stream* inner = nullptr;
  SshPushSubtransport* owner = nullptr;
  const PushPlan* plan = nullptr;
  // The advertisement.
  bool advertised = false;
  bool have_added = false;
  std::string adv_in;  // read from the server, not yet handed on
  std::string adv_out;
  size_t adv_pos = 0;
  std::vector<git_oid> refs;
  // The client's side.
  bool commands_done = false;
  bool passthrough = false;
  std::string cmd_in;
  std::vector<git_oid> new_ids;
  std::string pack_head;

  ~SshPushStream();

  // Hands on the advertisement's lines as they complete; at its flush adds the ".have" line.
  void take_advertisement() {
    size_t at = 0;
    while (!advertised) {
      bool malformed = false;
      auto len = pkt_length(std::string_view(adv_in).substr(at), &malformed);
      if (malformed) {
        advertised = true;  // not an advertisement this reads: hand on the rest as it is
        break;
      }
      if (!len) break;
      if (*len == 0) {
        if (plan && plan->tip && !refs.empty()) {
          put_pkt(adv_out, oid_hex(&*plan->tip) + " .have\n");
          have_added = true;
        }
        adv_out += "0000";
        at += 4;
        advertised = true;
        break;
      }
      if (adv_in.size() - at < *len) break;
      const std::string_view line(adv_in.data() + at + 4, *len - 4);
      git_oid id;
      // "<id> <name>[\0caps]": only references with an id name what the server has.
      if (line.size() > 41 && line[40] == ' ' && git_oid_fromstrn(&id, line.data(), 40) == 0 &&
          !git_oid_is_zero(&id))
        refs.push_back(id);
      adv_out.append(adv_in, at, *len);
      at += *len;
    }
    if (advertised) {
      adv_out.append(adv_in, at, std::string::npos);  // whatever followed in the same read
      adv_in.clear();
    } else {
      adv_in.erase(0, at);
    }
  }

  int read(char* buffer, size_t size, size_t* bytes_read) {
    *bytes_read = 0;
    while (adv_pos == adv_out.size() && !advertised) {
      char tmp[65536];
      size_t got = 0;
      if (int rc = inner->read(inner, tmp, sizeof tmp, &got); rc < 0) return rc;
      if (got == 0) {  // the end of the stream: what came is handed on as it is
        advertised = true;
        adv_out += adv_in;
        adv_in.clear();
        break;
      }
      adv_in.append(tmp, got);
      take_advertisement();
    }
    if (adv_pos < adv_out.size()) {
      hand_out(adv_out, adv_pos, buffer, size, bytes_read);
      if (adv_pos == adv_out.size()) {
        adv_out.clear();
        adv_pos = 0;
      }
      return 0;
    }
    return inner->read(inner, buffer, size, bytes_read);
  }

  int write(const char* data, size_t len) {
    if (passthrough) return inner->write(inner, data, len);
    if (!commands_done) {
      cmd_in.append(data, len);
      size_t at = 0;
      while (!commands_done) {
        bool malformed = false;
        auto n = pkt_length(std::string_view(cmd_in).substr(at), &malformed);
        if (malformed) return pass_on();
        if (!n) return 0;
        if (*n == 0) {
          commands_done = true;
          at += 4;
          break;
        }
        if (cmd_in.size() - at < *n) return 0;
        git_oid old_id, new_id;
        if (parse_command(std::string_view(cmd_in.data() + at + 4, *n - 4), &old_id, &new_id))
          new_ids.push_back(new_id);
        at += *n;
      }
      if (int rc = inner->write(inner, cmd_in.data(), at); rc < 0) return rc;
      std::string rest = cmd_in.substr(at);
      cmd_in.clear();
      return rest.empty() ? 0 : take_pack(rest.data(), rest.size());
    }
    return take_pack(data, len);
  }

  // The pack's first bytes decide: libgit2's empty pack (header and checksum) is replaced.
  int take_pack(const char* data, size_t len) {
    pack_head.append(data, len);
    if (pack_head.size() >= 12 && (!have_added || !is_empty_pack(pack_head))) return pass_on();
    if (pack_head.size() < 12 + GIT_OID_RAWSZ) return 0;
    if (pack_head.size() > 12 + GIT_OID_RAWSZ) return pass_on();
    passthrough = true;
    const auto tips = new_tips(new_ids);
    if (tips.empty()) return inner->write(inner, pack_head.data(), pack_head.size());
    PackPlan own;
    QGIT_RC(own.prepare(plan->repo, tips, refs));
    return own.write([&](const char* p, size_t n) { return inner->write(inner, p, n); });
  }

  // From here on everything goes to the server as libgit2 wrote it.
  int pass_on() {
    passthrough = true;
    std::string held = std::move(cmd_in);
    held += pack_head;
    cmd_in.clear();
    pack_head.clear();
    return held.empty() ? 0 : inner->write(inner, held.data(), held.size());
  }
};

struct SshPushSubtransport {
  git_smart_subtransport parent{};
  git_smart_subtransport* inner = nullptr;
  const PushPlan* plan = nullptr;
  SshPushStream* current = nullptr;
};

SshPushStream::~SshPushStream() {
  if (inner) inner->free(inner);
  if (owner && owner->current == this) owner->current = nullptr;
}

int ssh_action(git_smart_subtransport_stream** out, git_smart_subtransport* t, const char* url,
               git_smart_service_t action) {
  auto* sub = reinterpret_cast<SshPushSubtransport*>(t);
  git_smart_subtransport_stream* inner = nullptr;
  if (int rc = sub->inner->action(&inner, sub->inner, url, action); rc < 0) return rc;
  if (action != GIT_SERVICE_RECEIVEPACK_LS && action != GIT_SERVICE_RECEIVEPACK) {
    *out = inner;  // a fetch through this transport goes as libgit2 does it
    return 0;
  }
  // The push itself goes on the stream of the advertisement, as libgit2's SSH stream does.
  if (sub->current && sub->current->inner == inner) {
    *out = &sub->current->parent;
    return 0;
  }
  auto* s = new SshPushStream;
  set_stream_functions(s, t);
  s->inner = inner;
  s->owner = sub;
  s->plan = sub->plan;
  if (sub->current) sub->current->owner = nullptr;
  sub->current = s;
  *out = &s->parent;
  return 0;
}

int ssh_close(git_smart_subtransport* t) {
  auto* sub = reinterpret_cast<SshPushSubtransport*>(t);
  return sub->inner->close(sub->inner);
}

void ssh_free(git_smart_subtransport* t) {
  auto* sub = reinterpret_cast<SshPushSubtransport*>(t);
  if (sub->current) {
    sub->current->owner = nullptr;
    sub->current = nullptr;
  }
  sub->inner->free(sub->inner);
  delete sub;
}

int make_ssh_subtransport(git_smart_subtransport** out, git_transport* owner, void* plan) {
  git_smart_subtransport* inner = nullptr;
  if (int rc = git_smart_subtransport_ssh(&inner, owner, nullptr); rc < 0) return rc;
  auto* sub = new SshPushSubtransport;
  sub->parent.action = ssh_action;
  sub->parent.close = ssh_close;
  sub->parent.free = ssh_free;
  sub->inner = inner;
  sub->plan = static_cast<const PushPlan*>(plan);
  *out = &sub->parent;
  return 0;
}

// Whether libgit2 takes `url` for an SSH remote: its SSH prefixes, or a colon in a URL of no other
// scheme it knows (the scp-like "user@host:path").
bool is_ssh_url(const std::string& url) {
  for (const char* p : {"ssh://", "ssh+git://", "git+ssh://"})
    if (url.starts_with(p)) return true;
  for (const char* p : {"git://", "http://", "https://", "file://"})
    if (url.starts_with(p)) return false;
  return url.find(':') != std::string::npos;
}

}  // namespace

Result<void> chunk_fetched_packs(git_repository* repo) {
  Buf objects;
  QGIT(git_repository_item_path(&objects.b, repo, GIT_REPOSITORY_ITEM_OBJECTS));
  std::string folder = objects.str();
  if (!folder.ends_with('/')) folder += '/';
  folder += "pack";
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return {};  // libgit2's own store decides
  git_odb* raw = nullptr;
  QGIT(git_repository_odb(&raw, repo));
  OdbPtr odb(raw);
  auto store = std::make_unique<ChunkedPackStore>();
  QGIT(git_odb_init_backend(&store->parent, GIT_ODB_BACKEND_VERSION));
  store->pack_folder = std::move(folder);
  store->parent.writepack = store_writepack;
  store->parent.exists = store_exists;
  store->parent.refresh = store_refresh;
  store->parent.foreach = store_foreach;
  store->parent.free = store_free;
  // Above libgit2's own stores (loose 1, packed 2), so its pack writer is the one used.
  QGIT(git_odb_add_backend(odb.get(), &store->parent, 100));
  store.release();
  return {};
}

int fetch_transport(git_transport** out, git_remote* owner, void*) {
  *out = nullptr;
  const char* url = git_remote_url(owner);
  if (!url || !local_path(url)) return 0;  // libgit2 chooses its own transport
  return git_transport_smart(out, owner, &g_local_send);
}

int push_transport(git_transport** out, git_remote* owner, void* payload) {
  *out = nullptr;
  auto* plan = static_cast<PushPlan*>(payload);
  const char* push_url = git_remote_pushurl(owner);
  const char* url = push_url && *push_url ? push_url : git_remote_url(owner);
  if (!url) return 0;  // libgit2 chooses its own transport
  if (local_path(url)) {
    plan->local = {make_subtransport, 0, plan};
    return git_transport_smart(out, owner, &plan->local);
  }
  if (is_ssh_url(url) && plan->repo && plan->tip) {
    plan->ssh = {make_ssh_subtransport, 0, plan};
    return git_transport_smart(out, owner, &plan->ssh);
  }
  return 0;
}

}  // namespace quilm::git
