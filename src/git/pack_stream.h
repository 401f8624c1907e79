// A pack of the objects a receiving end lacks, built from the repository's own packs where it can.
#pragma once

#include <git2.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quilm::git {

// Takes the pack's bytes in order; answers a libgit2 code (negative to stop).
using PackSink = std::function<int(const char* data, size_t size)>;

// The objects reachable from `tips` that a receiving end which has `haves` lacks, chosen as
// libgit2's pack builder chooses them: the commits of a walk from the tips that hides the haves,
// with the trees and blobs of those commits that the haves' own trees do not hold.
//
// Entries stored in the repository's packs go out as they are stored: whole objects byte for byte,
// deltas against an object that goes out from the same pack as references to it by id. Everything
// else (loose objects, objects of other stores, entries whose checksum does not match) goes
// through libgit2's pack builder, with its own delta search among them.
class PackPlan {
 public:
  PackPlan();
  ~PackPlan();
  PackPlan(const PackPlan&) = delete;
  PackPlan& operator=(const PackPlan&) = delete;

  // Answers a libgit2 code with its error set.
  int prepare(git_repository* repo, const std::vector<git_oid>& tips, const std::vector<git_oid>& haves);
  size_t object_count() const;
  // The pack (header, entries, checksum), in pieces of about a megabyte, once.
  int write(const PackSink& sink);
  // The same a piece at a time: the next one in `piece`, empty once the pack is out.
  int next_piece(std::string* piece);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace quilm::git
