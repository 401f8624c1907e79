/*
 * Streams a git pack holding what a set of tips needs and the receiving end lacks, copying stored
 * entries out of existing packs where it can. prepare() first marks the trees and blobs behind the
 * haves, then gathers the wanted ids, then sorts each into the reused list or libgit2's pack
 * builder. next_piece() then emits header, reused entries, the builder's entries and the SHA-1
 * trailer through a phase kept in State, and write() loops over it into a sink. Call prepare()
 * once before reading pieces, because the header carries the final object count.
 */
#include "git/pack_stream.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/fs.h"
#include "core/unique_fd.h"
#include "git/handles.h"

namespace quilm::git {

namespace {

// A target and not a hard limit: an entry is appended whole, so one large blob makes a piece
// bigger than this.
constexpr size_t kPiece = 1 << 20;
constexpr size_t kOid = GIT_OID_RAWSZ;

// An object id is itself hash output and so evenly spread, which lets its leading bytes serve as
// the bucket hash. The memcpy avoids an unaligned read.
struct OidHash {
  size_t operator()(const git_oid& o) const {
    size_t h;
    std::memcpy(&h, o.id, sizeof h);
    return h;
  }
};
struct OidEq {
  bool operator()(const git_oid& a, const git_oid& b) const { return std::memcmp(a.id, b.id, kOid) == 0; }
};
using OidSet = std::unordered_set<git_oid, OidHash, OidEq>;

// Index and pack store their numbers big-endian. Reading byte by byte also works at unaligned
// positions in the mapping.
uint32_t be32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
uint64_t be64(const unsigned char* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

// The function-local static is built on the first call and is safe to reach from several threads.
// Each slot is the CRC of one byte value under the reflected CRC-32 polynomial.
const std::array<uint32_t, 256>& crc_table() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}
// The same CRC-32 that a version-2 index stores for each entry, so reuse() can compare the two
// directly.
uint32_t crc32_of(const unsigned char* p, size_t n) {
  const auto& t = crc_table();
  uint32_t c = 0xffffffffu;
  for (size_t i = 0; i < n; ++i) c = t[(c ^ p[i]) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

// A file mapped for reading; nothing when it cannot be.
struct Mapping {
  const unsigned char* data = nullptr;
  size_t size = 0;
  Mapping() = default;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (data) ::munmap(const_cast<unsigned char*>(data), size);
  }
  bool open(const std::string& path) {
    // A pack is a file of the user's repository: anything but a regular file is no pack.
    const int fd = quilm::fs::open_placed(path).value_or(UniqueFd()).release();
    if (fd < 0) return false;
    struct stat st {};
    // mmap refuses a length of zero, so an empty file counts as not opened.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      // The mapping outlives the descriptor, which can therefore be closed straight away. The
      // destructor unmaps it.
      void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        data = static_cast<const unsigned char*>(p);
        size = static_cast<size_t>(st.st_size);
      }
    }
    ::close(fd);
    return data != nullptr;
  }
};

// One pack of the repository with its version-2 index. Anything that does not look like a whole,
// matching pair leaves the pack out, so its objects go through the library.
struct PackFile {
  Mapping idx, pack;
  uint32_t count = 0;
  // These five pointers lead into the idx mapping and own nothing, so they last as long as this
  // object does.
  const unsigned char* fanout = nullptr;
  const unsigned char* oids = nullptr;
  const unsigned char* crcs = nullptr;
  const unsigned char* offsets = nullptr;
  const unsigned char* large = nullptr;
  size_t large_count = 0;
  // The entries by position in the pack (offset, index position), made once it is needed.
  std::vector<std::pair<uint64_t, uint32_t>> by_offset;

