#include "platform/host/tray.h"

#include <nlohmann/json.hpp>
#include <set>

#include "platform/host/main_loop.h"

namespace quilm::host {

Result<MenuItem> make_menu_item(std::string id, std::string text, bool enabled) {
  if (id.empty()) return fail("menu item id is empty");
  return MenuItem{std::move(id), std::move(text), enabled};
}

Result<Menu> make_menu(std::vector<MenuItem> items) {
  std::set<std::string> seen;
  for (auto& i : items)
    if (!seen.insert(i.id).second) return fail(fmt::format("duplicate menu item id `{}`", i.id));
  return Menu{std::move(items)};
}

TrayIcon::TrayIcon(MainLoop& loop, TrayOptions opts) : loop_(loop), opts_(std::move(opts)) {}

std::optional<std::string> TrayIcon::icon() const { return opts_.icon; }
std::string TrayIcon::tooltip() const { return opts_.tooltip; }

bool TrayIcon::menu_open() const {
  std::lock_guard lk(mu_);
  return menu_open_;
}

void TrayIcon::simulate_icon_event(const TrayIconEvent& e) {
  bool opens =
      e.kind == TrayIconEvent::Kind::Click && e.state == ButtonState::Up &&
      (e.button == MouseButton::Right || (e.button == MouseButton::Left && opts_.show_menu_on_left_click));
  if (opens) {
    std::lock_guard lk(mu_);
    menu_open_ = true;
  }
  auto self = shared_from_this();
  loop_.post([self, e] {
    if (self->opts_.on_icon_event) self->opts_.on_icon_event(*self, e);
  });
}

Result<void> TrayIcon::simulate_menu_select(const std::string& item_id) {
  auto it = std::find_if(opts_.menu.items.begin(), opts_.menu.items.end(),
                         [&](const MenuItem& m) { return m.id == item_id; });
  if (it == opts_.menu.items.end()) return fail(fmt::format("no menu item `{}`", item_id));
  if (!it->enabled) return fail(fmt::format("menu item `{}` is disabled", item_id));
  {
    std::lock_guard lk(mu_);
    menu_open_ = false;
  }
  auto self = shared_from_this();
  loop_.post([self, item_id] {
    if (self->opts_.on_menu_event) self->opts_.on_menu_event(item_id);
  });
  return {};
}

nlohmann::ordered_json TrayIcon::snapshot() const {
  using Json = nlohmann::ordered_json;
  Json items = Json::array();
  for (auto& i : opts_.menu.items)
    items.push_back(Json{{"id", i.id}, {"text", i.text}, {"enabled", i.enabled}});
  return Json{{"id", opts_.id},
              {"icon", opts_.icon ? Json(*opts_.icon) : Json()},
              {"tooltip", opts_.tooltip},
              {"menu", std::move(items)},
              {"menuOnLeftClick", opts_.show_menu_on_left_click},
              {"menuOpen", menu_open()}};
}

}  // namespace quilm::host
