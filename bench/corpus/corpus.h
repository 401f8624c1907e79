// The synthetic transcript corpus every history benchmark runs on: engine homes shaped like the
// real programs' (Claude projects with long lines, dated and archived Codex rollouts with a large
// session_meta and sub-agent rollouts, pi sessions, zstd DSH logs), deterministic by seed; the
// line shapes of kimi, grok and minimax transcripts, and (stores.h) OpenCode's database and JSON
// tree and Antigravity's conversation databases.
//
// Sizes are heavy-tailed (most files 20 KB – 2 MB, a few far larger), lines carry base64 images now
// and then, some files use CRLF, hold junk lines or end in an unterminated line, one session holds
// a single 50 MB line, about a fifth of the text is Chinese, and words follow a Zipf law over a
// fixed vocabulary.
#pragma once

#include <fmt/format.h>
#include <zstd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

namespace quilm::bench::corpus {

namespace stdfs = std::filesystem;

// The inputs of generate(), where bytes / sessions becomes the mean size handed to session_size().
// Every random choice comes from one generator started at seed, so the same knobs and home give
// the same ids, sizes and text with a given standard library. Adding, removing or reordering a
// single draw changes everything generated after it.
struct Knobs {
  // A target for the uncompressed text: 2 GiB over 10000 sessions gives a mean of 214748 bytes.
  // The 50 MB session that generate() appends comes on top of it.
  std::uint64_t bytes = std::uint64_t{2} << 30;  // total transcript bytes (approximate)
  std::uint64_t sessions = 10000;
  // Must be at least 1 when sessions is not 0, because generate() picks a workspace by taking a
  // random number modulo this count.
  std::uint64_t workspaces = 40;
  std::uint64_t seed = 1;
};

// One written file as generate() reports it. For the dsh engine, bytes is the compressed size on
// disk, not the length of the text.
struct Session {
  std::string engine;
  std::string id;
  std::string workspace;
  stdfs::path path;
  std::uint64_t bytes = 0;
};

// Keeps a reference to the caller's generator, which must outlive it. The constructor draws
// nothing, while each non-empty text() call advances the shared generator and so shifts all later
// draws.
class Words {
 public:
  explicit Words(std::mt19937_64& rng) : rng_(rng) {
    static const char* latin[] = {"the",    "file",    "build",  "test",   "error",  "function", "value",
                                  "return", "session", "index",  "parse",  "cache",  "thread",   "lock",
                                  "write",  "read",    "merge",  "branch", "commit", "query",    "table",
                                  "column", "network", "socket", "buffer", "vector"};
    static const char* han[] = {"文件", "构建", "测试", "错误", "函数", "返回", "会话", "索引",
                                "解析", "缓存", "线程", "写入", "读取", "分支", "提交", "查询"};
    for (const char* w : latin) vocab_.emplace_back(w);
    // These fillers follow the 26 English words, so the real words hold the first and most
    // frequent ranks of a 2026-word vocabulary. For i = 3 the product is 23757, which gives
    // "w3x757".
    for (int i = 0; i < 2000; ++i) vocab_.push_back(fmt::format("w{}x{}", i, i * 7919 % 1000));
    for (const char* w : han) han_.emplace_back(w);
    // The sum of 1/r over all ranks, about 8.19 for 2026 words. Dividing by it turns the weights
    // into probabilities, so rank 1 gets about 12% of the draws.
    double total = 0;
    for (std::size_t r = 1; r <= vocab_.size(); ++r) total += 1.0 / static_cast<double>(r);
    double acc = 0;
    // cdf_[r - 1] ends up as the chance of drawing a rank of r or lower. It has to stay ascending
    // and parallel to vocab_ for the binary search in text().
    for (std::size_t r = 1; r <= vocab_.size(); ++r) {
      acc += 1.0 / static_cast<double>(r) / total;
      cdf_.push_back(acc);
    }
  }
  // About `bytes` of text: Zipf-chosen words, one word in five Chinese.
  std::string text(std::size_t bytes) {
    std::string out;
    // Words are added whole and the longest takes 10 bytes with its space, so the result
    // overshoots by at most 9 bytes and the reserve avoids a reallocation.
    out.reserve(bytes + 16);
    std::uniform_real_distribution<double> u(0, 1);
    // Length is counted in UTF-8 bytes and no character is ever cut. Asking for 0 bytes gives an
    // empty string and draws nothing.
    while (out.size() < bytes) {
      // Chinese words are picked evenly, without the Zipf weighting. Each is two characters, 6
      // bytes in UTF-8.
      if (rng_() % 5 == 0) {
        out += han_[rng_() % han_.size()];
      } else {
        double x = u(rng_);
        // Finds the first rank whose cumulative chance reaches x. With cdf_ starting at about
        // 0.122 and 0.183, x = 0.15 lands on index 1, "file".
        auto it = std::lower_bound(cdf_.begin(), cdf_.end(), x);
        // Rounding can leave the last cumulative value just below 1, so an x above it would give
        // end(). The clamp maps that case to the last word.
        out += vocab_[std::min<std::size_t>(static_cast<std::size_t>(it - cdf_.begin()), vocab_.size() - 1)];
      }
      out += ' ';
    }
    return out;
  }