  bool open(const std::string& idx_path, const std::string& pack_path) {
    if (!idx.open(idx_path) || !pack.open(pack_path)) return false;
    const unsigned char* d = idx.data;
    // 4 bytes of magic, 4 of version, then 256 fan-out counters of 4 bytes: 1032 bytes before the
    // first id.
    const size_t header = 8 + 256 * 4;
    if (idx.size < header + 2 * kOid || std::memcmp(d, "\377tOc", 4) != 0 || be32(d + 4) != 2) return false;
    fanout = d + 8;
    // Each fan-out slot counts the ids whose first byte is at most the slot's number, so the last
    // slot is the total.
    count = be32(fanout + 255 * 4);
    // The counters must not fall. As the last one is count, this keeps the ranges find() searches
    // inside the id table.
    for (int i = 1; i < 256; ++i)
      if (be32(fanout + i * 4) < be32(fanout + (i - 1) * 4)) return false;
    // Every entry takes 20 + 4 + 4 bytes, and two checksums close the file. With 3 entries that is
    // 1032 + 84 + 40 = 1156, so an index of 1172 bytes has 16 left over, which makes two 8-byte
    // large offsets.
    const size_t fixed = header + size_t(count) * (kOid + 4 + 4) + 2 * kOid;
    if (idx.size < fixed || (idx.size - fixed) % 8 != 0) return false;
    oids = fanout + 256 * 4;
    crcs = oids + size_t(count) * kOid;
    offsets = crcs + size_t(count) * 4;
    large = offsets + size_t(count) * 4;
    large_count = (idx.size - fixed) / 8;
    // The pack: its header names as many objects, and its checksum is the one the index recorded.
    const unsigned char* p = pack.data;
    if (pack.size < 12 + kOid || std::memcmp(p, "PACK", 4) != 0 || (be32(p + 4) != 2 && be32(p + 4) != 3) ||
        be32(p + 8) != count)
      return false;
    // The index ends with the pack's checksum followed by its own, hence the step back of two ids.
    // Only the recorded values are compared here; an entry's bytes are checked against its CRC in
    // reuse().
    return std::memcmp(pack.data + pack.size - kOid, idx.data + idx.size - 2 * kOid, kOid) == 0;
  }

  // The index position of `id`, or -1.
  int64_t find(const git_oid& id) const {
    const unsigned first = id.id[0];
    // The fan-out narrows the search to ids sharing the first byte. For first byte 5 with slot 4
    // at 10 and slot 5 at 13, positions 10 to 12 are searched; byte 0 has no slot before it and
    // starts at 0.
    uint32_t lo = first ? be32(fanout + (first - 1) * 4) : 0, hi = be32(fanout + first * 4);
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      const int c = std::memcmp(oids + size_t(mid) * kOid, id.id, kOid);
      if (c == 0) return mid;
      if (c < 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    return -1;
  }

  // The entry's offset, or none when the index names one outside the pack.
  std::optional<uint64_t> offset_of(uint32_t i) const {
    const uint32_t v = be32(offsets + size_t(i) * 4);
    uint64_t off = v;
    // A set top bit means the other 31 bits are a position in the large table. 0x80000001 reads
    // the second 8-byte offset there, provided the table has one.
    if (v & 0x80000000u) {
      const size_t k = v & 0x7fffffffu;
      if (k >= large_count) return std::nullopt;
      off = be64(large + k * 8);
    }
    // An entry can start neither inside the 12-byte pack header nor in the trailing checksum.
    if (off < 12 || off >= pack.size - kOid) return std::nullopt;
    return off;
  }

  // Must succeed before end_of() or at_offset() is used, as both search the sorted list. A
  // repeated call is cheap. On failure the list is left empty, so no half-filled list remains.
  bool index_offsets() {
    if (!by_offset.empty() || count == 0) return true;
    by_offset.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      auto off = offset_of(i);
      if (!off) {
        by_offset.clear();
        return false;
      }
      by_offset.emplace_back(*off, i);
    }
    std::sort(by_offset.begin(), by_offset.end());
    // Two ids at one offset would leave it unclear which object a delta's base is, so such a pack
    // is refused.
    for (size_t i = 1; i < by_offset.size(); ++i)
      if (by_offset[i].first == by_offset[i - 1].first) {
        by_offset.clear();
        return false;
      }
    return true;
  }

