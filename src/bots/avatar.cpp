/*
 * Repairs avatar records and makes up a look for agents that come with an older kind of icon.
 * normalize_avatar works on its own copy, mending or dropping bad fields and failing only on an
 * unknown kind. legacy_avatar uses no randomness or stored state.
 */
#include "bots/avatar.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "core/text.h"

namespace quilm::bots {

namespace {

struct LegacyColour {
  double hue;
  double saturation;
};
// By shape index.
constexpr std::array<LegacyColour, 9> kLegacyColours = {{
    {220, 85},
    {181, 49},
    {259, 75},
    {321, 74},
    {0, 78},
    {31, 89},
    {193, 78},
    {78, 72},
    {145, 51},
}};
constexpr std::array<std::string_view, 6> kLegacyFaces = {"neutral", "happy", "curious",
                                                          "focused", "calm",  "thinking"};

template <std::size_t N>
void keep_listed(std::optional<std::string>& v, const std::array<std::string_view, N>& names) {
  if (!v) return;
  std::string t(text::trim(*v));
  if (std::find(names.begin(), names.end(), t) == names.end())
    v.reset();
  else
    *v = std::move(t);
}

void clamp(std::optional<double>& v, double lo, double hi) {
  if (!v) return;
  // NaN would pass through std::clamp unchanged, so non-finite values are removed first.
  if (!std::isfinite(*v))
    v.reset();
  else
    *v = std::clamp(*v, lo, hi);
}

}  // namespace

Result<BotAvatar> normalize_avatar(BotAvatar a) {
  if (a.type.empty()) a.type = "generated";
  if (a.type != "generated" && a.type != "emoji" && a.type != "image")
    return fail("Unknown avatar type: " + a.type);
  if (a.value) {
    std::string t(text::trim(*a.value));
    if (t.empty())
      a.value.reset();
    else
      *a.value = std::move(t);
  }
  keep_listed(a.foldShape, kAvatarShapes);
  keep_listed(a.eyes, kAvatarFaces);
  clamp(a.hue, 0, 360);
  clamp(a.saturation, 0, 100);
  clamp(a.lightness, 5, 95);
  a.shape.reset();
  a.color.reset();
  a.face.reset();
  // Comes after the trimming, so an emoji whose value is only spaces also becomes generated.
  if (!a.value && a.type != "generated") a.type = "generated";
  return a;
}

BotAvatar legacy_avatar(std::optional<std::string_view> icon, std::string_view seed) {
  BotAvatar a;
  if (icon) {
    std::string_view t = text::trim(*icon);
    if (std::any_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
      a.type = "emoji";
      a.value = std::string(t);
      return a;
    }
  }
  std::uint64_t h = 7;
  // Unsigned arithmetic wraps, so long seeds are well defined. Seed "a" gives 7 * 31 + 97 = 314:
  // 314 % 9 = 8 picks "shield" with hue 145, and 314 / 13 = 24, 24 % 6 = 0 picks "neutral".
  for (char c : seed) h = h * 31 + static_cast<unsigned char>(c);
  // One index picks both shape and colour, so kLegacyColours must keep the order of kAvatarShapes.
  const std::size_t shape = h % 9;
  a.type = "generated";
  a.foldShape = std::string(kAvatarShapes[shape]);
  a.eyes = std::string(kLegacyFaces[(h / 13) % 6]);
  a.hue = kLegacyColours[shape].hue;
  a.saturation = kLegacyColours[shape].saturation;
  return a;
}

}  // namespace quilm::bots