 private:
  std::mt19937_64& rng_;
  std::vector<std::string> vocab_, han_;
  std::vector<double> cdf_;
};

// Flattens a path into one folder name: "/tmp/h.x/work/proj1" becomes "-tmp-h-x-work-proj1". The
// mapping loses information, since "a.b" and "a_b" both give "a-b", so the workspace can't be
// recovered from the folder; the transcript's cwd has it.
inline std::string claude_folder(const std::string& ws) {
  std::string s;
  for (char c : ws) s += (c == '/' || c == '.' || c == '_') ? '-' : c;
  return s;
}

// Lays two draws out in the 8-4-4-4-12 form with the version digit fixed at 4 and the variant
// digit at 8. The ids are reproducible from the seed, unlike real random UUIDs.
inline std::string uuid(std::mt19937_64& rng) {
  std::uint64_t a = rng(), b = rng();
  return fmt::format("{:08x}-{:04x}-4{:03x}-8{:03x}-{:012x}", a >> 32, (a >> 16) & 0xFFFF, a & 0xFFF,
                     (b >> 48) & 0xFFF, b & 0xFFFFFFFFFFFFull);
}

// Heavy-tailed sizes: log-uniform 20 KB – 2 MB for most, one in 200 up to 100× larger.
inline std::uint64_t session_size(std::mt19937_64& rng, std::uint64_t mean_target) {
  // Drawing the logarithm evenly makes each doubling of size equally likely, so the median is 200
  // KB, the geometric middle of the bounds, while the mean is about 430 KB.
  std::uniform_real_distribution<double> u(std::log(20e3), std::log(2e6));
  double s = std::exp(u(rng));
  // The factor runs from 20 to 99, so a 200 KB draw becomes 4 to 19.8 MB before scaling.
  if (rng() % 200 == 0) s *= 20 + static_cast<double>(rng() % 80);
  // Scaled so the corpus lands near its byte knob.
  return static_cast<std::uint64_t>(s * static_cast<double>(mean_target) / 440e3);
}

// Irregularities a transcript reader has to cope with. generate() draws them for each session of
// its main loop but passes them only to claude_text(); the default value means none of them.
struct Shape {
  bool crlf = false;
  bool junk = false;
  bool unterminated = false;
};

// A Claude transcript of about `bytes`: user prompts, assistant text and tool calls, tool results,
// now and then a ~100 KB line or an image.
inline std::string claude_text(const std::string& id, const std::string& ws, std::uint64_t bytes,
                               Words& words, std::mt19937_64& rng, const Shape& shape) {
  using nlohmann::json;
  std::string out;
  const char* nl = shape.crlf ? "\r\n" : "\n";
  std::int64_t t = 1735689600000 + static_cast<std::int64_t>(rng() % 100000000);
  for (std::uint64_t i = 0; out.size() < bytes; ++i) {
    t += 1000 + static_cast<std::int64_t>(rng() % 60000);
    // The day is taken modulo 28 so that it is always valid in January, and it is not the calendar
    // day of t. The starting value gives 20089 % 28 = 13, so transcripts begin on the 14th or
    // 15th, and a long enough one wraps back to the 1st.
    std::string ts = fmt::format("2025-01-{:02}T{:02}:{:02}:{:02}.000Z", 1 + (t / 86400000) % 28,
                                 (t / 3600000) % 24, (t / 60000) % 60, (t / 1000) % 60);
    json line;
    // One line in 50 asks for 100000 bytes of text, the rest for 200 to 3199. Prompts use a
    // quarter of that, so a long prompt is about 25 KB.
    std::size_t len = rng() % 50 == 0 ? 100000 : 200 + rng() % 3000;
    // Four lines make one exchange: prompt, reply with a tool call, tool result, closing reply.
    // The size check can end the file after any of them, so the last tool call may have no result.
    switch (i % 4) {
      case 0:
        line = {{"type", "user"},    {"sessionId", id},
                {"cwd", ws},         {"timestamp", ts},
                {"uuid", uuid(rng)}, {"message", {{"role", "user"}, {"content", words.text(len / 4)}}}};
        // One prompt in 40 has its string content replaced by a list of text and image. The image
        // data is 20000 to 59999 repeated letters: the right alphabet and bulk for base64, but not
        // a decodable picture.
        if (rng() % 40 == 0)
          line["message"]["content"] = json::array({{{"type", "text"}, {"text", words.text(100)}},
                                                    {{"type", "image"},
                                                     {"source",
                                                      {{"type", "base64"},
                                                       {"media_type", "image/png"},
                                                       {"data", std::string(20000 + rng() % 40000, 'A')}}}}});
        break;
      case 1:
        line = {{"type", "assistant"},
                {"sessionId", id},
                {"cwd", ws},
                {"timestamp", ts},
                {"uuid", uuid(rng)},
                {"message",
                 {{"role", "assistant"},
                  {"model", "claude-sonnet-4-5"},
                  {"usage", {{"input_tokens", rng() % 5000}, {"output_tokens", rng() % 2000}}},
                  {"content", json::array({{{"type", "text"}, {"text", words.text(len)}},
                                           {{"type", "tool_use"},
                                            {"id", fmt::format("toolu_{}", i)},
                                            {"name", "Bash"},
                                            {"input", {{"command", "ls -la"}}}}})}}}};
        break;
      case 2:
        // The result refers to the tool call on the line before by i - 1: at i = 6 it names
        // toolu_5, the id written at i = 5.
        line = {{"type", "user"},
                {"sessionId", id},
                {"cwd", ws},
                {"timestamp", ts},
                {"uuid", uuid(rng)},
                {"message",
                 {{"role", "user"},
                  {"content", json::array({{{"type", "tool_result"},
                                            {"tool_use_id", fmt::format("toolu_{}", i - 1)},
                                            {"content", words.text(len)}}})}}}};
        break;
      default:
        line = {{"type", "assistant"},
                {"sessionId", id},
                {"cwd", ws},
                {"timestamp", ts},
                {"uuid", uuid(rng)},
                {"message",
                 {{"role", "assistant"},
                  {"content", json::array({{{"type", "text"}, {"text", words.text(len)}}})}}}};
    }
    // dump() without an indent puts the record on one line and escapes control characters, so the
    // line ending added next is the only one in it.
    out += line.dump();
    out += nl;
    // Junk goes in as a complete line of its own between records, so a reader that skips it loses
    // no real data.
    if (shape.junk && rng() % 100 == 0) {
      out += "not json at all {";
      out += nl;
    }
  }
  // Ends the file inside a JSON string with no line ending, like a file read while its last record
  // is still being written.
  if (shape.unterminated) out += R"({"type":"assistant","message":{"content":[{"type":"text","text":"cut)";
  return out;
}

