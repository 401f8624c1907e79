#include "relay/deploy_pack.h"

#include <zlib.h>

#include <array>

#include "core/fs.h"
#include "core/text.h"
#include "relay/relay_key.h"
#include "relay/worker_files.h"

namespace quilm::relay {
namespace {

// Every entry carries this date (2025-01-01 in MS-DOS form) and the time 0, so a pack depends
// only on its key.
constexpr std::uint16_t kDosDate = 0x5A21;
constexpr std::uint16_t kVersion = 20;

void put16(std::string& out, std::uint16_t v) {
  out += char(v & 0xff);
  out += char(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xff);
}

// The fields that the local header and the central directory entry share, from "version needed"
// to "extra field length".
void put_common(std::string& out, std::uint32_t crc, std::string_view name, std::string_view content) {
  put16(out, kVersion);  // version needed to extract
  put16(out, 0);         // flags
  put16(out, 0);         // method: stored
  put16(out, 0);         // modification time
  put16(out, kDosDate);  // modification date
  put32(out, crc);
  put32(out, std::uint32_t(content.size()));  // compressed size
  put32(out, std::uint32_t(content.size()));  // uncompressed size
  put16(out, std::uint16_t(name.size()));
  put16(out, 0);  // extra field length
}

struct Entry {
  std::string_view name;
  std::string_view content;
};

}  // namespace

std::uint32_t zip_crc32(std::string_view bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes lengths as uInt; go in pieces so no length is cut.
  while (!bytes.empty()) {
    const auto n = std::min<std::size_t>(bytes.size(), 1u << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), uInt(n));
    bytes.remove_prefix(n);
  }
  return std::uint32_t(crc);
}

std::string fill_wrangler_template(std::string_view key) {
  std::string value;
  for (unsigned char c : key) {
    if (c == '"' || c == '\\') {
      value += '\\';
      value += char(c);
    } else if (c < 0x20 || c == 0x7f) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      value += "\\u00";
      value += kHex[c >> 4];
      value += kHex[c & 15];
    } else {
      value += char(c);
    }
  }
  // The template's last line is `RELAY_KEY = ""` and a line end: the key goes between the quotes.
  std::string text(wrangler_template());
  const auto at = text.rfind("\"\"");
  if (at == std::string::npos) return text;
  text.insert(at + 1, value);
  return text;
}

std::string deploy_pack_bytes(std::string_view key) {
  const std::string wrangler = fill_wrangler_template(key);
  const std::array<Entry, 3> entries{
      {{kPackReadmeName, pack_readme()}, {kPackWranglerName, wrangler}, {kPackScriptName, worker_script()}}};
  std::string out;
  std::array<std::uint32_t, 3> offsets{};
  std::array<std::uint32_t, 3> crcs{};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    offsets[i] = std::uint32_t(out.size());
    crcs[i] = zip_crc32(e.content);
    put32(out, 0x04034B50);
    put_common(out, crcs[i], e.name, e.content);
    out += e.name;
    out += e.content;
  }
  const auto directory_at = std::uint32_t(out.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    put32(out, 0x02014B50);
    put16(out, kVersion);  // version made by
    put_common(out, crcs[i], e.name, e.content);
    put16(out, 0);  // comment length
    put16(out, 0);  // disk number
    put16(out, 0);  // internal attributes
    put32(out, 0);  // external attributes
    put32(out, offsets[i]);
    out += e.name;
  }
  const auto directory_size = std::uint32_t(out.size() - directory_at);
  put32(out, 0x06054B50);
  put16(out, 0);  // this disk
  put16(out, 0);  // disk of the central directory
  put16(out, std::uint16_t(entries.size()));
  put16(out, std::uint16_t(entries.size()));
  put32(out, directory_size);
  put32(out, directory_at);
  put16(out, 0);  // comment length
  return out;
}

Result<std::string> build_deploy_pack(const std::filesystem::path& path, std::optional<std::string> key) {
  std::string relay_key = key ? std::string(text::trim(*key)) : std::string();
  if (relay_key.empty()) relay_key = generate_relay_key();
  if (auto written = fs::write_file_atomic_detailed(path, deploy_pack_bytes(relay_key), {.mode = 0600});
      !written) {
    // The user sees the path they chose and the system's cause, not the temporary file beside it.
    return fail("failed to write " + path.string() + ": " + fs::cause_text(written.error()));
  }
  return relay_key;
}

}  // namespace quilm::relay