  // Where the entry at `off` ends (the next entry, or the pack's checksum).
  uint64_t end_of(uint64_t off) const {
    // Pairing the offset with the largest index position steps past the entry at `off` itself.
    // With entries at 12, 150 and 400, end_of(12) is 150 and end_of(400) is the start of the
    // checksum.
    auto it = std::upper_bound(by_offset.begin(), by_offset.end(), std::make_pair(off, UINT32_MAX));
    return it == by_offset.end() ? pack.size - kOid : it->first;
  }
  // The index position of the entry at `off`, or -1.
  int64_t at_offset(uint64_t off) const {
    auto it = std::lower_bound(by_offset.begin(), by_offset.end(), std::make_pair(off, uint32_t(0)));
    return it != by_offset.end() && it->first == off ? it->second : -1;
  }
};

// The packs of the repository's own object folder.
std::vector<std::unique_ptr<PackFile>> open_packs(git_repository* repo) {
  std::vector<std::unique_ptr<PackFile>> out;
  Buf objects;
  // Failure here is not fatal: with no packs listed, classify() hands every object to the pack
  // builder.
  if (git_repository_item_path(&objects.b, repo, GIT_REPOSITORY_ITEM_OBJECTS) != 0) {
    git_error_clear();
    return out;
  }
  std::string folder = objects.str();
  if (!folder.ends_with('/')) folder += '/';
  folder += "pack/";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return out;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.starts_with("pack-") && name.ends_with(".idx")) names.push_back(name);
  }
  ::closedir(dir);
  // readdir gives no fixed order. Sorting makes the choice of the first pack holding an object
  // repeatable.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    auto p = std::make_unique<PackFile>();
    const std::string base = folder + name.substr(0, name.size() - 4);
    if (p->open(base + ".idx", base + ".pack")) out.push_back(std::move(p));
  }
  return out;
}

struct EntryHeader {
  int type = 0;
  uint64_t size = 0;
  size_t length = 0;  // bytes of the type-and-size header
};
// The first byte holds the type in bits 4 to 6 and the low 4 size bits; each further byte adds 7
// higher bits while the top bit is set. The bytes FC 12 give type 7 and size 12 + (18 << 4) = 300,
// with length 2.
std::optional<EntryHeader> read_entry_header(const unsigned char* p, size_t avail) {
  if (avail == 0) return std::nullopt;
  EntryHeader h;
  unsigned char c = p[0];
  h.type = (c >> 4) & 7;
  h.size = c & 15;
  int shift = 4;
  size_t i = 1;
  while (c & 0x80) {
    // Stops at the end of the entry, and before a shift that could push size bits out of 64.
    // Shifts run 4, 11 and so on to 53, so a ninth continuation byte is refused.
    if (i >= avail || shift > 57) return std::nullopt;
    c = p[i++];
    h.size |= uint64_t(c & 0x7f) << shift;
    shift += 7;
  }
  h.length = i;
  return h;
}

// The reverse of read_entry_header(). A byte is held back until it is known whether more follow,
// since only then can its continuation bit be set: type 7 with size 300 comes out as FC 12.
void put_entry_header(std::string& out, int type, uint64_t size) {
  unsigned char c = static_cast<unsigned char>(type << 4 | (size & 15));
  size >>= 4;
  while (size) {
    out.push_back(static_cast<char>(c | 0x80));
    c = size & 0x7f;
    size >>= 7;
  }
  out.push_back(static_cast<char>(c));
}

// The pack's running checksum.
struct PackHash {
  // Declared before `ok`, whose initialiser uses it.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1;
  PackHash() = default;
  PackHash(const PackHash&) = delete;
  PackHash& operator=(const PackHash&) = delete;
  ~PackHash() { EVP_MD_CTX_free(ctx); }
  // A failure sticks in `ok` and is reported by finish(), so callers need not check each add.
  void add(const void* data, size_t n) { ok = ok && EVP_DigestUpdate(ctx, data, n) == 1; }
  // The checksum appended to `out`, or the library error.
  int finish(std::string* out) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok || EVP_DigestFinal_ex(ctx, digest, &len) != 1 || len != kOid) {
      git_error_set_str(GIT_ERROR_SHA, "cannot compute the pack checksum");
      return GIT_ERROR;
    }
    out->append(reinterpret_cast<const char*>(digest), kOid);
    return 0;
  }
};