// The first line carries about 20000 bytes of instructions whatever size was asked for. A smaller
// request, such as the 9761-byte low end at the default knobs, therefore gives a file with the
// meta line and no messages.
inline std::string codex_text(const std::string& id, const std::string& ws, std::uint64_t bytes, Words& words,
                              std::mt19937_64& rng, bool subagent) {
  using nlohmann::json;
  std::string out;
  json meta = {
      {"type", "session_meta"},
      {"timestamp", "2025-01-02T03:04:05.000Z"},
      {"payload",
       {{"id", id}, {"cwd", ws}, {"originator", "codex_exec"}, {"instructions", words.text(20000)}}}};
  // The nested source object is what marks a rollout as a sub-agent's. Its parent id matches no
  // session in the corpus.
  if (subagent) meta["payload"]["source"] = {{"subagent", {{"thread_spawn", {{"parent_thread_id", "p"}}}}}};
  out += meta.dump() + "\n";
  for (std::uint64_t i = 0; out.size() < bytes; ++i) {
    std::size_t len = 200 + rng() % 4000;
    json line;
    // Each kind of line has a constant timestamp, so times step back with every cycle of three.
    // Message order comes from position in the file.
    if (i % 3 == 0)
      line = {{"type", "response_item"},
              {"timestamp", "2025-01-02T03:04:06.000Z"},
              {"payload",
               {{"type", "message"},
                {"role", "user"},
                {"content", json::array({{{"type", "input_text"}, {"text", words.text(len / 4)}}})}}}};
    else if (i % 3 == 1)
      line = {{"type", "response_item"},
              {"timestamp", "2025-01-02T03:04:07.000Z"},
              {"payload",
               {{"type", "message"},
                {"role", "assistant"},
                {"content", json::array({{{"type", "output_text"}, {"text", words.text(len)}}})}}}};
    else
      line = {{"type", "event_msg"},
              {"timestamp", "2025-01-02T03:04:08.000Z"},
              {"payload", {{"type", "task_complete"}}}};
    out += line.dump() + "\n";
  }
  return out;
}

