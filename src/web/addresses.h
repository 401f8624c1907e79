// The addresses the access URL may use: the machine's IPv4 addresses with labels for the user,
// Tailscale and carrier-grade NAT first, then private LAN addresses, loopback last.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/web_access.h"

namespace quilm::web {

// One address of an adapter or interface, with its name ("" when it has none).
struct NamedAddress {
  std::string ip;
  std::string name;
};

// The adapters' IPv4 addresses in the system's order. Linux has no adapter query apart from the
// interface list, so this is that list (interfaces that are up, IPv4 only).
std::vector<NamedAddress> enumerate_adapters();
// The operating system's interface list: every IPv4 address of every interface.
std::vector<NamedAddress> interface_addresses();

// The address the access URL uses: the first private candidate, else the first that is not
// loopback, link-local or benchmark space, else the local address of a UDP socket aimed at a
// documentation address (nothing is sent), unless that is loopback.
std::optional<std::string> pick_lan_ip();
std::optional<std::string> pick_lan_ip_from(const std::vector<NamedAddress>& adapters,
                                            const std::vector<NamedAddress>& interfaces,
                                            const std::function<std::optional<std::string>()>& probe);

bool is_tailscale_interface(std::string_view ip, const std::optional<std::string>& name);
// 0 Tailscale or CGNAT, 1 private, 2 other (or not IPv4), 3 loopback.
int classify_candidate_address(const LanIpEntry& e);

// The list from what the system reported and the picked address.
std::vector<LanIpEntry> available_ips(const std::vector<NamedAddress>& adapters,
                                      const std::vector<NamedAddress>& interfaces,
                                      const std::optional<std::string>& picked);

}  // namespace quilm::web
