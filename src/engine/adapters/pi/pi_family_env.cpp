/*
 * Locates the agents' directories and files, reads and replaces them, and interprets the models
 * configuration, which is JSON with comments for pi and YAML for omp. parse_models_config turns
 * both formats into one Json tree and runs the same shape check on it, so later code can take each
 * provider for an object without asking again. models_config_write parses before it writes and
 * answers through models_config_read, while the functions at the end walk the same tree for names
 * of environment variables. The credential commands share agent_dir, the key helpers and the
 * auth.json functions defined here.
 */
#include "engine/adapters/pi/pi_family_env.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/env.h"
#include "core/fd_io.h"
#include "core/fs.h"
#include "core/text.h"
#include "engine/adapters/pi/pi_family_auth.h"
#include "engine/resolve.h"

namespace quilm::engine {

namespace stdfs = std::filesystem;

namespace {

// These tests compare plain ASCII ranges, so their result does not depend on the process locale as
// that of isalpha would.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) { return is_letter(c) || is_digit(c) || c == '_'; }

// A letter or underscore first, then letters, digits or underscores: "_A1" passes, "1A", "A-B" and
// the empty text do not.
bool is_var_name(std::string_view t) {
  if (t.empty() || !(is_letter(t[0]) || t[0] == '_')) return false;
  return std::all_of(t.begin() + 1, t.end(), is_name_char);
}

// A whole file's text; none when it does not exist, the error text otherwise.
Result<std::optional<std::string>> read_if_exists(const stdfs::path& path) {
  std::error_code ec;
  // The link itself is tested and not its target, so a dangling link goes on to the read instead
  // of passing for a missing file.
  if (!stdfs::exists(stdfs::symlink_status(path, ec))) return std::optional<std::string>();
  auto text = fs::read_file(path);
  if (!text) return fail(std::move(text).error());
  return std::optional<std::string>(std::move(*text));
}

// False for an empty text. plain_scalar depends on that: a bare "0x" or "-" has no digits after
// its prefix and must not become a number.
bool all_in(std::string_view s, bool (*pred)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_core_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    // An exponent mark needs digits after it, so "1e3" is a number and "1e" stays a text.
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// YAML 1.2 core-schema typing of a plain scalar.
Json plain_scalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  std::string_view digits(s);
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  // strtoll and strtoull set errno on overflow but do not clear it on success, so a stale value
  // would look like an overflow.
  errno = 0;
  // Base 10 is given explicitly, so "010" becomes 10 and not 8. Negative numbers become signed and
  // all others unsigned; "+5" is parsed from behind its sign.
  if (all_in(digits, is_digit)) {
    if (s[0] == '-') {
      long long v = std::strtoll(s.c_str(), nullptr, 10);
      if (errno == 0) return static_cast<std::int64_t>(v);
    } else {
      unsigned long long v = std::strtoull(digits.data(), nullptr, 10);
      if (errno == 0) return static_cast<std::uint64_t>(v);
    }
    // Reached when the integer does not fit 64 bits: 18446744073709551616, one above the unsigned
    // maximum, becomes a double and loses precision instead of being clamped.
    return std::strtod(s.c_str(), nullptr);
  }
  if (s.starts_with("0o") && all_in(std::string_view(s).substr(2), is_octal))
    return static_cast<std::uint64_t>(std::strtoull(s.c_str() + 2, nullptr, 8));
  if (s.starts_with("0x") && all_in(std::string_view(s).substr(2), is_hex))
    return static_cast<std::uint64_t>(std::strtoull(s.c_str() + 2, nullptr, 16));
  // is_core_float has to decide first, because strtod by itself would also accept "inf", "nan" and
  // hexadecimal floats.
  if (is_core_float(s)) return std::strtod(s.c_str(), nullptr);
  // Infinities and NaN have no JSON form; they stay texts.
  return s;
}

// Recurses through the node tree. Where a mapping repeats a key, the later value replaces the
// earlier, since members are set by assignment.
Json yaml_to_json(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return nullptr;
    case YAML::NodeType::Scalar:
      // "!" marks a quoted scalar (always a text), "?" a plain one.
      if (node.Tag() == "!" || (node.Tag() != "?" && !node.Tag().empty())) return node.Scalar();
      return plain_scalar(node.Scalar());
    case YAML::NodeType::Sequence: {
      Json out = Json::array();
      for (const auto& item : node) out.push_back(yaml_to_json(item));
      return out;
    }
    case YAML::NodeType::Map: {
      Json out = Json::object();
      for (const auto& kv : node) out[kv.first.Scalar()] = yaml_to_json(kv.second);
      return out;
    }
  }
  return nullptr;
}

// Checks only what later code relies on: the root, providers and each provider are objects, models
// is a list, and each model has a string id. Other fields may have any type, so readers must test
// them. A missing providers or models member is valid.
Result<void> check_models_shape(const Json& root) {
  if (!root.is_object()) return fail("[PI_FAMILY_MODELS_SHAPE] root must be a mapping");
  auto providers = root.find("providers");
  if (providers == root.end()) return {};
  if (!providers->is_object())
    return fail("[PI_FAMILY_MODELS_SHAPE] providers must be a mapping (providerId \u2192 config)");
  for (auto it = providers->begin(); it != providers->end(); ++it) {
    const std::string& id = it.key();
    if (!it.value().is_object())
      return fail("[PI_FAMILY_MODELS_SHAPE] providers." + id + " must be a mapping");
    auto models = it.value().find("models");
    if (models == it.value().end()) continue;
    if (!models->is_array())
      return fail("[PI_FAMILY_MODELS_SHAPE] providers." + id + ".models must be a list");
    for (std::size_t i = 0; i < models->size(); ++i) {
      const Json& m = (*models)[i];
      // For an entry that is not an object, find is not called; the condition below tests
      // is_object first and so never dereferences this end iterator.
      auto mid = m.is_object() ? m.find("id") : m.end();
      if (!m.is_object() || mid == m.end() || !mid->is_string())
        return fail("[PI_FAMILY_MODELS_SHAPE] providers." + id + ".models[" + std::to_string(i) +
                    "] needs a string id");
    }
  }
  return {};
}

// The comments in this text are not JSON, so it parses only after strip_json_comments, which
// leaves the "//" of the base URL alone because it stands inside a string. The apiKey is a bare
// variable name, a form referenced_env_names picks up.
constexpr std::string_view kPiTemplate =
    "{\n"
    "  \"providers\": {\n"
    "    \"my-relay\": {\n"
    "      \"baseUrl\": \"https://relay.example.com/v1\",\n"
    "      // api type: openai-completions | openai-responses | anthropic-messages | google-generative-ai\n"
    "      \"api\": \"openai-responses\",\n"
    "      // prefer the name of an environment variable; literal keys and !command (e.g. !op read "
    "'op://vault/item') also work\n"
    "      \"apiKey\": \"MY_RELAY_API_KEY\",\n"
    "      \"models\": [\n"
    "        {\n"
    "          \"id\": \"grok-4.6\",\n"
    "          \"name\": \"Grok 4.6 (relay)\",\n"
    "          \"reasoning\": true,\n"
    "          \"input\": [\"text\", \"image\"],\n"
    "          \"contextWindow\": 500000,\n"
    "          \"maxTokens\": 500000\n"
    "        }\n"
    "      ]\n"
    "    }\n"
    "  }\n"
    "}\n";

// YAML nests by indentation, so the leading spaces in these literals are part of the structure and
// must stay aligned when lines are added.
constexpr std::string_view kOmpTemplate =
    "providers:\n"
    "  my-relay:\n"
    "    baseUrl: https://relay.example.com/v1\n"
    "    # api type: openai-completions | openai-responses | anthropic-messages | google-generative-ai\n"
    "    api: openai-completions\n"
    "    # prefer an env var reference; literal keys also work\n"
    "    apiKey: $MY_RELAY_API_KEY\n"
    "    models:\n"
    "      - id: grok-4.6\n"
    "        name: Grok 4.6 (relay)\n"
    "        reasoning: true\n"
    "        input: [text, image]\n"
    "        contextWindow: 500000\n"
    "        maxTokens: 500000\n";

}  // namespace