using PackBuilderPtr = GitPtr<git_packbuilder, git_packbuilder_free>;
using WalkPtr = GitPtr<git_revwalk, git_revwalk_free>;

}  // namespace

// Members up to `rest` are filled by collect() and classify(); those after it track how far
// writing has got.
struct PackPlan::State {
  struct Wanted {
    git_oid id;
    std::string name;
  };
  // A byte range of a mapped pack to be copied out. The pack pointer stays valid because State
  // owns each PackFile through a unique_ptr, so its address does not move with the vector.
  struct Reused {
    const PackFile* pack;
    uint64_t offset, end;
    // A delta stored against an offset: sent against the base's id instead.
    bool rewrite = false;
    // The next two are set only for a rewritten delta: where its compressed data starts, and the
    // inflated size of the delta from the old entry header.
    uint64_t data_offset = 0;
    uint64_t size = 0;
    git_oid base{};
  };

  git_repository* repo = nullptr;
  std::vector<Wanted> wanted;  // in the order found
  OidSet seen, uninteresting;
  std::vector<std::unique_ptr<PackFile>> packs;
  std::vector<Reused> reused;
  PackBuilderPtr rest;  // everything else, through the library
  // Writing.
  enum class Phase { header, stored, library, checksum, done } phase = Phase::header;
  size_t next_reused = 0;
  std::string rest_pack;
  size_t rest_pos = 0;
  PackHash hash;

  // True only the first time an id is met and only if the receiving end is not known to have it.
  // This keeps `wanted` free of duplicates, and means `uninteresting` has to be filled first.
  bool take(const git_oid& id, const char* name) {
    if (uninteresting.count(id) || !seen.insert(id).second) return false;
    wanted.push_back({id, name ? name : ""});
    return true;
  }

  // A tree and what it holds: marked as present at the receiving end, or taken where it is not.
  int walk_tree(const git_oid& id, const char* name, bool present) {
    // A tree already marked or taken has had its contents handled as well, so the whole subtree is
    // skipped. This keeps a long history with mostly unchanged folders affordable.
    if (present ? !uninteresting.insert(id).second : !take(id, name)) return 0;
    git_tree* raw = nullptr;
    if (int rc = git_tree_lookup(&raw, repo, &id); rc < 0) return rc;
    TreePtr tree(raw);
    for (size_t i = 0, n = git_tree_entrycount(tree.get()); i < n; ++i) {
      const git_tree_entry* e = git_tree_entry_byindex(tree.get(), i);
      const git_oid& entry = *git_tree_entry_id(e);
      switch (git_tree_entry_type(e)) {
        case GIT_OBJECT_TREE:
          if (int rc = walk_tree(entry, git_tree_entry_name(e), present); rc < 0) return rc;
          break;
        case GIT_OBJECT_BLOB:
          if (present)
            uninteresting.insert(entry);
          else
            take(entry, git_tree_entry_name(e));
          break;
        default:  // a submodule's commit is not ours to send
          break;
      }
    }
    return 0;
  }

