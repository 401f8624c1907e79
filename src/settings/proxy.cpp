/*
 * Checks the proxy URL in the settings and turns the settings into proxy variables for child
 * processes. parse_url splits a URL into scheme, host and port, and parse_host sends the host down
 * the IPv6, opaque, IPv4 or domain path. apply_proxy_settings validates through that parser, puts
 * the inherited values back and then lays the proxy and its bypass list over them. The inherited
 * values live in one mutex-guarded snapshot, filled by the first apply that passes validation,
 * before anything is written.
 */
#include "settings/proxy.h"

#include <unicode/uidna.h>

#include <boost/url/grammar/parse.hpp>
#include <boost/url/rfc/ipv6_address_rule.hpp>
#include <mutex>
#include <vector>

#include "core/env.h"
#include "core/text.h"
#include "settings/settings.h"

namespace quilm::proxy {
namespace {

// ---- the WHATWG URL rules, as far as scheme, host and port go ---------------------------------

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool forbidden_host_char(unsigned char c) {
  // The explicit length is needed because the set starts with a NUL: built from the bare literal,
  // the view would be empty. Change the number together with the characters.
  static constexpr std::string_view kForbidden("\0\t\n\r #/:<>?@[\\]^|", 17);
  return kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

bool forbidden_domain_char(unsigned char c) {
  return forbidden_host_char(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // For "%41", 0 + 2 < 3 holds and the result is "A". A cut-off or non-hex escape is copied as
    // it stands, and its '%' then fails forbidden_domain_char.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// One IPv4 part: decimal, 0x-hexadecimal or 0-octal; none when it is not a number.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  // A lone "0" is too short for either prefix and stays decimal. "0x" leaves no digits, which the
  // loop reads as 0, and "08" picks radix 8 and fails on its 8.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  uint64_t v = 0;
  for (char c : part) {
    int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    // The cap lies above the largest limit in parse_ipv4, 2^32, so a capped value still fails
    // there.
    if (v > 0xffffffffull * 256) v = 0xffffffffull * 256;  // saturate: only "too large" matters
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

// The last number fills the bytes the earlier ones leave over. "127.1" gives 127 and 1, the limit
// for the last is 1 << 24, and 1 + (127 << 24) prints as 127.0.0.1.
Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return fail("invalid IPv4 address");
    nums.push_back(*n);
  }
  for (size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return fail("invalid IPv4 address");
  const uint64_t limit = uint64_t(1) << (8 * (5 - nums.size()));
  if (nums.back() >= limit) return fail("invalid IPv4 address");
  uint64_t addr = nums.back();
  for (size_t i = 0; i + 1 < nums.size(); ++i) addr += nums[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (addr >> 24) & 255, (addr >> 16) & 255, (addr >> 8) & 255, addr & 255);
}

Result<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii =
      std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii && domain.find("xn--") == std::string::npos && domain.find("XN--") == std::string::npos) {
    std::string out;
    for (char c : domain) out += lower(c);
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                    UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                &status);
  if (U_FAILURE(status)) return fail("invalid international domain name");
  // A result that does not fit comes back as a failing status, so the resize below runs only when
  // n is within the buffer.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &status);
  uidna_close(idna);
  // Hyphen placement and DNS lengths are not checked by URL parsing.
  const uint32_t ignored = UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                           UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                           UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  // ICU reports problems of the name in info.errors while status stays a success, so both have to
  // be tested.
  if (U_FAILURE(status) || (info.errors & ~ignored) != 0) return fail("invalid international domain name");
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return fail("invalid IPv6 address");
    auto inner = input.substr(1, input.size() - 2);
    auto addr = boost::urls::grammar::parse(inner, boost::urls::ipv6_address_rule);
    if (!addr) return fail("invalid IPv6 address");
    return "[" + addr->to_string() + "]";
  }
  if (!special) {
    for (unsigned char c : input)
      if (forbidden_host_char(c)) return fail("invalid domain character");
    return std::string(input);
  }
  // Decoding comes before the checks, so an escaped separator is caught: "a%2Fb" becomes "a/b" and
  // its '/' is refused.
  std::string ascii = QTRY(domain_to_ascii(percent_decode(input)));
  if (ascii.empty()) return fail("empty host");
  for (unsigned char c : ascii)
    if (forbidden_domain_char(c)) return fail("invalid domain character");
  if (ends_in_a_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

}  // namespace

Result<ParsedUrl> parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere are dropped.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string in;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') in += c;

  ParsedUrl url;
  size_t i = 0;
  if (in.empty() || !is_alpha(in[0])) return fail("relative URL without a base");
  while (i < in.size() &&
         (is_alpha(in[i]) || is_digit(in[i]) || in[i] == '+' || in[i] == '-' || in[i] == '.'))
    url.scheme += lower(in[i++]);
  if (i >= in.size() || in[i] != ':') return fail("relative URL without a base");
  ++i;
  const bool special = is_special(url.scheme);
  // Any number of slashes, even none, may follow a special scheme, so "http:example.com" has the
  // host example.com. Other schemes need "//" to have a host.
  if (special) {
    while (i < in.size() && (in[i] == '/' || in[i] == '\\')) ++i;
  } else if (in.compare(i, 2, "//") == 0) {
    i += 2;
  } else {
    return url;  // a path or an opaque path: no host at all
  }
  size_t end = i;
  while (end < in.size() && in[end] != '/' && in[end] != '?' && in[end] != '#' &&
         !(special && in[end] == '\\'))
    ++end;
  std::string_view authority = std::string_view(in).substr(i, end - i);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
    if (authority.empty()) return fail("empty host");
  }
  // The host ends at the first ':' outside brackets.
  size_t colon = std::string_view::npos;
  // Colons inside an IPv6 address must not end the host: in "[::1]:8080" the one after ']' is
  // taken.
  bool brackets = false;
  for (size_t k = 0; k < authority.size(); ++k) {
    if (authority[k] == '[')
      brackets = true;
    else if (authority[k] == ']')
      brackets = false;
    else if (authority[k] == ':' && !brackets) {
      colon = k;
      break;
    }
  }
  std::string_view host_text = authority.substr(0, colon);
  if (colon != std::string_view::npos && host_text.empty()) return fail("empty host");
  if (special && url.scheme != "file" && host_text.empty()) return fail("empty host");
  url.host = QTRY(parse_host(host_text, special && url.scheme != "file"));
  if (colon != std::string_view::npos) {
    std::string_view port_text = authority.substr(colon + 1);
    uint32_t port = 0;
    for (char c : port_text) {
      if (!is_digit(c)) return fail("invalid port number");
      port = port * 10 + static_cast<uint32_t>(c - '0');
      // Tested after each digit, so a long run of digits is refused before the 32-bit value can
      // wrap.
      if (port > 65535) return fail("invalid port number");
    }
    if (!port_text.empty() && default_port(url.scheme) != port) url.port = static_cast<uint16_t>(port);
  }
  return url;
}

// ---- the settings -----------------------------------------------------------------------------

namespace {

// The values follow the order of kManagedVars. An empty slot stands for a variable that was absent
// or not valid UTF-8; mu guards the rest.
struct Snapshot {
  std::mutex mu;
  bool taken = false;
  std::array<std::optional<std::string>, kManagedVars.size()> values;
};

Snapshot& snapshot() {
  static Snapshot s;
  return s;
}

// The check and the export both use this, so the text that was validated is the text that is set.
std::string trimmed_url(const settings::AppSettings& s) {
  return s.systemProxyUrl ? std::string(text::trim(*s.systemProxyUrl)) : std::string();
}

}  // namespace

Result<void> validate_proxy_settings(const settings::AppSettings& s) {
  // A URL left in the settings while the proxy is off is not checked, so it cannot block a save.
  if (!s.systemProxyEnabled) return {};
  const std::string url = trimmed_url(s);
  if (url.empty()) return fail("Proxy URL is required when network proxy is enabled.");
  auto parsed = parse_url(url);
  if (!parsed) return fail("Invalid proxy URL: " + parsed.error());
  const auto& scheme = parsed->scheme;
  // An address without a scheme can end here: in "localhost:8080" the parser takes localhost for
  // the scheme.
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h")
    return fail("Invalid proxy URL: unsupported scheme \"" + scheme + "\" (expected http, https or socks5).");
  if (!parsed->host || parsed->host->empty()) return fail("Invalid proxy URL: missing host.");
  return {};
}

Result<void> apply_proxy_settings(const settings::AppSettings& s) {
  // Runs before the snapshot and the writes, so a bad URL leaves the variables as they were.
  QTRY_VOID(validate_proxy_settings(s));
  std::array<std::optional<std::string>, kManagedVars.size()> inherited;
  {
    Snapshot& snap = snapshot();
    std::lock_guard lk(snap.mu);
    // Taken once and then reused, so that a later apply cannot mistake values written by this
    // function for the user's own.
    if (!snap.taken) {
      for (size_t i = 0; i < kManagedVars.size(); ++i) {
        auto v = env::get(kManagedVars[i]);
        if (v && text::is_valid_utf8(*v)) snap.values[i] = std::move(v);
      }
      snap.taken = true;
    }
    inherited = snap.values;
  }
  // Putting all eight back first clears what an earlier apply wrote; with the proxy off, this is
  // the whole job.
  for (size_t i = 0; i < kManagedVars.size(); ++i) env::set(kManagedVars[i], inherited[i]);
  if (!s.systemProxyEnabled) return {};

  const std::string url = trimmed_url(s);
  for (std::string_view name :
       {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
    env::set(name, url);

  // The bypass list: the user's own entries first, then the loopback defaults, each name once.
  std::vector<std::string> pieces;
  auto add_list = [&](std::string_view list) {
    size_t start = 0;
    while (start <= list.size()) {
      size_t comma = list.find(',', start);
      std::string_view piece = text::trim(
          list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (!piece.empty()) {
        const std::string key = text::ascii_lower(piece);
        bool seen = std::any_of(pieces.begin(), pieces.end(),
                                [&](const std::string& p) { return text::ascii_lower(p) == key; });
        if (!seen) pieces.emplace_back(piece);
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  };
  // Indices 3 and 7 are NO_PROXY and no_proxy in kManagedVars; reordering that array means
  // changing these two lines.
  if (inherited[3]) add_list(*inherited[3]);
  if (inherited[7]) add_list(*inherited[7]);
  add_list(kDefaultNoProxy);
  std::string joined;
  for (const auto& p : pieces) {
    if (!joined.empty()) joined += ',';
    joined += p;
  }
  env::set("NO_PROXY", joined);
  env::set("no_proxy", joined);
  return {};
}

// The variables themselves stay as they are; the next valid apply takes a new snapshot.
void reset_for_tests() {
  Snapshot& snap = snapshot();
  std::lock_guard lk(snap.mu);
  snap.taken = false;
  snap.values = {};
}

}  // namespace quilm::proxy