namespace pi_family_auth {

// Also the engine check for its callers: anything but "pi" and "omp" fails here. A non-empty
// PI_CODING_AGENT_DIR wins for both engines, which then share one directory; an empty one counts
// as unset.
Result<stdfs::path> agent_dir(std::string_view engine_id) {
  if (engine_id != "pi" && engine_id != "omp")
    return fail("[PI_FAMILY_AUTH_ENGINE] unsupported engine: " + std::string(engine_id));
  if (auto dir = env::get("PI_CODING_AGENT_DIR"); dir && !dir->empty()) return stdfs::path(*dir);
  return home_from_env(std::nullopt, engine_id == "pi" ? ".pi/agent" : ".omp/agent");
}

Result<stdfs::path> models_file_path(std::string_view engine_id) {
  stdfs::path dir = QTRY(agent_dir(engine_id));
  return dir / (engine_id == "omp" ? "models.yml" : "models.json");
}

// Looks at the first character only. The two prefixes are the ones mask_key returns unmasked, so
// both functions must change together.
std::string key_source(std::string_view value) {
  if (value.starts_with("!")) return "command";
  if (value.starts_with("$")) return "envRef";
  return "literal";
}

// A command or variable reference comes back whole. Of a literal longer than ten characters the
// first six and last four are shown: "abcdefghijklmnopqrst" gives "abcdef", eight dots and "qrst".
// The number of dots is fixed, so it does not tell the length.
std::string mask_key(std::string_view value) {
  static constexpr std::string_view kDots = "\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7\u00b7";
  if (value.starts_with("!") || value.starts_with("$")) return std::string(value);
  // Counted in characters, cut on character boundaries.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < value.size();) {
    starts.push_back(i);
    (void)text::next_code_point(value, i);
  }
  // Ten or fewer characters give dots only. That also keeps starts[6] in range and the shown head
  // and tail from overlapping.
  if (starts.size() <= 10) return std::string(kDots);
  std::string out(value.substr(0, starts[6]));
  out += kDots;
  out += value.substr(starts[starts.size() - 4]);
  return out;
}