  // The haves come before the tips because take() consults the marks they leave. Commits are held
  // back by the revision walk's hide, trees and blobs by `uninteresting`.
  int collect(const std::vector<git_oid>& tips, const std::vector<git_oid>& haves) {
    git_revwalk* raw = nullptr;
    if (int rc = git_revwalk_new(&raw, repo); rc < 0) return rc;
    WalkPtr walk(raw);
    git_revwalk_sorting(walk.get(), GIT_SORT_TIME);
    for (const auto& h : haves) {
      const int rc = git_revwalk_hide(walk.get(), &h);
      // The receiving end may name objects this repository does not hold or that lead to no
      // commit. Those haves are skipped; other errors end the run.
      if (rc < 0 && rc != GIT_ENOTFOUND && rc != GIT_EINVALIDSPEC && rc != GIT_EPEEL) return rc;
      if (rc < 0) {
        git_error_clear();
        continue;
      }
      // The receiving end has every tree and blob of the commit it names.
      git_object* named = nullptr;
      git_object* peeled = nullptr;
      if (git_object_lookup(&named, repo, &h, GIT_OBJECT_ANY) < 0 ||
          git_object_peel(&peeled, named, GIT_OBJECT_COMMIT) < 0) {
        git_object_free(named);
        git_error_clear();
        continue;
      }
      git_object_free(named);
      CommitPtr commit(reinterpret_cast<git_commit*>(peeled));
      // Only the tree of the named commit is marked, not those of its ancestors. An object found
      // just in older history is sent again if a wanted commit uses it.
      if (int mrc = walk_tree(*git_commit_tree_id(commit.get()), nullptr, true); mrc < 0) return mrc;
    }
    // Commits are walked; a tag goes with what it names; a tree or blob goes on its own.
    for (const auto& t : tips) {
      git_oid id = t;
      // Follows a chain of tags, taking each one, until something other than a tag is reached.
      for (;;) {
        git_object* named = nullptr;
        if (int rc = git_object_lookup(&named, repo, &id, GIT_OBJECT_ANY); rc < 0) return rc;
        ObjectPtr obj(named);
        const git_object_t type = git_object_type(obj.get());
        if (type == GIT_OBJECT_TAG) {
          take(id, nullptr);
          // The id is copied out before `obj` releases the tag at the end of this round.
          id = *git_tag_target_id(reinterpret_cast<git_tag*>(obj.get()));
          continue;
        }
        int rc = 0;
        if (type == GIT_OBJECT_COMMIT)
          rc = git_revwalk_push(walk.get(), &id);
        else if (type == GIT_OBJECT_TREE)
          rc = walk_tree(id, nullptr, false);
        else
          take(id, nullptr);
        if (rc < 0) return rc;
        break;
      }
    }
    git_oid id;
    int rc;
    while ((rc = git_revwalk_next(&id, walk.get())) == 0) {
      if (!take(id, nullptr)) continue;
      git_commit* c = nullptr;
      if (int lrc = git_commit_lookup(&c, repo, &id); lrc < 0) return lrc;
      CommitPtr commit(c);
      if (int trc = walk_tree(*git_commit_tree_id(commit.get()), nullptr, false); trc < 0) return trc;
    }
    // GIT_ITEROVER is the normal end of the walk; any other code is a real failure.
    if (rc != GIT_ITEROVER) return rc;
    git_error_clear();
    return 0;
  }

  // Which objects go out as stored: the first pack holding each one decides.
  int classify() {
    packs = open_packs(repo);
    // For each wanted object, the pack number and its index position there, or -1 when no pack has
    // it.
    std::vector<std::pair<int, int64_t>> where(wanted.size(), {-1, -1});
    std::vector<size_t> per_pack(packs.size(), 0);
    for (size_t i = 0; i < wanted.size(); ++i)
      for (size_t p = 0; p < packs.size(); ++p)
        if (int64_t k = packs[p]->find(wanted[i].id); k >= 0) {
          where[i] = {static_cast<int>(p), k};
          ++per_pack[p];
          break;
        }
    // Reading a pack's entries by position costs a sort of its whole index: worth it only when a
    // good part of the pack goes out.
    std::vector<bool> usable(packs.size(), false);
    // At least one sixteenth of the pack must be wanted: a pack of 16000 objects needs 1000.
    // index_offsets() stands last so that the sort runs only for packs past that test.
    for (size_t p = 0; p < packs.size(); ++p)
      usable[p] = per_pack[p] > 0 && per_pack[p] * 16 >= packs[p]->count && packs[p]->index_offsets();
    // Filled completely before the first reuse() call, since a delta may come earlier in `wanted`
    // than its base. A base that reuse() then turns down still goes out through the pack builder,
    // so the delta keeps its base.
    std::unordered_map<git_oid, int, OidHash, OidEq> chosen_pack;
    for (size_t i = 0; i < wanted.size(); ++i)
      if (where[i].first >= 0 && usable[where[i].first]) chosen_pack.emplace(wanted[i].id, where[i].first);

    git_packbuilder* raw = nullptr;
    if (int rc = git_packbuilder_new(&raw, repo); rc < 0) return rc;
    rest.reset(raw);
    // Each wanted object ends up in exactly one place, `reused` or the builder, which is what
    // makes object_count() a plain sum.
    for (size_t i = 0; i < wanted.size(); ++i) {
      if (where[i].first >= 0 && usable[where[i].first] &&
          reuse(*packs[where[i].first], where[i].first, static_cast<uint32_t>(where[i].second), chosen_pack))
        continue;
      if (int rc = git_packbuilder_insert(rest.get(), &wanted[i].id,
                                          wanted[i].name.empty() ? nullptr : wanted[i].name.c_str());
          rc < 0)
        return rc;
    }
    return 0;
  }

