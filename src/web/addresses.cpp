/*
 * Reads the machine's IPv4 addresses, picks one for the access URL and builds the labelled, sorted
 * list to choose from. pick_lan_ip and web_access_available_ips query the system, then pass what
 * they found to pick_lan_ip_from and available_ips, which decide from their arguments alone.
 * Filters, classes and labels all work on the four octets from parse_v4. Nothing is cached, so
 * each call sees the current interfaces.
 */
#include "web/addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <set>

#include "core/text.h"
#include "core/unique_fd.h"

namespace quilm::web {
namespace {

std::optional<std::array<uint8_t, 4>> parse_v4(std::string_view ip) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(ip);
  in_addr a{};
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  std::array<uint8_t, 4> o{};
  // s_addr is in network order, so a plain byte copy puts the first number of the address at index
  // 0.
  std::memcpy(o.data(), &a.s_addr, 4);
  return o;
}

bool is_private(const std::array<uint8_t, 4>& o) {
  // The mask covers second octets 16 to 31: 31 & 0xF0 is 16, 32 & 0xF0 is 32.
  return o[0] == 10 || (o[0] == 172 && (o[1] & 0xF0) == 16) || (o[0] == 192 && o[1] == 168);
}
bool is_skipped(const std::array<uint8_t, 4>& o) {
  const bool zero = o[0] == 0 && o[1] == 0 && o[2] == 0 && o[3] == 0;
  // 18 and 19 both give 18 under 0xFE. Loopback is not skipped here, so it can still be listed.
  return zero || (o[0] == 169 && o[1] == 254) || (o[0] == 198 && (o[1] & 0xFE) == 18);
}

std::string label_of(const std::string& ip, const std::optional<std::string>& name) {
  auto o = parse_v4(ip);
  if (o && (*o)[0] == 127) return ip + " (Localhost)";
  if (is_tailscale_interface(ip, name)) {
    // A telling interface name is shown as it is; an address that matched by range alone is
    // labelled CGNAT, since other networks use that range too.
    if (name && text::ascii_lower(*name).find("tailscale") != std::string::npos)
      return ip + " (" + *name + ")";
    return ip + " (CGNAT)";
  }
  if (name) {
    std::string_view t = text::trim(*name);
    if (!t.empty()) return ip + " (" + std::string(t) + ")";
  }
  return ip;
}

std::vector<NamedAddress> list_interfaces(bool up_only) {
  std::vector<NamedAddress> out;
  ifaddrs* list = nullptr;
  // Failure looks like a machine without interfaces, so callers go on to their fallbacks.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface may have no address at all, so the pointer is tested before the family.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (up_only && !(i->ifa_flags & IFF_UP)) continue;
    char buf[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (!::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) continue;
    // Both texts are copied, because the list they come from is freed below.
    out.push_back({buf, i->ifa_name ? i->ifa_name : ""});
  }
  ::freeifaddrs(list);
  return out;
}

// The local address the system would use to reach the outside, without sending anything.
std::optional<std::string> probe_route() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  ::inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
  // Connecting a UDP socket only sets its peer, but makes the kernel choose a route and with it
  // the source address that getsockname then reads. Without a route this fails and there is no
  // answer.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return std::nullopt;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  char buf[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) return std::nullopt;
  if ((ntohl(local.sin_addr.s_addr) >> 24) == 127) return std::nullopt;
  return std::string(buf);
}

}  // namespace

std::vector<NamedAddress> enumerate_adapters() { return list_interfaces(true); }
std::vector<NamedAddress> interface_addresses() { return list_interfaces(false); }

bool is_tailscale_interface(std::string_view ip, const std::optional<std::string>& name) {
  // Matches second octets 64 to 127: 127 & 0xC0 is 0x40, 128 & 0xC0 is 0x80.
  if (auto o = parse_v4(ip); o && (*o)[0] == 100 && ((*o)[1] & 0xC0) == 0x40) return true;
  return name && text::ascii_lower(*name).find("tailscale") != std::string::npos;
}

