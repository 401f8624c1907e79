// The pointer and keyboard actions over a recording desktop: what reaches the input driver and
// the overlay, in which order, and the texts of success and failure.
#include "computer_use/actions.h"

#include <gtest/gtest.h>

#include "support.h"

namespace quilm::computer_use {
namespace {

using testing::FakeDesktop;
using V = std::vector<std::string>;

// 1920x1080 displays side by side: screenshots are 1568x882, pixel (784, 441) is the centre.
FakeDesktop two_displays() {
  FakeDesktop d;
  // Display 11 starts at desktop x 1920, so pixel (784, 441) on it becomes 1920 + 784 * 1920 /
  // 1568 = 2880 and 441 * 1080 / 882 = 540. Display 10 carries the primary flag and serves the
  // calls that give no id.
  d.list = {{10, "L", 0, 0, 1920, 1080, 1.0, true}, {11, "R", 1920, 0, 1920, 1080, 1.0, false}};
  return d;
}

// The overlay hears the target before the pointer moves, and the pointer arrives before the button
// is used. A count of two repeats the button event without a second report or move.
TEST(ActionsTest, ClicksMapTheirPointAndClickCountTimes) {
  FakeDesktop d = two_displays();
  EXPECT_EQ(*click_at(d, Button::left, "Left", 784, 441, 1, 11), "Left click ×1 done.");
  EXPECT_EQ(d.effects(), (V{"cursor 2880,540", "move 2880,540", "button left click"}));

  d.events.clear();
  // The label only goes into the answer; the number of clicks comes from the count argument.
  EXPECT_EQ(*click_at(d, Button::left, "Double", 0, 0, 2, std::nullopt), "Double click ×2 done.");
  EXPECT_EQ(d.effects(), (V{"cursor 0,0", "move 0,0", "button left click", "button left click"}));

  // Without both coordinates the click happens where the pointer is, and the overlay hears nothing.
  d.events.clear();
  EXPECT_EQ(*click_at(d, Button::middle, "Middle", 5, std::nullopt, 1, std::nullopt),
            "Middle click ×1 done.");
  EXPECT_EQ(d.effects(), (V{"button middle click"}));
}

TEST(ActionsTest, ClickFailuresNameTheirStep) {
  FakeDesktop d = two_displays();
  d.input_error = "the X server has no XTEST extension";
  EXPECT_EQ(click_at(d, Button::left, "Left", 1, 1, 1, std::nullopt).error(),
            "init input driver: the X server has no XTEST extension");
  EXPECT_TRUE(d.events.empty());  // the driver comes first: nothing is reported

  // A fresh desktop drops the driver error and the recorded events, so the next failures come from
  // later steps.
  d = two_displays();
  EXPECT_EQ(click_at(d, Button::left, "Left", 1, 1, 1, 99).error(), "no display with id 99");
  // fail_on is keyed by the text of the event that is to fail. Pixel (1, 1) scales to about 1.22
  // and rounds to 1, so the key shows the same numbers as the pixel.
  d.fail_on["move 1,1"] = "X error BadValue";
  EXPECT_EQ(click_at(d, Button::right, "Right", 1, 1, 1, std::nullopt).error(),
            "move mouse: X error BadValue");
  // The entry for the move stays set, but this click gives no coordinates, makes no move and so
  // gets as far as the button.
  d.fail_on["button left click"] = "lost";
  EXPECT_EQ(click_at(d, Button::left, "Double", std::nullopt, std::nullopt, 2, std::nullopt).error(),
            "click: lost");
  EXPECT_EQ(d.effects().back(), "button left click");  // the second click is not tried
}

TEST(ActionsTest, MovePointerAnswersTheDesktopPoint) {
  FakeDesktop d = two_displays();
  // The answer holds the mapped desktop point, not the screenshot pixel that was passed in.
  EXPECT_EQ(*move_pointer(d, 784, 441, 11), "Mouse moved to (2880, 540).");
  EXPECT_EQ(d.effects(), (V{"cursor 2880,540", "move 2880,540"}));
  d.input_error = "DISPLAY is not set";
  EXPECT_EQ(move_pointer(d, 1, 1, std::nullopt).error(), "init input driver: DISPLAY is not set");
}

TEST(ActionsTest, DragsInSixteenTruncatedSteps) {
  FakeDesktop d;
  d.list = {{1, "D", 0, 0, 1280, 800, 1.0, true}};  // no scaling: pixels are desktop points
  EXPECT_EQ(*drag_pointer(d, 100, 50, 110, 50, std::nullopt), "Dragged from (100, 50) to (110, 50).");
  // Both ends are reported to the overlay before the pointer moves, and the button goes down once
  // the pointer stands at the start.
  V want = {"cursor 100,50", "cursor 110,50", "move 100,50", "button left press"};
  // A step adds 10/16 = 0.625: step 2 gives 101.25 and step 3 gives 101.875, both 101, and step 16
  // lands exactly on 110. Repeated points are still sent.
  for (int x : {101, 101, 102, 103, 103, 104, 105, 105, 106, 106, 107, 108, 108, 109, 110})
    want.push_back(fmt::format("move {},50", x));
  want.insert(want.begin() + 4, "move 100,50");  // step 1 of 16: 100 + 10/16 truncates to 100
  want.push_back("button left release");
  EXPECT_EQ(d.effects(), want);

  // Dragging left shows that the offset is truncated, not the sum: step 1 is -0.625, which becomes
  // 0 and stays at 100, while truncating 99.375 would give 99. The first 100 in the list is the
  // move to the start, before the press.
  d.events.clear();
  ASSERT_TRUE(drag_pointer(d, 100, 0, 90, 0, std::nullopt));
  V back;
  for (const auto& e : d.effects()) {
    if (e.starts_with("move ")) back.push_back(e.substr(5, e.find(',') - 5));
  }
  EXPECT_EQ(back, (V{"100", "100", "99", "99", "98", "97", "97", "96", "95", "95", "94", "94", "93", "92",
                     "92", "91", "90"}));
  int sleeps = 0;
  // effects() leaves sleeps out, so they are counted in the raw events: sixteen pauses of 8 ms for
  // sixteen steps, 128 ms in all.
  for (const auto& e : d.events) sleeps += e == "sleep 8";
  EXPECT_EQ(sleeps, 16);
}

TEST(ActionsTest, DragReleasesTheButtonWhenAStepFails) {
  FakeDesktop d;
  d.list = {{1, "D", 0, 0, 1280, 800, 1.0, true}};
  // Sixteen pixels over sixteen steps make one pixel a step, so this fails step 4.
  d.fail_on["move 104,0"] = "gone";
  ASSERT_TRUE(drag_pointer(d, 100, 0, 116, 0, std::nullopt));  // a failed step ends the path silently
  V e = d.effects();
  // The failed move is recorded too, and the release comes straight after it: steps 5 to 16 are
  // not tried.
  EXPECT_EQ(e[e.size() - 2], "move 104,0");
  EXPECT_EQ(e.back(), "button left release");

  // Assigning the whole map replaces the earlier entry. Unlike a failed step on the path, a failed
  // press or release reaches the caller as an error.
  d.fail_on = {{"button left press", "busy"}};
  EXPECT_EQ(drag_pointer(d, 1, 1, 2, 2, std::nullopt).error(), "press button: busy");
  d.fail_on = {{"button left release", "stuck"}};
  EXPECT_EQ(drag_pointer(d, 1, 1, 2, 2, std::nullopt).error(), "release button: stuck");
}

TEST(ActionsTest, ScrollClampsNotchesButReportsTheRequest) {
  FakeDesktop d = two_displays();
  // The wheel gets 20 notches while the text keeps 50. The horizontal delta of zero sends no
  // event.
  EXPECT_EQ(*scroll_at(d, std::nullopt, std::nullopt, 0, 50, std::nullopt), "Scrolled by (0, 50).");
  EXPECT_EQ(d.effects(), (V{"wheel v 20"}));

  d.events.clear();
  // The horizontal delta comes first in the arguments, but the vertical wheel turns first.
  // Clamping keeps the sign: -30 becomes -20.
  EXPECT_EQ(*scroll_at(d, 784, 441, -30, -3, 11), "Scrolled by (-30, -3).");
  EXPECT_EQ(d.effects(), (V{"cursor 2880,540", "move 2880,540", "wheel v -3", "wheel h -20"}));

  d.events.clear();
  // A lone x moves nothing and two zero deltas turn no wheel, yet the call succeeds.
  EXPECT_EQ(*scroll_at(d, 1, std::nullopt, 0, 0, std::nullopt), "Scrolled by (0, 0).");
  EXPECT_TRUE(d.effects().empty());

  // The vertical notch goes out before the horizontal one fails, so an error here does not mean
  // that nothing scrolled.
  d.fail_on["wheel h 2"] = "nope";
  EXPECT_EQ(scroll_at(d, std::nullopt, std::nullopt, 2, 1, std::nullopt).error(), "scroll: nope");
}

TEST(ActionsTest, TypesCharactersNotBytes) {
  FakeDesktop d = two_displays();
  // Typing takes no coordinates, so the overlay is told where the pointer is now.
  d.pointer = {77, 88};
  EXPECT_EQ(*type_into_focus(d, "a\tb\nc"), "Typed 5 chars.");
  EXPECT_EQ(d.effects(), (V{"cursor 77,88", "type a\tb\nc"}));

  std::string chinese;
  // This character takes three bytes in UTF-8, 12288 for the whole text, so a limit counted in
  // bytes would refuse it. Exactly 4096 characters pass and one more is refused.
  for (int i = 0; i < 4096; ++i) chinese += "中";
  d.events.clear();
  EXPECT_EQ(*type_into_focus(d, chinese), "Typed 4096 chars.");
  EXPECT_EQ(type_into_focus(d, chinese + "x").error(),
            "text too long (max 4096 chars); split it into multiple type calls");

  // An unreadable pointer only skips the report.
  d.events.clear();
  d.pointer_error = "elsewhere";
  EXPECT_EQ(*type_into_focus(d, "é"), "Typed 1 chars.");
  EXPECT_EQ(d.effects(), (V{"type é"}));

  d.fail_on["type x"] = "you tried to simulate invalid input: (the text contained a null byte)";
  EXPECT_EQ(type_into_focus(d, "x").error(),
            "type text: you tried to simulate invalid input: (the text contained a null byte)");
  // The failure for "type x" is still set, but the driver is opened before any text is sent, so
  // its error wins.
  d.input_error = "cannot open X display \":5\"";
  EXPECT_EQ(type_into_focus(d, "x").error(), "init input driver: cannot open X display \":5\"");
}

TEST(ActionsTest, PressesKeyChords) {
  // Modifiers go down in the order written, the last key is clicked, and the modifiers come up in
  // reverse. A modifier in last place is clicked like any other key. Parts are trimmed and empty
  // ones dropped, so "ctrl++" leaves just ctrl.
  struct {
    const char* chord;
    const char* want;  // the key events in order, or the failure text
  } cases[] = {
      {"ctrl+shift+t", "press control|press shift|click char t|release shift|release control"},
      {" Ctrl + C ", "press control|click char c|release control"},
      {"shift+ctrl", "press shift|click control|release shift"},
      {"ctrl", "click control"},
      {"CMD+Return", "press super|click enter|release super"},
      {"alt+option+F12", "press alt|press alt|click f12|release alt|release alt"},
      {"win+pagedown", "press super|click pagedown|release super"},
      {"ctrl+A", "press control|click char a|release control"},
      {"Ä", "click char Ä"},
      {"中", "click char 中"},
      {"ctrl++", "click control"},
      {"fn+a", "'fn' is not a modifier; only cmd/ctrl/alt/shift may precede the final key"},
      {"CTRL+Meta+Fn+a", "'fn' is not a modifier; only cmd/ctrl/alt/shift may precede the final key"},
      {"ctrl+Foo", "unknown key 'Foo'"},
      {"f13", "unknown key 'f13'"},
      {"+", "empty key chord"},
      {" + + ", "empty key chord"},
      {"", "empty key chord"},
  };
  // "A" folds to a, but "Ä" stays as it is. The refusals differ as well: a wrong modifier is
  // quoted in lower case ('fn' for "Fn"), an unknown final key as it was written ('Foo').
  for (auto c : cases) {
    FakeDesktop d = two_displays();
    auto text = parse_key_chord(d, c.chord);
    std::string got;
    if (text) {
      EXPECT_EQ(*text, fmt::format("Pressed {}.", c.chord));  // the chord exactly as received
      for (const auto& e : d.effects()) {
        // Joins the key events with "|" and cuts off their "key " prefix; the pointer report is
        // filtered out.
        if (e.starts_with("key ")) got += (got.empty() ? "" : "|") + e.substr(4);
      }
    } else {
      got = text.error();
    }
    EXPECT_EQ(got, c.want) << c.chord;
  }
}

TEST(ActionsTest, ChordsAlwaysReleaseTheirModifiers) {
  FakeDesktop d = two_displays();
  d.fail_on["key click char t"] = "refused";
  EXPECT_EQ(parse_key_chord(d, "ctrl+alt+t").error(), "press key: refused");
  EXPECT_EQ(d.effects(), (V{"cursor 5,6", "key press control", "key press alt", "key click char t",
                            "key release alt", "key release control"}));

  d.events.clear();
  // Alt did not go down, so it is not released; ctrl did, so it is. Shift and t are not tried
  // after the failure.
  d.fail_on = {{"key press alt", "no key"}};
  EXPECT_EQ(parse_key_chord(d, "ctrl+alt+shift+t").error(), "press modifier: no key");
  EXPECT_EQ(d.effects(), (V{"cursor 5,6", "key press control", "key press alt", "key release control"}));

  // A parse failure presses nothing, but the pointer has been reported.
  d.events.clear();
  EXPECT_EQ(parse_key_chord(d, "ctrl+bogus").error(), "unknown key 'bogus'");
  EXPECT_EQ(d.effects(), (V{"cursor 5,6"}));

  // Release failures are ignored.
  d.events.clear();
  d.fail_on = {{"key release shift", "stuck"}};
  EXPECT_EQ(*parse_key_chord(d, "shift+tab"), "Pressed shift+tab.");
}

TEST(ActionsTest, WaitsAtMostTenSeconds) {
  FakeDesktop d;
  // The cap holds for the sleep and for the text alike, unlike scrolling, where the text keeps the
  // request. A wait of zero still goes through the sleep call.
  EXPECT_EQ(wait_for(d, 60000), "Waited 10000 ms.");
  EXPECT_EQ(wait_for(d, 0), "Waited 0 ms.");
  EXPECT_EQ(d.events, (V{"sleep 10000", "sleep 0"}));
}

}  // namespace
}  // namespace quilm::computer_use
