// Repositories made with the git program for the git area's tests, in a private HOME.
#pragma once

#include <git2.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace quilm::git_test {

namespace sfs = std::filesystem;
using quilm::testing::slurp;
using quilm::testing::TempDir;
using quilm::testing::write;

// The private HOME every test of this program runs under: git's and libgit2's configuration come
// from there alone (set before any thread starts, in the test program's static initialisation).
const sfs::path& test_home();

struct Run {
  int code = -1;
  std::string out;
  std::string err;
};

// `git -C dir args...`, with both outputs.
Run git_in(const sfs::path& dir, std::vector<std::string> args, const std::string& input = {});
// The trimmed standard output of a git run that must succeed.
std::string git_ok(const sfs::path& dir, std::vector<std::string> args);
// `sh -c script` in `dir`.
Run sh(const sfs::path& dir, const std::string& script);

// A fresh repository on "main" with one commit holding `a.txt`.
sfs::path make_repo(const sfs::path& dir, bool commit = true);

// Commits `first` .. `first + count - 1`, each changing one line of the 400 of "big.txt", so that
// git's packing stores most versions as deltas of others.
void commit_line_edits(const sfs::path& repo, int first, int count);
// The delta entries of the repository's packs, as `git verify-pack -v` counts them.
int packed_deltas(const sfs::path& repo);
// Changes the recorded checksum of every other entry in the index of each of the repository's
// packs (the entries themselves stay whole).
void alter_index_checksums(const sfs::path& repo);

}  // namespace quilm::git_test