int classify_candidate_address(const LanIpEntry& e) {
  auto o = parse_v4(e.ip);
  if (!o) return 2;
  // Tested before the private ranges, so a private address on an interface named tailscale0 is
  // class 0, not 1.
  if (is_tailscale_interface(e.ip, e.interfaceName)) return 0;
  if (is_private(*o)) return 1;
  if ((*o)[0] == 127) return 3;
  return 2;
}

std::optional<std::string> pick_lan_ip_from(const std::vector<NamedAddress>& adapters,
                                            const std::vector<NamedAddress>& interfaces,
                                            const std::function<std::optional<std::string>()>& probe) {
  // The interfaces count only when there are no adapters at all, not when the adapters merely
  // offer nothing usable.
  const std::vector<NamedAddress>& candidates = adapters.empty() ? interfaces : adapters;
  // A full pass for private addresses comes first, so one listed last still beats a public one
  // listed first. A CGNAT address can win only in the second pass, although the displayed list
  // puts it on top.
  for (const auto& c : candidates)
    if (auto o = parse_v4(c.ip); o && is_private(*o)) return c.ip;
  for (const auto& c : candidates)
    if (auto o = parse_v4(c.ip); o && (*o)[0] != 127 && !((*o)[0] == 169 && (*o)[1] == 254) &&
                                 !((*o)[0] == 198 && ((*o)[1] & 0xFE) == 18))
      return c.ip;
  return probe ? probe() : std::nullopt;
}

std::optional<std::string> pick_lan_ip() {
  auto adapters = enumerate_adapters();
  return pick_lan_ip_from(adapters, adapters.empty() ? interface_addresses() : std::vector<NamedAddress>{},
                          probe_route);
}

std::vector<LanIpEntry> available_ips(const std::vector<NamedAddress>& adapters,
                                      const std::vector<NamedAddress>& interfaces,
                                      const std::optional<std::string>& picked) {
  std::vector<LanIpEntry> out;
  std::set<std::string> taken;
  auto offer = [&](const std::string& ip, std::optional<std::string> name) {
    auto o = parse_v4(ip);
    // The first offer of an address wins. Adapters come before interfaces, so the second list
    // mainly adds addresses of interfaces that are down.
    if (!o || is_skipped(*o) || taken.contains(ip)) return;
    taken.insert(ip);
    // Built before the next line moves the name away.
    std::string label = label_of(ip, name);
    out.push_back({ip, std::move(label), std::move(name)});
  };
  for (const auto& a : adapters) offer(a.ip, a.name.empty() ? std::nullopt : std::optional(a.name));
  for (const auto& i : interfaces) offer(i.ip, i.name);
  // Reached when the picked address is in neither list or was filtered out; it is added without
  // the filter and without a name, so that the choice in use can be shown.
  if (picked && !taken.contains(*picked)) {
    taken.insert(*picked);
    out.push_back({*picked, parse_v4(*picked) ? label_of(*picked, std::nullopt) : *picked, std::nullopt});
  }
  // Loopback is there even if the system reported nothing, so the list is never empty.
  if (!taken.contains("127.0.0.1")) out.push_back({"127.0.0.1", "127.0.0.1 (Localhost)", "Loopback"});
  std::stable_sort(out.begin(), out.end(), [](const LanIpEntry& a, const LanIpEntry& b) {
    const int ca = classify_candidate_address(a), cb = classify_candidate_address(b);
    // Within a class the order is that of text, not of numbers: an address ending in .10 comes
    // before the same one ending in .9.
    return ca != cb ? ca < cb : a.ip < b.ip;
  });
  return out;
}

std::vector<LanIpEntry> web_access_available_ips() {
  // Each argument queries the system anew, so the picked address may be absent from the lists if
  // the network changes in between; available_ips copes with that.
  return available_ips(enumerate_adapters(), interface_addresses(), pick_lan_ip());
}

}  // namespace quilm::web