// Also supplies the text of the DSH logs, which generate() compresses. The session line is written
// even when bytes is 0, and message ids such as m0 are unique only within one file.
inline std::string pi_text(const std::string& id, const std::string& ws, std::uint64_t bytes, Words& words,
                           std::mt19937_64& rng) {
  using nlohmann::json;
  // Each inner list is a pair starting with a string, which makes the JSON library build an object
  // here and not an array.
  std::string out =
      json{{"type", "session"}, {"id", id}, {"cwd", ws}, {"timestamp", "2025-01-02T03:04:05.000Z"}}.dump() +
      "\n";
  for (std::uint64_t i = 0; out.size() < bytes; ++i) {
    std::string role = i % 2 == 0 ? "user" : "assistant";
    json line = {
        {"type", "message"},
        {"id", fmt::format("m{}", i)},
        {"timestamp", "2025-01-02T03:04:06.000Z"},
        {"message",
         {{"role", role},
          {"content", json::array({{{"type", "text"}, {"text", words.text(200 + rng() % 3000)}}})}}}};
    out += line.dump() + "\n";
  }
  return out;
}

// kimi's wire.jsonl: prompts, then the reply's content parts (text and tool calls) as loop events.
inline std::string kimi_text(std::uint64_t bytes, Words& words, std::mt19937_64& rng) {
  using nlohmann::json;
  std::string out;
  std::int64_t t = 1735689600 + static_cast<std::int64_t>(rng() % 1000000);
  for (std::uint64_t i = 0; out.size() < bytes; ++i) {
    // Times advance by 1 to 60 per line, a thousandth of the step scale in claude_text().
    t += 1 + static_cast<std::int64_t>(rng() % 60);
    json line;
    if (i % 3 == 0) {
      std::string prompt = words.text(200 + rng() % 1500);
      // One prompt in 30 ends with an attachment marker and an image path inside the plain text.
      // No image is created at that path here.
      if (rng() % 30 == 0)
        prompt += "\n\n<!-- quilm:kimi-image-attachments -->\n<image path=\"/tmp/shot.png\">";
      line = {{"type", "turn.prompt"}, {"time", t}, {"input", prompt}};
    } else if (i % 3 == 1) {
      line = {{"type", "context.append_loop_event"},
              {"time", t},
              {"event",
               {{"type", "content.part"},
                {"part", {{"type", "text"}, {"text", words.text(300 + rng() % 3000)}}}}}};
    } else {
      line = {{"type", "context.append_loop_event"},
              {"time", t},
              {"event",
               {{"type", "content.part"},
                {"part",
                 {{"type", "tool_call"}, {"name", "shell"}, {"arguments", {{"command", words.text(40)}}}}}}}};
    }
    out += line.dump() + "\n";
  }
  return out;
}