// An empty optional means that there is no file, while unreadable or malformed content is an
// error. Callers need the difference: the first may be treated as an empty store, the second must
// not be overwritten.
Result<std::optional<Json>> read_auth_json(const stdfs::path& path) {
  std::optional<std::string> text;
  {
    auto r = read_if_exists(path);
    if (!r) return fail("[PI_FAMILY_AUTH_READ] read " + path.string() + ": " + r.error());
    text = std::move(*r);
  }
  if (!text) return std::optional<Json>();
  auto parsed = json::parse(*text);
  if (!parsed)
    return fail("[PI_FAMILY_AUTH_CORRUPTED] " + path.string() + " is not valid JSON: " + parsed.error());
  if (!parsed->is_object())
    return fail("[PI_FAMILY_AUTH_CORRUPTED] " + path.string() + " root must be a JSON object");
  return std::optional<Json>(std::move(*parsed));
}

Result<void> write_auth_json(const stdfs::path& path, const Json& object) {
  std::string text;
  // The text is built in full before the file is touched, so an exception from serializing leaves
  // the stored credentials as they were.
  try {
    text = json::dump_pretty(object);
  } catch (const std::exception& e) {
    return fail(std::string("[PI_FAMILY_AUTH_WRITE] serialize: ") + e.what());
  }
  text += "\n";
  return write_file_atomic(path, text);
}

