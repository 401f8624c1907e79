// What the desktop reads from and writes to the relay service, and the pure rules of the client.
#include <gtest/gtest.h>

#include "core/ids.h"
#include "relay/client_frame.h"
#include "relay/relay.h"
#include "relay/relay_key.h"
#include "settings/pairing_key.h"
#include "settings/settings.h"

namespace quilm::relay {
namespace {

using namespace std::chrono_literals;

// Covers which messages become a frame and which are dropped, then looks into three accepted ones
// to see what values they carry.
TEST(RelayIntake, ReadsTextAndUtf8BinaryMessagesOnly) {
  struct Case {
    std::string payload;
    bool binary;
    bool frame;
  };
  // An id must be written as a whole number: 7.0 and 1e3 are refused although their values are
  // whole. 18446744073709551615 is the largest 64-bit value, and one more is refused rather than
  // wrapped. Tags are case-sensitive, and unknown members are ignored whatever their type.
  const Case cases[] = {
      {R"({"t":"close","id":7})", false, true},
      {R"({"t":"close","id":7})", true, true},  // binary but valid UTF-8
      {"{\"t\":\"close\",\"id\":7,\"x\":\"\xff\"}", true, false},
      {R"({"t":"close","id":7.0})", false, false},
      {R"({"t":"close","id":1e3})", false, false},
      {R"({"t":"close","id":18446744073709551615})", false, true},
      {R"({"t":"close","id":18446744073709551616})", false, false},
      {R"({"t":"Open","id":1})", false, false},
      {R"(["open",1,true])", false, true},
      {R"({"t":"open","id":1,"headers":{"a":"1","a":"2"}})", false, true},
      {R"({"t":"open","id":1,"extra":[1]})", false, true},
      {R"({"t":"body","id":1,"b64":"","extra":null})", false, true},
      {R"({"t":"end","id":1,"extra":{}})", false, true},
      {R"({"t":"data","id":1,"b64":"","extra":2})", false, true},
      {R"({"t":"close","id":1,"extra":"x"})", false, true},
      {"not json", false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(intake_message(c.payload, c.binary).has_value(), c.frame) << c.payload;

  auto repeated = intake_message(R"({"t":"open","id":1,"headers":{"a":"1","a":"2"}})", false);
  ASSERT_TRUE(repeated);
  EXPECT_EQ(std::get<AgentFrame::Open>(repeated->frame).headers.at("a"), "2") << "the later value wins";
  // The array form gives the tag, the id and then ws by position, so the `true` in third place
  // must end up in ws.
  auto positional = intake_message(R"(["open",1,true])", false);
  ASSERT_TRUE(positional);
  EXPECT_TRUE(std::get<AgentFrame::Open>(positional->frame).ws);
  // This id would not survive a signed 64-bit integer or a double on the way, so equality shows
  // that it was read as unsigned.
  auto largest = intake_message(R"({"t":"close","id":18446744073709551615})", false);
  ASSERT_TRUE(largest);
  EXPECT_EQ(std::get<AgentFrame::Close>(largest->frame).id, 18446744073709551615ull);
}

// "eA==" is the one accepted spelling of "x". "eB==" carries the same eight bits, but its unused
// low bits are not zero, so it is refused. A refusal gives an empty string, the same as empty
// input, so the result alone does not tell them apart.
TEST(RelayIntake, Base64MustBeCanonical) {
  const std::pair<std::string, std::string> cases[] = {
      {"eA==", "x"},    {"eB==", ""}, {"eA=", ""},    {"e", ""},       {"====", ""},
      {"eA==eA==", ""}, {"", ""},     {"eHk=", "xy"}, {"eHl6", "xyz"},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(decode_b64(text), bytes) << text;
}

// Compares whole texts, which fixes the member order as well. An unset `text` is written as null
// and not left out, and Chinese characters stay as they are while quotes and line breaks are
// escaped.
TEST(RelayClientFrame, WrittenCompactTagFirstUtf8Unescaped) {
  ClientFrame::Head head{};
  head.id = 3;
  head.status = 302;
  head.headers["location"] = "/x";
  EXPECT_EQ(write_client_frame({head}), R"({"t":"head","id":3,"status":302,"headers":{"location":"/x"}})");
  EXPECT_EQ(write_client_frame({ClientFrame::Data{1, "eA==", true}}),
            R"({"t":"data","id":1,"b64":"eA==","text":true})");
  EXPECT_EQ(write_client_frame({ClientFrame::Data{1, "eA==", false}}),
            R"({"t":"data","id":1,"b64":"eA==","text":false})");
  EXPECT_EQ(write_client_frame({ClientFrame::Data{1, "", std::nullopt}}),
            R"({"t":"data","id":1,"b64":"","text":null})");
  EXPECT_EQ(write_client_frame({ClientFrame::Close{18446744073709551615ull}}),
            R"({"t":"close","id":18446744073709551615})");
  EXPECT_EQ(write_client_frame({ClientFrame::Error{9, "本机请求失败：\"x\"\n"}}),
            "{\"t\":\"error\",\"id\":9,\"message\":\"本机请求失败：\\\"x\\\"\\n\"}");
}

// The data frame written in place must be the record's own text: every length's padding, bytes
// that are not text, the largest id and each form of "text".
TEST(RelayClientFrame, DataFramesWrittenInPlaceMatchTheRecord) {
  std::string binary;
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  // Lengths 0 to 3 give no padding, two signs, one sign and none again. The last piece is 131072
  // bytes long, and its byte 0xfb encodes to "+/v7", so the two characters outside letters and
  // digits occur as well.
  const std::string pieces[] = {"", "x", "xy", "xyz", "\"\\\n", binary, std::string(128u << 10, '\xfb')};
  const std::uint64_t stream_ids[] = {0, 7, 18446744073709551615ull};
  const std::optional<bool> texts[] = {std::nullopt, true, false};
  for (const auto& bytes : pieces)
    for (auto id : stream_ids)
      for (auto text : texts)
        EXPECT_EQ(write_data_frame(id, bytes, text),
                  write_client_frame({ClientFrame::Data{id, ids::base64_encode(bytes), text}}))
            << bytes.size() << " bytes, id " << id;
}

// Each address is turned into the agent's URL or refused with a text. A bare host gets wss, and
// plain ws is kept for loopback hosts only.
TEST(RelayAddress, AgentUrlsAndRefusals) {
  struct Case {
    std::string address;
    std::string key;
    std::string agent;  // empty: refused with `error`
    std::string error;
  };
  const std::string plain = "中继地址必须使用 https://（明文 http:// 与 ws:// 只允许本机地址）";
  const Case cases[] = {
      {"https://relay.example.workers.dev/", "K", "wss://relay.example.workers.dev/agent?key=K", ""},
      {"  https://r.example//  ", "K", "wss://r.example/agent?key=K", ""},
      {"r.example", "K", "wss://r.example/agent?key=K", ""},
      {"wss://r.example", "K", "wss://r.example/agent?key=K", ""},
      {"HTTPS://r.example", "K", "wss://HTTPS://r.example/agent?key=K", ""},
      {"https://r.example", "a b+c/é", "wss://r.example/agent?key=a%20b%2Bc%2F%C3%A9", ""},
      {"https://r.example", "", "wss://r.example/agent?key=", ""},
      {"https://r.example", "23456789BCDFGHJKLMNPQRSTVWXZ2345",
       "wss://r.example/agent?key=23456789BCDFGHJKLMNPQRSTVWXZ2345", ""},
      {"http://127.0.0.1:8787", "K", "ws://127.0.0.1:8787/agent?key=K", ""},
      {"ws://localhost:1", "K", "ws://localhost:1/agent?key=K", ""},
      {"ws://[::1]:1", "K", "ws://[::1]:1/agent?key=K", ""},
      {"  //// ", "K", "", "relay address is empty"},
      {"", "K", "", "relay address is empty"},
      {"http://example.invalid", "K", "", plain},
      {"ws://10.0.0.1", "K", "", plain},
      {"ws://127.0.0.1@evil.example", "K", "", plain},
  };
  for (const auto& c : cases) {
    auto r = validate_relay_address(c.address, c.key);
    if (c.agent.empty()) {
      ASSERT_FALSE(r) << c.address;
      EXPECT_EQ(r.error(), c.error) << c.address;
    } else {
      ASSERT_TRUE(r) << c.address << ": " << r.error();
      EXPECT_EQ(*r, c.agent) << c.address;
    }
  }
  // Surrounding blanks go and the closing slashes become exactly one. A bare host is shown without
  // a scheme being added.
  EXPECT_EQ(display_address("  https://r.example///  "), "https://r.example/");
  EXPECT_EQ(display_address("r.example"), "r.example/");
}

TEST(RelayRules, TheShippedLimits) {
  const RelayLimits d;
  // A change of a limit has to be made here too. The sizes are in MiB (64u << 20 is 67108864
  // bytes), while socket_items is a plain count. A 64 MiB body grows to about 85.3 MiB in base64,
  // which still fits the 96 MiB agent message.
  const std::pair<std::size_t, std::size_t> cases[] = {
      {d.agent_message, 96u << 20}, {d.pending_body, 64u << 20}, {d.session_pending, 256u << 20},
      {d.socket_items, 256},        {d.socket_bytes, 64u << 20}, {d.local_message, 64u << 20},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  EXPECT_EQ(RelayContext{}.limits, d) << "a context starts with the shipped limits";
}

TEST(RelayRules, ReconnectDelays) {
  // The delay doubles from one second: attempt 5 waits 16 seconds, and attempt 6 would wait 32 but
  // is held at 30. Attempt 0 counts as the first one, and the largest count must give the limit
  // and not an overflowed value.
  const std::pair<uint32_t, std::chrono::milliseconds> cases[] = {
      {0, 1s}, {1, 1s}, {2, 2s}, {3, 4s}, {4, 8s}, {5, 16s}, {6, 30s}, {7, 30s}, {UINT32_MAX, 30s},
  };
  for (const auto& [n, d] : cases) EXPECT_EQ(reconnect_delay(n), d) << n;
}

TEST(RelayRules, UnattendedTarget) {
  struct Case {
    std::optional<bool> on;
    std::optional<std::string> url, key;
    bool starts;
  };
  // The switch has to be set to true; an unset one counts as off. The address and the key must
  // both hold more than blanks, and they are returned trimmed.
  const Case cases[] = {
      {true, " https://r.example ", " K ", true},      {false, "https://r.example", "K", false},
      {std::nullopt, "https://r.example", "K", false}, {true, "   ", "K", false},
      {true, "https://r.example", "  ", false},        {true, std::nullopt, "K", false},
  };
  for (const auto& c : cases) {
    settings::AppSettings s;
    s.webRelayUnattended = c.on;
    s.webRelayUrl = c.url;
    s.webRelayKey = c.key;
    auto t = unattended_target(s);
    EXPECT_EQ(t.has_value(), c.starts) << c.url.value_or("-");
    if (t) {
      EXPECT_EQ(t->first, "https://r.example");
      EXPECT_EQ(t->second, "K");
    }
  }
}

TEST(RelayRules, KeysAreDrawnEvenlyFromTheAlphabet) {
  // Two draws are compared with each other because no fixed value can be expected. Equal ones
  // would point to a generator that repeats itself.
  const std::string a = generate_relay_key(), b = generate_relay_key();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  for (char c : a + b) EXPECT_NE(settings::kPairingKeyAlphabet.find(c), std::string_view::npos) << c;
}

TEST(RelayRules, MaskKeyHidesBothForms) {
  // The key is hidden both as given and percent-encoded, the form it has in the agent's URL. An
  // empty key must leave the text alone, although an empty string would match at every position.
  EXPECT_EQ(mask_key("x key+1 y key%2B1 z", "key+1"), "x *** y *** z");
  EXPECT_EQ(mask_key("a b and a%20b", "a b"), "*** and ***");
  EXPECT_EQ(mask_key("nothing", ""), "nothing");
}

}  // namespace
}  // namespace quilm::relay