// grok's chat_history.jsonl: user turns, reasoning summaries, replies with usage and tool calls.
inline std::string grok_text(std::uint64_t bytes, Words& words, std::mt19937_64& rng) {
  using nlohmann::json;
  std::string out;
  for (std::uint64_t i = 0; out.size() < bytes; ++i) {
    json line;
    // Time comes from the line number, not from a draw: i = 125 gives 03:02:05. It wraps after
    // 3600 lines.
    const std::string ts = fmt::format("2025-01-02T03:{:02}:{:02}.000Z", (i / 60) % 60, i % 60);
    if (i % 3 == 0) {
      line = {{"type", "user"}, {"timestamp", ts}, {"content", words.text(200 + rng() % 1500)}};
    } else if (i % 3 == 1) {
      line = {{"type", "reasoning"},
              {"timestamp", ts},
              {"summary", json::array({{{"text", words.text(200)}}, {{"text", words.text(100)}}})}};
    } else {
      // The call's arguments are a string that itself holds JSON, so a reader has to parse twice;
      // kimi_text() and minimax_text() store an object.
      line = {
          {"type", "assistant"},
          {"timestamp", ts},
          {"content", words.text(300 + rng() % 3000)},
          {"usage", {{"prompt_tokens", rng() % 5000}, {"completion_tokens", rng() % 2000}}},
          {"tool_calls",
           json::array({{{"function", {{"name", "read_file"}, {"arguments", R"({"path":"src/a.cpp"})"}}}}})}};
    }
    out += line.dump() + "\n";
  }
  return out;
}

// minimax's messages.jsonl: user, assistant (text, thinking, tool calls, usage) and tool results.
inline std::string minimax_text(std::uint64_t bytes, Words& words, std::mt19937_64& rng) {
  using nlohmann::json;
  std::string out;
  std::int64_t t = 1735689600000 + static_cast<std::int64_t>(rng() % 100000000);
  for (std::uint64_t i = 0; out.size() < bytes; ++i) {
    t += 1000 + static_cast<std::int64_t>(rng() % 60000);
    json message;
    if (i % 3 == 0) {
      // json::array keeps the content a list even with one element; a bare brace list around a
      // single object can be taken for the object itself.
      message = {{"role", "user"},
                 {"timestamp", t},
                 {"content", json::array({{{"type", "text"}, {"text", words.text(200 + rng() % 1500)}}})}};
    } else if (i % 3 == 1) {
      // The call id is matched by the next line's toolCallId through i - 1. totalTokens is
      // constant and is not the sum of input and output.
      message = {
          {"role", "assistant"},
          {"timestamp", t},
          {"model", "MiniMax-M2"},
          {"content", json::array({{{"type", "thinking"}, {"thinking", words.text(200)}},
                                   {{"type", "text"}, {"text", words.text(300 + rng() % 3000)}},
                                   {{"type", "toolCall"},
                                    {"id", fmt::format("call_{}", i)},
                                    {"name", "bash"},
                                    {"arguments", {{"command", "ls"}}}}})},
          {"usage",
           {{"input", rng() % 5000}, {"output", rng() % 2000}, {"totalTokens", 7000}, {"cacheRead", 0}}}};
    } else {
      message = {{"role", "toolResult"},
                 {"timestamp", t},
                 {"toolCallId", fmt::format("call_{}", i - 1)},
                 {"content", json::array({{{"type", "text"}, {"text", words.text(100 + rng() % 2000)}}})}};
    }
    out += json{{"message", message}}.dump() + "\n";
  }
  return out;
}

// The buffer starts at zstd's worst-case size, so even incompressible text fits, and is then cut
// to the length actually written.
inline std::string zstd_of(const std::string& text) {
  std::string z(ZSTD_compressBound(text.size()), '\0');
  z.resize(ZSTD_compress(z.data(), z.size(), text.data(), text.size(), 3));
  return z;
}

