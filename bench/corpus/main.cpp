// Writes the synthetic history corpus into a folder (a HOME layout) and lists what it wrote.
//
//   bench_corpus <home> [bytes=2147483648] [sessions=10000] [workspaces=40] [seed=1]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "corpus.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_corpus <home> [bytes] [sessions] [workspaces] [seed]\n");
    return 2;
  }
  quilm::bench::corpus::Knobs k;
  if (argc > 2) k.bytes = std::strtoull(argv[2], nullptr, 10);
  if (argc > 3) k.sessions = std::strtoull(argv[3], nullptr, 10);
  if (argc > 4) k.workspaces = std::strtoull(argv[4], nullptr, 10);
  if (argc > 5) k.seed = std::strtoull(argv[5], nullptr, 10);
  auto sessions = quilm::bench::corpus::generate(argv[1], k);
  std::uint64_t total = 0;
  for (const auto& s : sessions) total += s.bytes;
  std::printf("%zu sessions, %llu bytes under %s\n", sessions.size(), static_cast<unsigned long long>(total),
              argv[1]);
  return 0;
}
