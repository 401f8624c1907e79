// The server's pure pieces: the address list, content types, form decoding, invocation frames and
// the broadcast channel's fall-behind rule.
#include <gtest/gtest.h>

#include "web/addresses.h"
#include "web/broadcast.h"
#include "web/gate.h"
#include "web/routes.h"
#include "web/session.h"

namespace quilm::web {
namespace {

// Calls the server's stateless helpers directly with literal inputs and compares whole results, so
// no socket or running server takes part. Address lists, content types, form fields, header checks
// and invocation frames are each checked as input against expected output, often from a table
// whose entry is printed on failure. The broadcast test is the one that builds up state: its
// sends, subscriptions and reads must stay in their order for the counts to hold.
TEST(WebAddresses, ListFromAdaptersInterfacesAndPick) {
  struct Case {
    std::string what;
    std::vector<NamedAddress> adapters;
    std::vector<NamedAddress> interfaces;
    std::optional<std::string> picked;
    std::vector<LanIpEntry> want;
  };
  // The entry expected last when no adapter reports 127.0.0.1. The "loopback only" case spells out
  // its own, because there the reported name "lo" replaces "Loopback" while the label stays
  // "(Localhost)".
  const LanIpEntry loop{"127.0.0.1", "127.0.0.1 (Localhost)", "Loopback"};
  const Case cases[] = {
      {"tailscale by name, CGNAT by address, Wi-Fi private, empty name bare",
       {{"192.168.1.5", "Wi-Fi"},
        {"100.64.0.7", "Ethernet"},
        {"100.101.102.103", "Tailscale"},
        {"8.8.4.4", ""}},
       {},
       std::nullopt,
       {{"100.101.102.103", "100.101.102.103 (Tailscale)", "Tailscale"},
        {"100.64.0.7", "100.64.0.7 (CGNAT)", "Ethernet"},
        {"192.168.1.5", "192.168.1.5 (Wi-Fi)", "Wi-Fi"},
        {"8.8.4.4", "8.8.4.4", std::nullopt},
        loop}},
      {"a tailscale name outside 100.64/10 still ranks first, untrimmed",
       {{"10.1.2.3", " tailscale0 "}},
       {},
       std::nullopt,
       {{"10.1.2.3", "10.1.2.3 ( tailscale0 )", " tailscale0 "}, loop}},
      {"link-local, benchmark space and 0.0.0.0 never listed; a duplicate keeps the first name",
       {{"169.254.3.4", "eth0"},
        {"198.18.0.1", "eth0"},
        {"198.19.255.1", "eth0"},
        {"0.0.0.0", "eth0"},
        {"10.0.0.5", "first"}},
       {{"10.0.0.5", "second"}, {"172.16.9.9", "docker0"}},
       std::string("10.0.0.5"),
       {{"10.0.0.5", "10.0.0.5 (first)", "first"}, {"172.16.9.9", "172.16.9.9 (docker0)", "docker0"}, loop}},
      {"loopback only",
       {},
       {{"127.0.0.1", "lo"}},
       std::nullopt,
       {{"127.0.0.1", "127.0.0.1 (Localhost)", "lo"}}},
      {"nothing at all", {}, {}, std::nullopt, {loop}},
      {"a picked address no interface has",
       {},
       {},
       std::string("203.0.113.9"),
       {{"203.0.113.9", "203.0.113.9", std::nullopt}, loop}},
  };
  // The vectors compare element by element, so a wrong order fails just as a wrong label does.
  for (const auto& c : cases) EXPECT_EQ(available_ips(c.adapters, c.interfaces, c.picked), c.want) << c.what;
}

TEST(WebAddresses, PickPrefersPrivateThenRoutableThenTheProbe) {
  auto none = [] { return std::optional<std::string>(); };
  auto probe = [] { return std::optional<std::string>("192.0.2.77"); };
  EXPECT_EQ(pick_lan_ip_from({{"8.8.8.8", "a"}, {"192.168.0.2", "b"}}, {}, none), "192.168.0.2");
  EXPECT_EQ(pick_lan_ip_from({{"127.0.0.1", "lo"}, {"169.254.1.1", "x"}, {"8.8.8.8", "a"}}, {}, none),
            "8.8.8.8");
  EXPECT_EQ(pick_lan_ip_from({}, {{"10.9.9.9", "eth"}}, none), "10.9.9.9") << "no adapters: the interfaces";
  EXPECT_EQ(pick_lan_ip_from({{"127.0.0.1", "lo"}}, {}, probe), "192.0.2.77");
  // Loopback is no answer even when it is the only address: the result is empty, not 127.0.0.1.
  EXPECT_EQ(pick_lan_ip_from({{"127.0.0.1", "lo"}}, {}, none), std::nullopt);
}

TEST(WebMime, TheTwentySevenKeysAndNothingElse) {
  // The last entries fix how the extension is found: upper case matches too, and in "/d.png/file"
  // the dot belongs to a directory, so the png type must not apply.
  const std::pair<const char*, const char*> cases[] = {
      {"a.html", "text/html; charset=utf-8"},
      {"a.js", "text/javascript; charset=utf-8"},
      {"a.mjs", "text/javascript; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},
      {"a.json", "application/json"},
      {"a.map", "application/json"},
      {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.svg", "image/svg+xml"},
      {"a.webp", "image/webp"},
      {"a.avif", "image/avif"},
      {"a.ico", "image/x-icon"},
      {"a.woff", "font/woff"},
      {"a.woff2", "font/woff2"},
      {"a.ttf", "font/ttf"},
      {"a.pdf", "application/pdf"},
      {"a.txt", "text/plain; charset=utf-8"},
      {"a.md", "text/plain; charset=utf-8"},
      {"a.wasm", "application/wasm"},
      {"a.mp3", "audio/mpeg"},
      {"a.wav", "audio/wav"},
      {"a.ogg", "audio/ogg"},
      {"a.m4a", "audio/mp4"},
      {"a.mp4", "video/mp4"},
      {"a.webm", "video/webm"},
      // Not in the table.
      {"a.htm", "application/octet-stream"},
      {"a.xhtml", "application/octet-stream"},
      {"a.cjs", "application/octet-stream"},
      {"a.bmp", "application/octet-stream"},
      {"a.otf", "application/octet-stream"},
      {"a.csv", "application/octet-stream"},
      {"a.xml", "application/octet-stream"},
      {"Makefile", "application/octet-stream"},
      {"png", "image/png"},  // no dot: the whole text is the extension
      {"README.MD", "text/plain; charset=utf-8"},
      {"/d.png/file", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(mime_for_path(path), type) << path;
}

TEST(WebForm, DecodingAndFields) {
  // Escapes and plus signs must be decoded in one pass: %2B becomes a literal plus, and turning
  // pluses into spaces afterwards would give "ab c d".
  EXPECT_EQ(form_field("key=ab%2Bc+d&key=second", "key"), "ab+c d") << "the first pair wins";
  EXPECT_EQ(form_field("key=%zz9", "key"), "%zz9") << "a bad escape is literal";
  EXPECT_EQ(form_field("key=%4", "key"), "%4");
  // Decoded, k%65y would be "key", yet it does not match; only values are decoded here.
  EXPECT_EQ(form_field("k%65y=x", "key"), std::nullopt) << "names are compared raw";
  EXPECT_EQ(form_field("novalue&key", "key"), std::nullopt) << "pairs without = are skipped";
  EXPECT_EQ(form_field("a=1&key=", "key"), "");
  EXPECT_EQ(form_field("key=%ff", "key"), "\xEF\xBF\xBD") << "bytes that are not UTF-8 are replaced";
  // Shared by the lookups below: it must still be false after two single parameters, and turns
  // true at the repeated one.
  bool repeated = false;
  auto params = parse_form("path=%2Ftmp%2Fa+b&token=t&x");
  EXPECT_EQ(single_param(params, "path", repeated), "/tmp/a b");
  // Unlike form_field, which skips a pair without =, parse_form keeps the bare "x" as a parameter
  // with an empty value.
  EXPECT_EQ(single_param(params, "x", repeated), "");
  EXPECT_FALSE(repeated);
  auto twice = parse_form("token=a&token=a");
  // Two equal values still count as a repeat, so the flag reports the number of pairs and not a
  // conflict between them.
  EXPECT_EQ(single_param(twice, "token", repeated), "a");
  EXPECT_TRUE(repeated);
}

TEST(WebGateParts, CookieUserAgentAndRelayMark) {
  EXPECT_EQ(read_device_cookie({{"Cookie", "a=1; quilm_device=abc ; x"}}), "abc");
  // An empty value does not end the search; the next cookie of the same name is taken.
  EXPECT_EQ(read_device_cookie({{"cookie", "quilm_device=; quilm_device=second"}}), "second");
  EXPECT_EQ(read_device_cookie({{"cookie", "quilm_devices=x"}}), std::nullopt);
  EXPECT_EQ(read_device_cookie({{"cookie", "quilm_device=\xC3\xA9"}}), std::nullopt);
  EXPECT_EQ(user_agent_header({{"User-Agent", std::string(300, 'a')}}), std::string(200, 'a'));
  // One non-ASCII character empties the whole value; the readable part "Caf" is not kept.
  EXPECT_EQ(user_agent_header({{"user-agent", "Caf\xC3\xA9"}}), "");
  const Headers relay{{"x-quilm-via", "relay"}};
  struct Case {
    std::string peer;
    Headers headers;
    bool relayed;
  };
  const Case cases[] = {
      {"127.0.0.1", relay, true}, {"127.9.9.9", relay, true},
      {"::1", relay, true},       {"::ffff:127.0.0.1", relay, false},
      {"10.0.0.5", relay, false}, {"127.0.0.1", {{"x-quilm-via", "Relay"}}, false},
      {"127.0.0.1", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_relayed_loopback(c.headers, Peer{c.peer}), c.relayed) << c.peer;
}

TEST(WebInvoke, FramesThatAreOneInvocation) {
  struct Case {
    std::string text;
    bool read;
  };
  // A null id is accepted but an absent one is refused. Unknown keys pass, while a repeated cmd or
  // text after the closing brace refuses the frame.
  const Case cases[] = {
      {R"({"type":"invoke","id":7,"cmd":"x"})", true},
      {R"(["invoke",7,"x",{"a":1}])", true},
      {R"(["invoke",7,"x"])", true},
      {R"({"type":"invoke","id":null,"cmd":"x","more":1})", true},
      {"not json", false},
      {R"({"type":"Invoke","id":1,"cmd":"x"})", false},
      {"[1,2]", false},
      {R"({"type":"invoke","id":1})", false},
      {R"({"type":"invoke","id":1,"cmd":5})", false},
      {R"({"type":"invoke","id":1,"cmd":"a","cmd":"b"})", false},
      {R"({"type":"invoke","id":1,"cmd":"a"} x)", false},
      {R"({"type":"invoke","cmd":"a"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_invoke(c.text).has_value(), c.read) << c.text;
  auto r = read_invoke(R"({"type":"invoke","id":{"k":[1]},"cmd":"x","args":{"a":1,"a":2}})");
  ASSERT_TRUE(r) << "a repeated key inside args keeps its last value";
  EXPECT_EQ(r->args, Json({{"a", 2}}));
  // The inner braces build the array [1], so this checks that an id of any JSON shape comes back
  // whole.
  EXPECT_EQ(r->id, Json({{"k", {1}}}));
  // Left-out args read as null, not as an empty object, so a command can tell the two apart.
  EXPECT_TRUE(read_invoke(R"({"type":"invoke","id":1,"cmd":"x"})")->args.is_null());
}

TEST(WebInvoke, ResponseFrames) {
  // Frames are compared as text, which fixes the key order as well as the values.
  EXPECT_EQ(response_frame(Json("a"), host::Answer(Json({{"k", 1}}))),
            R"({"type":"response","id":"a","ok":true,"payload":{"k":1}})");
  EXPECT_EQ(
      response_frame(Json(nullptr), host::Answer(host::json_text_payload(std::string_view(R"([1, 2])")))),
      R"({"type":"response","id":null,"ok":true,"payload":[1, 2]})")
      << "a payload given as JSON text goes in as it is";
  EXPECT_EQ(response_frame(Json(7), host::Answer(std::unexpected(host::CallError("unknown command: x")))),
            R"({"type":"response","id":7,"ok":false,"error":"unknown command: x"})");
  // The name is escaped as a JSON string, while the payload is already JSON text and goes in
  // unquoted.
  EXPECT_EQ(event_frame("a\"b", R"({"x":1})"), R"({"type":"event","name":"a\"b","payload":{"x":1}})");
}

TEST(WebBroadcast, AReceiverFarBehindResumesAtTheOldestHeld) {
  BroadcastChannel ch;
  int wakes = 0;
  auto slow = ch.subscribe(1, [&] { ++wakes; });
  ch.send("before");
  auto late = ch.subscribe(2, [] {});
  for (int i = 0; i < 600; ++i) ch.send(std::to_string(i));
  // The callback runs once per send, "before" and the 600 numbers, even though the receiver has
  // read nothing in between.
  EXPECT_EQ(wakes, 601);
  // 601 sent, 512 held: the slow receiver loses "before" and 0..87.
  auto first = ch.next(slow);
  ASSERT_TRUE(first);
  EXPECT_EQ(**first, "88");
  // Starts at 1 because "88" is already taken; 88 to 599 makes 512 messages.
  int n = 1;
  while (ch.next(slow)) ++n;
  EXPECT_EQ(n, 512);
  // The slow receiver has drained everything by now, yet this one still gets "88": each keeps its
  // own position, and reading removes nothing for the other.
  EXPECT_EQ(**ch.next(late), "88") << "the late receiver never saw \"before\" either way";
  ch.close();
  EXPECT_TRUE(ch.closed());
}

}  // namespace
}  // namespace quilm::web