  // Decides whether one stored entry can be copied. False means the caller gives the object to the
  // pack builder; nothing is recorded before success.
  bool reuse(const PackFile& pack, int pack_no, uint32_t k,
             const std::unordered_map<git_oid, int, OidHash, OidEq>& chosen_pack) {
    auto off = pack.offset_of(k);
    if (!off) return false;
    const uint64_t end = pack.end_of(*off);
    if (end <= *off) return false;
    const unsigned char* p = pack.pack.data + *off;
    const size_t avail = end - *off;
    // The CRC covers the entry's header and compressed data, so damage on disk is found before the
    // raw bytes are passed on. No inflating is needed for it.
    if (crc32_of(p, avail) != be32(pack.crcs + size_t(k) * 4)) return false;
    auto h = read_entry_header(p, avail);
    if (!h) return false;
    Reused r{&pack, *off, end};
    // A whole object does not depend on where it lies in a pack, so its entry is copied byte for
    // byte.
    if (h->type >= GIT_OBJECT_COMMIT && h->type <= GIT_OBJECT_TAG) {
      reused.push_back(r);
      return true;
    }
    git_oid base;
    size_t data_at = h->length;
    // The base is given as a distance back within the old pack. Entries land at other positions in
    // the new one, so the distance is replaced by the base's id.
    if (h->type == GIT_OBJECT_OFS_DELTA) {
      size_t i = h->length;
      if (i >= avail) return false;
      unsigned char c = p[i++];
      uint64_t back = c & 127;
      while (c & 128) {
        if (i >= avail || back > (UINT64_MAX >> 8)) return false;
        c = p[i++];
        // The added 1 means longer forms start where shorter ones end: one byte reaches 127, 80 00
        // is 128, and 81 00 is ((1 + 1) << 7) = 256. The test above stops the shift from
        // overflowing.
        back = ((back + 1) << 7) | (c & 127);
      }
      // Zero would make the entry its own base, and a distance beyond the offset would wrap the
      // subtraction below.
      if (back == 0 || back > *off) return false;
      const int64_t b = pack.at_offset(*off - back);
      if (b < 0) return false;
      std::memcpy(base.id, pack.oids + size_t(b) * kOid, kOid);
      data_at = i;
      r.rewrite = true;
      r.data_offset = *off + data_at;
      r.size = h->size;
    } else if (h->type == GIT_OBJECT_REF_DELTA) {
      // A delta that already names its base by id needs no rewriting; the id is read only to check
      // that the base goes out too.
      if (h->length + kOid > avail) return false;
      std::memcpy(base.id, p + h->length, kOid);
    } else {
      return false;
    }
    // Only against a base that goes out from this same pack, where bases lie before their deltas:
    // so no two entries can name each other.
    auto it = chosen_pack.find(base);
    if (it == chosen_pack.end() || it->second != pack_no) return false;
    r.base = base;
    reused.push_back(r);
    return true;
  }
};

PackPlan::PackPlan() : s_(std::make_unique<State>()) {}
PackPlan::~PackPlan() = default;

