// The tray of the headless host: icons with a tooltip and a menu. Clicks and menu choices arrive
// from the user (on the host's control channel) and reach the handlers on the main loop.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace quilm::host {

class MainLoop;

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct Menu {
  std::vector<MenuItem> items;
};

// A menu item needs a non-empty id; a menu needs distinct ids.
Result<MenuItem> make_menu_item(std::string id, std::string text, bool enabled);
Result<Menu> make_menu(std::vector<MenuItem> items);

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

class TrayIcon;
using TrayMenuHandler = std::function<void(const std::string& item_id)>;
using TrayIconHandler = std::function<void(TrayIcon&, const TrayIconEvent&)>;

struct TrayOptions {
  std::string id;
  std::optional<std::string> icon;
  std::string tooltip;
  Menu menu;
  bool show_menu_on_left_click = true;
  TrayMenuHandler on_menu_event;
  TrayIconHandler on_icon_event;
};

class TrayIcon : public std::enable_shared_from_this<TrayIcon> {
 public:
  TrayIcon(MainLoop& loop, TrayOptions opts);

  const std::string& id() const { return opts_.id; }
  std::optional<std::string> icon() const;
  std::string tooltip() const;
  const Menu& menu() const { return opts_.menu; }
  bool menu_open() const;

  // A mouse event on the icon. The handler sees every event; releasing the button that opens the
  // menu (the right one, and the left one when the options say so) also opens the menu.
  void simulate_icon_event(const TrayIconEvent& e);
  // The user picks a menu item: the menu closes and the menu handler runs. Disabled or unknown
  // items do nothing ("no menu item `x`" / "menu item `x` is disabled").
  Result<void> simulate_menu_select(const std::string& item_id);

  nlohmann::ordered_json snapshot() const;

 private:
  MainLoop& loop_;
  const TrayOptions opts_;
  mutable std::mutex mu_;
  bool menu_open_ = false;
};

}  // namespace quilm::host
