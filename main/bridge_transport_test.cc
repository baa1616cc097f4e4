// The window's side of the page bridge: page address, navigation policy and
// message text.
#include "main/bridge_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/testing/test_util.h"

namespace quillmere {
namespace {

using core::Json;

// Each expected address has three slashes: two from the scheme prefix and one that starts the
// absolute path, with the host left empty.
TEST(BridgeTransportTest, FileUrlEncodesAllButPlainPathCharacters) {
  struct Case {
    const char* name;
    const char* path;
    const char* url;
  };
  // The non-ASCII case shows that encoding works on UTF-8 bytes, so one character becomes two
  // escapes. In the last case "#" and "?" must be encoded, or they would read as a fragment and a
  // query; "%" must be too, or decoding would change the name.
  const Case kCases[] = {
      {"plain", "/a/b-c_d.e~f/index.html", "file:///a/b-c_d.e~f/index.html"},
      {"space and non-ASCII", "/x y/Gr\u00fc\u00dfe/index.html",
       "file:///x%20y/Gr%C3%BC%C3%9Fe/index.html"},
      {"URL syntax in names", "/a#b/c?d/e%f;g/index.html",
       "file:///a%23b/c%3Fd/e%25f%3Bg/index.html"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(file_url(c.path), c.url) << c.name;
  }
}

// The page's path holds a space, so its address contains "%20" and the comparison has to cope with
// escapes even in the simplest case.
TEST(BridgeTransportTest, OnlyThePageItselfMayBeShown) {
  const std::string page = "/home/u/My Apps/Quillmere.app/Contents/Resources/index.html";
  const std::string page_url = file_url(page);
  struct Case {
    const char* name;
    std::string url;
    bool allowed;
  };
  const Case kCases[] = {
      {"the page", page_url, true},
      {"the page with a fragment", page_url + "#rules", true},
      {"the page with an empty fragment", page_url + "#", true},
      {"the page with localhost as host", "file://localhost" + page_url.substr(7), true},
      {"the page with another spelling",
       "FILE:///home/u/My%20Apps/Quillmere.app/Contents/Resources/index%2ehtml", true},
      {"a web address", "https://example.com/", false},
      {"a local web server", "http://127.0.0.1:8000/index.html", false},
      {"the page's name on a web server", "http://localhost" + page_url.substr(7), false},
      {"another local file", "file:///etc/passwd", false},
      {"a file beside the page",
       "file:///home/u/My%20Apps/Quillmere.app/Contents/Resources/other.html", false},
      {"the resources folder", "file:///home/u/My%20Apps/Quillmere.app/Contents/Resources/", false},
      {"the page with a query", page_url + "?x=1", false},
      {"the page on another host", "file://evil.example" + page_url.substr(7), false},
      {"a broken escape", "file:///home/u/My%2", false},
      {"about:blank", "about:blank", false},
      {"data", "data:text/html,<p>hi</p>", false},
      {"javascript", "javascript:alert(1)", false},
      {"blob", "blob:file:///" + page, false},
      {"empty", "", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(is_allowed_navigation(c.url, page_url), c.allowed) << c.name << ": " << c.url;
  }
}

TEST(BridgeTransportTest, WebLinksAreHttpAndHttps) {
  struct Case {
    const char* url;
    bool web;
  };
  const Case kCases[] = {
      {"http://example.com/", true},   {"https://example.com/a?b#c", true},
      {"HTTPS://example.com", true},   {"file:///etc/passwd", false},
      {"mailto:a@example.com", false}, {"javascript:alert(1)", false},
      {"httpx://example.com", false},  {"", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(is_web_link(c.url), c.web) << c.url;
  }
}

TEST(BridgeTransportTest, RequestsAreReadFromEscapedJson) {
  std::string error;
  std::optional<BridgeRequest> request = parse_bridge_request(
      R"({"id": 12, "method": "run_rules", "params": ["/Gr\u00fc\u00dfe", "[]"]})", &error);
  ASSERT_TRUE(request) << error;
  EXPECT_EQ(request->id.number_text(), "12");
  EXPECT_EQ(request->method, "run_rules");
  ASSERT_EQ(request->params.size(), 2u);
  EXPECT_EQ(request->params[0].string_value(), "/Gr\u00fc\u00dfe");
  EXPECT_EQ(request->params[1].string_value(), "[]");
  EXPECT_FALSE(request->hold_rest);

  struct Case {
    const char* hold_rest;
    bool held;
  };
  // Only the JSON literal true holds the rest. A number or the string "true" does not make the
  // request malformed; it is read as false.
  const Case kCases[] = {{"true", true}, {"false", false}, {"1", false}, {"\"true\"", false}};
  for (const Case& c : kCases) {
    request = parse_bridge_request(
        std::string(R"({"id": 3, "method": "run_rules_table", "params": [], "holdRest": )") +
            c.hold_rest + "}",
        &error);
    ASSERT_TRUE(request) << c.hold_rest << ": " << error;
    EXPECT_EQ(request->hold_rest, c.held) << c.hold_rest;
  }
}

TEST(BridgeTransportTest, TheRestOfAnAnswerIsAskedForByItsIdAlone) {
  struct Case {
    const char* text;
    const char* id;  // null: not a request for the rest
  };
  // The thirty-digit id is too large for a 64-bit integer, yet must come back digit for digit, so
  // the id has to stay a Json number. The case with both "rest" and "method" fails on the member
  // count, not on the type of "rest".
  const Case kCases[] = {
      {R"({"rest": 12})", "12"},
      {R"({"rest": 123456789012345678901234567890})", "123456789012345678901234567890"},
      {R"({"rest": "12"})", nullptr},
      {R"({"rest": 1.5})", nullptr},
      {R"({"rest": 12, "method": "run_rules"})", nullptr},
      {R"({"id": 12, "method": "run_rules", "params": []})", nullptr},
      {"[12]", nullptr},
      {"{rest: 12}", nullptr},
  };
  for (const Case& c : kCases) {
    std::optional<Json> id = parse_rest_request(c.text);
    // ASSERT stops the test on a mismatch, so the check of the number's text below runs only for
    // an id that was expected.
    ASSERT_EQ(id.has_value(), c.id != nullptr) << c.text;
    if (id) {
      EXPECT_EQ(id->number_text(), c.id) << c.text;
    }
  }
}

TEST(BridgeTransportTest, MalformedRequestsAreRefused) {
  struct Case {
    const char* name;
    const char* text;
  };
  // The first case fails in the JSON parser. The others are valid JSON and fail the check of the
  // message's shape, so both sources of an error text are covered.
  const Case kCases[] = {
      {"not JSON", "{id: 1}"},
      {"an array", "[1, \"load_state\", []]"},
      {"no id", R"({"method": "load_state", "params": []})"},
      {"a string id", R"({"id": "1", "method": "load_state", "params": []})"},
      {"a fractional id", R"({"id": 1.5, "method": "load_state", "params": []})"},
      {"no method", R"({"id": 1, "params": []})"},
      {"a method that is not a string", R"({"id": 1, "method": 7, "params": []})"},
      {"no params", R"({"id": 1, "method": "load_state"})"},
      {"params as an object", R"({"id": 1, "method": "load_state", "params": {}})"},
  };
  for (const Case& c : kCases) {
    // A fresh string for each case, so that a message left by an earlier one cannot pass for this
    // one's.
    std::string error;
    EXPECT_FALSE(parse_bridge_request(c.text, &error)) << c.name;
    EXPECT_NE(error, "") << c.name;
  }
}

TEST(BridgeTransportTest, ScriptJsonIsPlainAsciiThatReadsBackTheSame) {
  struct Case {
    const char* name;
    Json value;
    const char* text;
  };
  const Case kCases[] = {
      {"null", Json(), "null"},
      {"a boolean", Json(false), "false"},
      {"non-ASCII", Json("Gr\u00fc\u00dfe"), R"("Gr\u00fc\u00dfe")"},
      {"outside the basic plane", Json("\U0001D11E"), R"("\ud834\udd1e")"},
      {"a script end tag", Json("</script><!--"), R"("\u003c/script\u003e\u003c!--")"},
      {"an ampersand", Json("a&b"), R"("a\u0026b")"},
      {"line and paragraph separators", Json("a\u2028b\u2029c"), R"("a\u2028b\u2029c")"},
      {"quotes, backslash and a line feed", Json("say \"hi\"\\\n"), R"("say \"hi\"\\\n")"},
      {"an object with a non-ASCII member name",
       Json(core::JsonObject{{"\u00e9t\u00e9", Json("/tmp/\u00e9t\u00e9")}, {"n", Json(2)}}),
       R"({"\u00e9t\u00e9": "/tmp/\u00e9t\u00e9", "n": 2})"},
  };
  for (const Case& c : kCases) {
    std::string text = script_json(c.value);
    EXPECT_EQ(text, c.text) << c.name;
    for (char ch : text) {
      EXPECT_TRUE(static_cast<unsigned char>(ch) < 0x80) << c.name;
    }
    // Parsing the text again must give an equal value: the escapes change how it is spelled, not
    // what it says.
    EXPECT_EQ(test::parse_json(text), c.value) << c.name;
  }
}

// Bytes that are not UTF-8 (in a name on Linux) reach the page as the
// \udcXX escapes that run_rules writes, never as U+FFFD, so that the page's
// copy names the same bytes when it is sent back.
TEST(BridgeTransportTest, BytesThatAreNotUtf8AreWrittenAsEscapes) {
  struct Case {
    const char* name;
    Json value;
    const char* text;
  };
  const Case kCases[] = {
      {"a byte that is not UTF-8", Json(std::string("/w/b\xFF")), R"("/w/b\udcff")"},
      {"an escape read back from the history", test::parse_json(R"("/w/caf\udce9")"),
       R"("/w/caf\udce9")"},
      {"in a member of an object",
       Json(core::JsonObject{{"path", Json(std::string("/w/\xFE\xC3\xA9"))}}),
       R"({"path": "/w/\udcfe\u00e9"})"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(script_json(c.value), c.text) << c.name;
  }
}

// A script that hands text to the page: whether it is a part before the
// last, the head (null for a part), the call's id that a part names, and
// the text.
struct HandedOver {
  bool part = false;
  Json head;
  Json part_id;
  std::string text;
};

// Undoes what ReplyScripts::next() builds, so that tests can compare what the page would receive
// rather than script text.
HandedOver handed_over(const std::string& script) {
  HandedOver result;
  std::string_view args = script;
  const std::string part = "window.quillmereBridge.receivePart(";
  const std::string last = "window.quillmereBridge.receive(";
  if (!args.ends_with(");")) {
    // ADD_FAILURE records the failure without stopping the test, so the function returns what it
    // has gathered so far.
    ADD_FAILURE() << "not a call: " << script.substr(0, 80);
    return result;
  }
  if (args.starts_with(part)) {
    result.part = true;
    // The 2 taken off is the closing ");", checked above.
    args = args.substr(part.size(), args.size() - part.size() - 2);
    // The text, then ", " and the id, a number.
    std::size_t end = args.rfind(", ");
    // The search ran from the end because the text may itself contain a comma and a space, while
    // the id after it cannot.
    if (end == std::string_view::npos) {
      ADD_FAILURE() << "no id: " << script.substr(0, 80);
      return result;
    }
    result.part_id = test::parse_json(args.substr(end + 2));
    args = args.substr(0, end);
  } else if (args.starts_with(last)) {
    args = args.substr(last.size(), args.size() - last.size() - 2);
    // The head, an object of no strings, then ", " and the text.
    std::size_t end = args.find("}, \"");
    // Here the first match is the right one: no string in the head can contain the pattern, but
    // the text after it might.
    if (end == std::string_view::npos) {
      ADD_FAILURE() << "no head: " << script.substr(0, 80);
      return result;
    }
    result.head = test::parse_json(args.substr(0, end + 1));
    // Skips the brace, comma and space, leaving the quote that opens the text.
    args.remove_prefix(end + 3);
  } else {
    ADD_FAILURE() << "not a call of the page's receiver: " << script.substr(0, 80);
    return result;
  }
  result.text = test::parse_json(args).string_value();
  return result;
}

TEST(BridgeTransportTest, RepliesAreAHeadAndTheValueAsText) {
  std::vector<std::string> scripts =
      bridge_reply_scripts(Json(5), true, Json("[{\"a\": 1}]"), 1.25);
  ASSERT_EQ(scripts.size(), 1u);
  // Spelled out in full once to pin the exact call syntax. The value is a string that happens to
  // hold JSON, so it is passed on as it is and "json" is false.
  EXPECT_EQ(scripts[0],
            R"(window.quillmereBridge.receive({"id": 5, "ok": true, "took": 1.25, "json": false}, )"
            R"("[{\"a\": 1}]");)");

  struct Case {
    const char* name;
    bool ok;
    Json value;
    const char* head;
    std::string text;
  };
  // Null and the empty string must stay apart: null is sent as the text "null" with "json" true,
  // the empty string as empty text with "json" false.
  const Case kCases[] = {
      {"an object", true,
       Json(core::JsonObject{{"path", Json("/Gr\u00fc\u00dfe")}, {"n", Json(2)}}),
       R"({"id": 7, "ok": true, "took": 0.5, "json": true})",
       "{\"path\": \"/Gr\u00fc\u00dfe\", \"n\": 2}"},
      {"null", true, Json(), R"({"id": 7, "ok": true, "took": 0.5, "json": true})", "null"},
      {"an empty string", true, Json(""), R"({"id": 7, "ok": true, "took": 0.5, "json": false})",
       ""},
      {"an error", false, Json("unknown operation: x"),
       R"({"id": 7, "ok": false, "took": 0.5, "json": false})", "unknown operation: x"},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> one = bridge_reply_scripts(Json(7), c.ok, c.value, 0.5);
    ASSERT_EQ(one.size(), 1u) << c.name;
    HandedOver got = handed_over(one[0]);
    EXPECT_FALSE(got.part) << c.name;
    // Parsed heads are compared, so spacing does not matter here.
    EXPECT_EQ(got.head, test::parse_json(c.head)) << c.name;
    EXPECT_EQ(got.text, c.text) << c.name;
  }
}

TEST(BridgeTransportTest, LongAnswersCrossInPartsCutBetweenCharacters) {
  // 1, 2, 3 and 4 bytes a character, and a script end tag.
  const std::string mixed = "ab\u00fc\u20ac\U0001D11E</script>\u00fc\u00fc\U0001D11E";
  struct Case {
    const char* name;
    std::string text;
    std::size_t part_bytes;
    std::size_t scripts;
  };
  // With a limit of 4 the mixed text splits after bytes 4, 7, 11, 15, 19, 22, 24 and 28, some
  // parts being shorter because the next character would not fit. With a limit of 1 each of its 17
  // characters is a script of its own. The large text is 1028 bytes: ten full parts and one of 28.
  const Case kCases[] = {
      {"exactly one part", std::string(64, 'x'), 64, 1},
      {"one byte over", std::string(65, 'x'), 64, 2},
      {"limit inside characters", mixed, 4, 8},
      {"limit of one byte", mixed, 1, 17},
      {"large", std::string(1000, 'q') + mixed, 100, 11},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> scripts =
        bridge_reply_scripts(Json(9), true, Json(c.text), 3, c.part_bytes);
    EXPECT_EQ(scripts.size(), c.scripts) << c.name;
    std::string whole;
    for (std::size_t i = 0; i < scripts.size(); ++i) {
      // The end tag in the text must not survive in any script, even when a cut falls inside it.
      for (char ch : scripts[i]) {
        ASSERT_LT(static_cast<unsigned char>(ch), 0x80) << c.name;
        ASSERT_NE(ch, '<') << c.name;
      }
      HandedOver got = handed_over(scripts[i]);
      // Only the last script may be the closing call.
      EXPECT_EQ(got.part, i + 1 < scripts.size()) << c.name << ", script " << i;
      if (got.part) {
        EXPECT_EQ(got.part_id, Json(9)) << c.name << ", script " << i;
      }
      const std::string& part = got.text;
      // An empty part would mean that the cut made no progress through the text.
      EXPECT_FALSE(part.empty()) << c.name << ", script " << i;
      // A part exceeds the limit only by the one character it holds.
      EXPECT_LE(part.size(), std::max<std::size_t>(c.part_bytes, 4)) << c.name << ", script " << i;
      whole += part;
    }
    // The joined parts must equal the original, so no byte is lost or doubled at a cut.
    EXPECT_EQ(whole, c.text) << c.name;
    EXPECT_EQ(handed_over(scripts.back()).head["json"], Json(false)) << c.name;
  }
}

TEST(BridgeTransportTest, AnswersGoInOrderAndAHeldOneWaitsForThePageToAskForItsRest) {
  // Builds an answer from the load of the page that made the call; the second argument of the
  // queue's own methods is the load now showing.
  auto answer = [](unsigned page_load, int id, std::vector<std::string> scripts, bool hold,
                   bool complete = true) {
    return AnswerQueue::Answer{page_load, Json(id), std::move(scripts), hold, complete};
  };
  using Scripts = std::vector<std::string>;
  AnswerQueue queue;
  // Not held, or held but of one script: at once.
  EXPECT_EQ(queue.add(answer(1, 1, {"1a", "1b"}, false), 1), (Scripts{"1a", "1b"}));
  // One script and complete, so there is no rest to hold back.
  EXPECT_EQ(queue.add(answer(1, 2, {"2a"}, true), 1), (Scripts{"2a"}));
  // Held: its first script, and the answers after it wait with its rest.
  EXPECT_EQ(queue.add(answer(1, 3, {"3a", "3b", "3c"}, true), 1), (Scripts{"3a"}));
  // Answer 4 is ready and not held, but still waits so that it does not overtake answer 3.
  EXPECT_EQ(queue.add(answer(1, 4, {"4a", "4b"}, false), 1), Scripts{});
  EXPECT_EQ(queue.add(answer(1, 5, {"5a", "5b"}, true), 1), Scripts{});
  EXPECT_EQ(queue.rest(Json(4), 1), Scripts{}) << "not the answer held";
  // One request releases the rest of 3, then all of 4, and then reaches 5, which is held in turn
  // and gives only its first script.
  EXPECT_EQ(queue.rest(Json(3), 1), (Scripts{"3b", "3c", "4a", "4b", "5a"}));
  // Answer 5 is at the front by now, so the id no longer matches and the request does not release
  // 5's rest.
  EXPECT_EQ(queue.rest(Json(3), 1), Scripts{}) << "asked for twice";
  EXPECT_EQ(queue.rest(Json(5), 1), (Scripts{"5b"}));
  // The queue is empty here and nothing is held.
  EXPECT_EQ(queue.rest(Json(5), 1), Scripts{});

  // A held answer whose rest is made after its first part went: the rest
  // goes once it is both made and asked for, in either order.
  EXPECT_EQ(queue.add(answer(1, 8, {"8a"}, true, false), 1), (Scripts{"8a"}));
  EXPECT_EQ(queue.add(answer(1, 9, {"9a"}, false), 1), Scripts{});
  // Nothing can go yet, but the request is remembered: finish() below sends the rest without a
  // second one, and answer 9 follows it.
  EXPECT_EQ(queue.rest(Json(8), 1), Scripts{});
  EXPECT_EQ(queue.finish(Json(8), {"8b", "8c"}, 1), (Scripts{"8b", "8c", "9a"}));
  EXPECT_EQ(queue.add(answer(1, 10, {"10a"}, true, false), 1), (Scripts{"10a"}));
  // The opposite order: the rest is made first and stays in the queue until the page asks.
  EXPECT_EQ(queue.finish(Json(10), {"10b"}, 1), Scripts{});
  EXPECT_EQ(queue.rest(Json(10), 1), (Scripts{"10b"}));

  // An answer to a page that has gone is dropped, held or not.
  EXPECT_EQ(queue.add(answer(1, 6, {"6a", "6b"}, true), 2), Scripts{});
  // The dropped answer left nothing held, so this one starts at once.
  EXPECT_EQ(queue.add(answer(2, 7, {"7a", "7b"}, true), 2), (Scripts{"7a"}));
  queue.clear();
  EXPECT_EQ(queue.rest(Json(7), 3), Scripts{});
  // After clear() no answer with this id is queued, so scripts that arrive late are discarded.
  EXPECT_EQ(queue.finish(Json(7), {"7c"}, 3), Scripts{});
  // Id 1 was used by an earlier load; it works again because clear() also reset the held state
  // that answer 7 had left.
  EXPECT_EQ(queue.add(answer(3, 1, {"1a", "1b"}, false), 3), (Scripts{"1a", "1b"}));
}

}  // namespace
}  // namespace quillmere