int PackPlan::prepare(git_repository* repo, const std::vector<git_oid>& tips,
                      const std::vector<git_oid>& haves) {
  s_->repo = repo;
  if (int rc = s_->collect(tips, haves); rc < 0) return rc;
  return s_->classify();
}

// Meaningful once prepare() has succeeded.
size_t PackPlan::object_count() const {
  return s_->reused.size() + (s_->rest ? git_packbuilder_object_count(s_->rest.get()) : 0);
}

// One call may run through several phases, as each block hands on to the next while there is room.
// An empty piece with 0 returned means the pack is complete; before that every successful call
// yields bytes.
int PackPlan::next_piece(std::string* piece) {
  piece->clear();
  auto& st = *s_;
  if (st.phase == State::Phase::done) return 0;
  if (st.phase == State::Phase::header) {
    const size_t total = object_count();
    // The explicit length is needed because the version number contains zero bytes.
    piece->assign("PACK\0\0\0\2", 8);
    // The count goes out as four big-endian bytes: 300 becomes 00 00 01 2C.
    for (int shift = 24; shift >= 0; shift -= 8) piece->push_back(static_cast<char>(total >> shift));
    st.phase = State::Phase::stored;
  }
  if (st.phase == State::Phase::stored) {
    for (; st.next_reused < st.reused.size() && piece->size() < kPiece; ++st.next_reused) {
      const auto& r = st.reused[st.next_reused];
      const char* data = reinterpret_cast<const char*>(r.pack->pack.data);
      if (r.rewrite) {
        put_entry_header(*piece, GIT_OBJECT_REF_DELTA, r.size);
        piece->append(reinterpret_cast<const char*>(r.base.id), kOid);
        piece->append(data + r.data_offset, r.end - r.data_offset);
      } else {
        piece->append(data + r.offset, r.end - r.offset);
      }
    }
    if (st.next_reused == st.reused.size()) st.phase = State::Phase::library;
  }
  // When stored entries have already filled the piece, the builder's work waits for the next call.
  if (st.phase == State::Phase::library && piece->size() < kPiece) {
    // The build happens once: `rest_pack` stays filled until its last byte is handed out, and the
    // phase moves on at that moment. With nothing in the builder, the phase passes straight to the
    // checksum.
    if (st.rest_pack.empty() && st.rest && git_packbuilder_object_count(st.rest.get()) > 0) {
      // The library's pack without its own header and checksum: its entries name their bases by id.
      Buf built;
      if (int rc = git_packbuilder_write_buf(&built.b, st.rest.get()); rc < 0) return rc;
      if (built.b.size < 12 + kOid) {
        git_error_set_str(GIT_ERROR_INVALID, "the pack builder wrote no pack");
        return GIT_ERROR;
      }
      st.rest_pack.assign(built.b.ptr + 12, built.b.size - 12 - kOid);
      st.rest_pos = 0;
    }
    const size_t n = std::min(st.rest_pack.size() - st.rest_pos, kPiece);
    piece->append(st.rest_pack, st.rest_pos, n);
    st.rest_pos += n;
    if (st.rest_pos == st.rest_pack.size()) {
      // Assigning a fresh string gives the memory back, which clear() need not do.
      st.rest_pack = std::string();
      st.phase = State::Phase::checksum;
    }
  }
  // Has to come after all content is in the piece and before the trailer is appended, because the
  // checksum covers everything except itself.
  st.hash.add(piece->data(), piece->size());
  if (st.phase == State::Phase::checksum) {
    if (int rc = st.hash.finish(piece); rc < 0) return rc;
    st.phase = State::Phase::done;
  }
  return 0;
}

// A negative result from the sink stops the writing and is returned as is. The buffer is reused
// for the next piece, so the sink must not keep the pointer.
int PackPlan::write(const PackSink& sink) {
  std::string piece;
  for (;;) {
    if (int rc = next_piece(&piece); rc < 0) return rc;
    if (piece.empty()) return 0;
    if (int rc = sink(piece.data(), piece.size()); rc < 0) return rc;
  }
}

}  // namespace quilm::git