// Writes a temporary file beside the target and renames it over the target, so a reader sees
// either the old content or the new, never a part. The temporary has to be in the same directory
// because rename does not work across file systems.
Result<void> write_file_atomic(const stdfs::path& path, std::string_view bytes) {
  const stdfs::path parent = path.parent_path();
  if (parent.empty()) return fail("[PI_FAMILY_AUTH_WRITE] path has no parent dir");
  std::error_code ec;
  quilm::fs::create_dirs(parent, ec);
  if (ec) return fail("[PI_FAMILY_AUTH_WRITE] create " + parent.string() + ": " + fs::errno_text(ec.value()));
  const std::string name = path.has_filename() ? path.filename().string() : "auth";
  const stdfs::path tmp = parent / ("." + name + ".tmp-" + std::to_string(::getpid()));
  {
    // The stores hold API keys: owner-only from the first byte, whatever the umask.
    ::unlink(tmp.c_str());
    auto fd = fs::open_nofollow(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd) return fail("[PI_FAMILY_AUTH_WRITE] write tmp: " + fd.error());
    if (const int err = fd_io::write_all(fd->get(), bytes)) {
      ::unlink(tmp.c_str());
      return fail("[PI_FAMILY_AUTH_WRITE] write tmp: " + fs::errno_text(err));
    }
    // Flushed before the rename; otherwise a crash could leave the new name pointing at content
    // that never reached the disk.
    if (::fsync(fd->get()) != 0) {
      // Saved at once, since the unlink that follows may overwrite errno. The rename failure below
      // does the same.
      const int err = errno;
      ::unlink(tmp.c_str());
      return fail("[PI_FAMILY_AUTH_WRITE] write tmp: " + fs::errno_text(err));
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail("[PI_FAMILY_AUTH_WRITE] rename over " + path.string() + ": " + fs::errno_text(err));
  }
  return {};
}

std::string strip_json_comments(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  bool in_string = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (in_string) {
      out += c;
      // The character after a backslash is copied unseen, so an escaped quote does not end the
      // string and expose a later "//" as a comment.
      if (c == '\\' && i + 1 < t.size()) {
        out += t[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
    } else if (c == '/' && i + 1 < t.size() && t[i + 1] == '/') {
      std::size_t nl = t.find('\n', i);
      if (nl == std::string_view::npos) break;
      // The loop's ++i then lands on the line feed, which is copied as an ordinary character, so
      // line numbers in parse errors are not shifted by line comments.
      i = nl - 1;  // the line feed stays
    } else if (c == '/' && i + 1 < t.size() && t[i + 1] == '*') {
      std::size_t end = t.find("*/", i + 2);
      if (end == std::string_view::npos) break;
      i = end + 1;
    } else {
      out += c;
    }
  }
  return out;
}

// Every id but "omp" is read as JSON, so callers check the engine beforehand. An empty text is
// refused, as it yields no object for the root.
Result<Json> parse_models_config(std::string_view engine_id, std::string_view text) {
  Json root;
  if (engine_id == "omp") {
    // yaml-cpp reports errors by throwing; the conversion is inside the try as well, so nothing it
    // throws while nodes are read gets past this function.
    try {
      root = yaml_to_json(YAML::Load(std::string(text)));
    } catch (const YAML::Exception& e) {
      return fail(std::string("[PI_FAMILY_MODELS_INVALID] models.yml is not valid YAML: ") + e.what());
    }
  } else {
    auto parsed = json::parse(strip_json_comments(text));
    if (!parsed) return fail("[PI_FAMILY_MODELS_INVALID] models.json is not valid JSON: " + parsed.error());
    root = std::move(*parsed);
  }
  QTRY_VOID(check_models_shape(root));
  return root;
}

std::string_view models_template(std::string_view engine_id) {
  return engine_id == "omp" ? kOmpTemplate : kPiTemplate;
}

// A file that cannot be read fails the call, but one that does not parse is still answered: its
// text is returned with parseError set, so it can be shown and corrected.
Result<Json> models_config_read(std::string_view engine_id) {
  (void)QTRY(agent_dir(engine_id));
  const stdfs::path path = QTRY(models_file_path(engine_id));
  Json out = Json::object();
  auto read = read_if_exists(path);
  if (!read) return fail("[PI_FAMILY_MODELS_READ] read " + path.string() + ": " + read.error());
  out["file"] =
      pi_family_auth::models_file_info(path, engine_id == "omp" ? "yaml" : "json", read->has_value());
  out["text"] = *read ? Json(**read) : Json(nullptr);
  out["template"] = std::string(models_template(engine_id));
  out["providers"] = Json::array();
  out["parseError"] = nullptr;
  // A missing or blank file is no parse error. It is answered here with no providers and a null
  // parseError, because the parser would refuse it.
  if (!*read || text::trim(**read).empty()) return out;
  auto parsed = parse_models_config(engine_id, **read);
  if (!parsed) {
    out["parseError"] = parsed.error();
    return out;
  }
  std::vector<Json> summaries;
  if (auto providers = parsed->find("providers"); providers != parsed->end()) {
    for (auto it = providers->begin(); it != providers->end(); ++it) {
      const Json& p = it.value();
      // The shape check does not cover these fields, so a value of another type, such as a number
      // for name, is reported as null and does not fail the call.
      auto text_or_null = [&](const char* key) -> Json {
        auto v = p.find(key);
        return v != p.end() && v->is_string() ? *v : Json(nullptr);
      };
      Json s = Json::object();
      s["id"] = it.key();
      s["name"] = text_or_null("name");
      s["baseUrl"] = text_or_null("baseUrl");
      s["api"] = text_or_null("api");
      auto models = p.find("models");
      s["modelCount"] = models != p.end() && models->is_array() ? models->size() : 0;
      auto key = p.find("apiKey");
      s["hasApiKey"] =
          key != p.end() && key->is_string() && !text::trim(key->get_ref<const std::string&>()).empty();
      summaries.push_back(std::move(s));
    }
  }
  // Orders the summaries by id in byte order, whatever order the parsed object yields its members
  // in.
  std::stable_sort(summaries.begin(), summaries.end(), [](const Json& a, const Json& b) {
    return a["id"].get_ref<const std::string&>() < b["id"].get_ref<const std::string&>();
  });
  for (auto& s : summaries) out["providers"].push_back(std::move(s));
  return out;
}

// The text must parse and have the right shape before anything is written. It is then stored
// exactly as given, so comments and layout are kept, and the answer is read back from the file.
Result<Json> models_config_write(std::string_view engine_id, std::string_view text) {
  (void)QTRY(agent_dir(engine_id));
  (void)QTRY(parse_models_config(engine_id, text));
  const stdfs::path path = QTRY(models_file_path(engine_id));
  QTRY_VOID(write_file_atomic(path, text));
  return models_config_read(engine_id);
}

}  // namespace pi_family_auth

namespace pi_family_env {

// Folds every failure into an empty optional, for callers that need no reason.
std::optional<stdfs::path> models_file(std::string_view engine_id) {
  if (engine_id != "pi" && engine_id != "omp") return std::nullopt;
  auto p = pi_family_auth::models_file_path(engine_id);
  if (!p) return std::nullopt;
  return *p;
}

// Collects names from string values at any depth; object member names are not searched. A string
// starting with "!" is a command and is skipped whole.
void collect_env_refs(const Json& value, std::set<std::string>& names) {
  if (value.is_array()) {
    for (const auto& v : value) collect_env_refs(v, names);
    return;
  }
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) collect_env_refs(it.value(), names);
    return;
  }
  if (!value.is_string()) return;
  const std::string& s = value.get_ref<const std::string&>();
  if (s.starts_with("!")) return;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '$' || i + 1 >= s.size()) continue;
    const char next = s[i + 1];
    // "$$" and "$!" are escapes. Skipping the second character keeps "$$HOME" from being read as a
    // reference to HOME.
    if (next == '$' || next == '!') {
      ++i;
      continue;
    }
    if (next == '{') {
      std::size_t close = s.find('}', i + 2);
      // Without a closing brace this is no reference, and the scan goes on with the next
      // character, so a later "$NAME" is still found.
      if (close == std::string::npos) continue;
      std::string name = s.substr(i + 2, close - i - 2);
      if (is_var_name(name)) names.insert(std::move(name));
      i = close;
      continue;
    }
    std::size_t end = i + 1;
    while (end < s.size() && is_name_char(s[end])) ++end;
    std::string name = s.substr(i + 1, end - i - 1);
    if (is_var_name(name)) names.insert(std::move(name));
    // Goes back by one for the loop's ++i. In "a$FOO_1-b" the dollar is at 1 and end at 7, so five
    // characters are taken and the scan resumes at the "-". With no name after the dollar, i stays
    // where it was.
    i = end - 1;
  }
}