// Replaces an existing file. Binary mode keeps CRLF and LF as generated, and the temporary stream
// closes at the end of the statement, so the data is flushed before the caller goes on.
inline void put(const stdfs::path& p, const std::string& bytes) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Writes the corpus under `home` (HOME layout: .claude, .codex, .pi, .dsh) and answers its sessions.
// Workspaces are folders under `home`/work.
inline std::vector<Session> generate(const stdfs::path& home, const Knobs& k) {
  std::mt19937_64 rng(k.seed);
  Words words(rng);
  std::vector<std::string> workspaces;
  for (std::uint64_t w = 0; w < k.workspaces; ++w) {
    workspaces.push_back((home / "work" / fmt::format("proj{}", w)).string());
    stdfs::create_directories(workspaces.back());
  }
  // With no sessions this avoids a division by zero, and only the workspace folders are created.
  // If bytes is below sessions the mean is 0, and files hold little more than their header lines.
  const std::uint64_t mean = k.sessions ? k.bytes / k.sessions : 0;
  std::vector<Session> out;
  for (std::uint64_t i = 0; i < k.sessions; ++i) {
    Session s;
    s.workspace = workspaces[rng() % workspaces.size()];
    s.id = uuid(rng);
    std::uint64_t size = session_size(rng, mean);
    // The thresholds below split sessions into 55% claude, 25% codex, 12% pi and 8% dsh.
    std::uint64_t pick = rng() % 100;
    // Braced initialisers run left to right, which fixes the order of these draws. The chances are
    // one in 10, 10 and 20.
    Shape shape{rng() % 10 == 0, rng() % 10 == 0, rng() % 20 == 0};
    std::string bytes;
    if (pick < 55) {
      s.engine = "claude";
      s.path = home / ".claude" / "projects" / claude_folder(s.workspace) / (s.id + ".jsonl");
      bytes = claude_text(s.id, s.workspace, size, words, rng, shape);
    } else if (pick < 80) {
      s.engine = "codex";
      bool archived = rng() % 10 == 0, sub = rng() % 20 == 0;
      stdfs::path root = home / ".codex" / (archived ? "archived_sessions" : "sessions");
      // Live rollouts sit in year/month/day folders and archived ones lie flat. i = 29 gives
      // 2025/06/02, which is unrelated to the constant date in the file name; the id keeps names
      // unique.
      if (!archived)
        root = root / "2025" / fmt::format("{:02}", 1 + i % 12) / fmt::format("{:02}", 1 + i % 28);
      s.path = root / fmt::format("rollout-2025-01-02T03-04-05-{}.jsonl", s.id);
      bytes = codex_text(s.id, s.workspace, size, words, rng, sub);
    } else if (pick < 92) {
      s.engine = "pi";
      s.path = home / ".pi" / "agent" / "sessions" / claude_folder(s.workspace) / (s.id + ".jsonl");
      bytes = pi_text(s.id, s.workspace, size, words, rng);
    } else {
      s.engine = "dsh";
      // DSH keeps <root>/<project>/<session>/session.v<N>.jsonl.zstd.
      s.path = home / ".dsh" / "sessions" / claude_folder(s.workspace) / s.id / "session.v1.jsonl.zstd";
      // The size target applies to the text before compression, so these files come out smaller
      // than drawn.
      bytes = zstd_of(pi_text(s.id, s.workspace, size, words, rng));
    }
    s.bytes = bytes.size();
    put(s.path, bytes);
    out.push_back(std::move(s));
  }
  if (k.sessions > 0) {
    // One Claude session whose answer is a single 50 MB line.
    Session s;
    s.engine = "claude";
    s.workspace = workspaces[0];
    s.id = uuid(rng);
    s.path = home / ".claude" / "projects" / claude_folder(s.workspace) / (s.id + ".jsonl");
    // A short ordinary conversation comes first, so the huge line is met in the middle of normal
    // parsing and not as the file's only record.
    std::string bytes = claude_text(s.id, s.workspace, 4096, words, rng, {});
    nlohmann::json big = {
        {"type", "assistant"},
        {"sessionId", s.id},
        {"cwd", s.workspace},
        {"timestamp", "2025-01-03T00:00:00.000Z"},
        {"message",
         {{"role", "assistant"},
          {"content", nlohmann::json::array({{{"type", "text"}, {"text", words.text(50u << 20)}}})}}}};
    bytes += big.dump() + "\n";
    s.bytes = bytes.size();
    put(s.path, bytes);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace quilm::bench::corpus