// An unknown engine or a text that does not parse gives an empty set, not an error, so callers
// cannot tell those cases from a file without references.
std::set<std::string> referenced_env_names(std::string_view engine_id, std::string_view text) {
  std::set<std::string> names;
  if (engine_id != "pi" && engine_id != "omp") return names;
  auto parsed = pi_family_auth::parse_models_config(engine_id, text);
  if (!parsed) return names;
  // pi also reads "$NAME" forms anywhere; both agents take an apiKey that is a bare variable name
  // from the environment before they take it as the key itself.
  if (engine_id == "pi") collect_env_refs(*parsed, names);
  auto providers = parsed->find("providers");
  if (providers == parsed->end() || !providers->is_object()) return names;
  for (auto it = providers->begin(); it != providers->end(); ++it) {
    auto key = it.value().find("apiKey");
    if (key != it.value().end() && key->is_string() && is_var_name(key->get_ref<const std::string&>()))
      names.insert(key->get<std::string>());
  }
  return names;
}

// Returns names of environment variables and not provider ids. They come from a set, so they are
// sorted and free of duplicates.
std::vector<std::string> read_models_providers(std::string_view engine_id, std::string_view text) {
  std::set<std::string> names = referenced_env_names(engine_id, text);
  return {names.begin(), names.end()};
}

}  // namespace pi_family_env
}  // namespace quilm::engine
