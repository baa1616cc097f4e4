/*
 * Checks how one rule judges one entry, mostly through check_item_matches on files, links and
 * folders made in a TempTree. Tables hold each rule as JSON text; parse_rule reads it, and outcome
 * folds the answer and the error into one string, so the exact wording of a failure is tested too.
 * The age boundary is tested on CompiledRule directly, where the test supplies both times.
 */
#include "core/rules/rules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/testing/test_util.h"

namespace quillmere::core {
namespace {

using test::check_item_matches;
using test::kDay;
using test::TempTree;

// A text that doesn't parse is reported without ending the test, as EXPECT_EQ goes on. The parser
// has to accept NaN, -Infinity and 1e400, since rows below use them.
Json parse_rule(const char* text) {
  std::string error;
  Json rule = Json::parse(text, &error);
  EXPECT_EQ(error, "") << text;
  return rule;
}

// "yes", "no" or "fail: {error}", so that a table can hold all three.
std::string outcome(const std::optional<bool>& result, const std::string& error) {
  // An empty optional is a failure, not a "no"; the error text counts only then.
  if (!result) return "fail: " + error;
  return *result ? "yes" : "no";
}

// Runs each rule against an entry made for it, with a set name and age. Many rows come in pairs on
// either side of a limit, so that a wrong unit shows: 30 minutes are 1800 seconds, which an age of
// 2400 passes and 1200 doesn't.
TEST(CheckItemMatches, RuleMembers) {
  struct Case {
    const char* name;
    const char* rule;
    const char* entry;
    // In seconds. A negative age dates the entry in the future, where even a timeValue of 0
    // refuses it, as -3600 < 0.
    double age;
    const char* expected;
  };
  // Some rows fix an order rather than a value: a name that misses answers "no" before a bad
  // timeValue can fail, and of two bad members namePattern gives the message. The huge value stays
  // finite, 1e300 * 2592000 being about 2.6e306, so it is a real threshold that the entry doesn't
  // reach, while 1e400 overflows a double.
  const Case kCases[] = {
      {"no members", R"({})", "any", 0, "yes"},
      {"only a name", R"({"name": "r"})", "any", 0, "yes"},
      {"pattern null", R"({"namePattern": null})", "x", 0, "yes"},
      {"pattern empty", R"({"namePattern": ""})", "x", 0, "yes"},
      {"pattern false", R"({"namePattern": false})", "x", 0, "yes"},
      {"pattern 0", R"({"namePattern": 0})", "x", 0, "yes"},
      {"pattern 0.0", R"({"namePattern": 0.0})", "x", 0, "yes"},
      {"pattern []", R"({"namePattern": []})", "x", 0, "yes"},
      {"pattern {}", R"({"namePattern": {}})", "x", 0, "yes"},
      {"pattern number", R"({"namePattern": 5})", "x", 0, "fail: namePattern is not a string"},
      {"pattern true", R"({"namePattern": true})", "x", 0, "fail: namePattern is not a string"},
      {"pattern array", R"({"namePattern": ["*"]})", "x", 0, "fail: namePattern is not a string"},
      {"pattern object", R"({"namePattern": {"a": 1}})", "x", 0,
       "fail: namePattern is not a string"},
      {"pattern matches", R"({"namePattern": "*.log"})", "app.log", 0, "yes"},
      {"pattern misses", R"({"namePattern": "*.log"})", "app.txt", 0, "no"},
      {"capital pattern", R"({"namePattern": "*.LOG"})", "app.log", 0, "yes"},
      {"capital name", R"({"namePattern": "app*"})", "APP.LOG", 0, "yes"},
      {"accented capital", R"({"namePattern": "É*"})", "été", 0, "yes"},
      {"composed pattern, decomposed name", R"({"namePattern": "\u00e9"})", "e\xcc\x81", 0, "no"},
      {"pattern covers the whole name", R"({"namePattern": "app"})", "app.log", 0, "no"},
      {"time null", R"({"timeValue": null})", "x", 0, "yes"},
      {"days by default, old", R"({"timeValue": 7})", "x", 8 * kDay, "yes"},
      {"days by default, young", R"({"timeValue": 7})", "x", 6 * kDay, "no"},
      {"fraction", R"({"timeValue": 0.5})", "x", 0.6 * kDay, "yes"},
      {"fraction, young", R"({"timeValue": 0.5})", "x", 0.4 * kDay, "no"},
      {"zero", R"({"timeValue": 0})", "x", 0, "yes"},
      {"true is 1", R"({"timeValue": true})", "x", 1.1 * kDay, "yes"},
      {"true is 1, young", R"({"timeValue": true})", "x", 0.9 * kDay, "no"},
      {"false is 0", R"({"timeValue": false})", "x", 0, "yes"},
      {"time string", R"({"timeValue": "7"})", "x", 30 * kDay, "fail: timeValue is not a number"},
      {"time array", R"({"timeValue": [7]})", "x", 30 * kDay, "fail: timeValue is not a number"},
      {"time object", R"({"timeValue": {}})", "x", 30 * kDay, "fail: timeValue is not a number"},
      {"time string after a failed name", R"({"namePattern": "y*", "timeValue": "7"})", "x", 0,
       "no"},
      {"bad pattern before bad time", R"({"namePattern": 1, "timeValue": "7"})", "x", 0,
       "fail: namePattern is not a string"},
      {"minutes", R"({"timeValue": 30, "timeUnit": "minutes"})", "x", 40 * 60, "yes"},
      {"minutes, young", R"({"timeValue": 30, "timeUnit": "minutes"})", "x", 20 * 60, "no"},
      {"hours", R"({"timeValue": 2, "timeUnit": "hours"})", "x", 3 * 3600, "yes"},
      {"hours, young", R"({"timeValue": 2, "timeUnit": "hours"})", "x", 3600, "no"},
      {"days", R"({"timeValue": 2, "timeUnit": "days"})", "x", 1.5 * kDay, "no"},
      {"weeks", R"({"timeValue": 1, "timeUnit": "weeks"})", "x", 8 * kDay, "yes"},
      {"weeks, young", R"({"timeValue": 1, "timeUnit": "weeks"})", "x", 6 * kDay, "no"},
      {"months are 30 days", R"({"timeValue": 1, "timeUnit": "months"})", "x", 30.5 * kDay, "yes"},
      {"months, young", R"({"timeValue": 1, "timeUnit": "months"})", "x", 29.5 * kDay, "no"},
      {"unit null counts seconds", R"({"timeValue": 100, "timeUnit": null})", "x", 200, "yes"},
      {"unit null, young", R"({"timeValue": 100, "timeUnit": null})", "x", 50, "no"},
      {"capital unit counts seconds", R"({"timeValue": 2, "timeUnit": "Days"})", "x", 60, "yes"},
      {"unknown unit counts seconds", R"({"timeValue": 2, "timeUnit": "years"})", "x", 60, "yes"},
      {"unit of another type", R"({"timeValue": 2, "timeUnit": ["days"]})", "x", 60, "yes"},
      {"dated in the future", R"({"timeValue": 0})", "x", -3600, "no"},
      {"huge value", R"({"timeValue": 1e300, "timeUnit": "months"})", "x", 400 * kDay, "no"},
      // Every comparison with these is false: the rule is not read at all.
      {"value beyond any number", R"({"timeValue": 1e400})", "x", 400 * kDay,
       "fail: timeValue is not a finite number"},
      {"NaN", R"({"timeValue": NaN})", "x", 0, "fail: timeValue is not a finite number"},
      {"minus infinity", R"({"timeValue": -Infinity})", "x", 0,
       "fail: timeValue is not a finite number"},
      {"not finite, name fails first", R"({"namePattern": "a", "timeValue": NaN})", "x", 0, "no"},
      {"both conditions", R"({"namePattern": "*.dmg", "timeValue": 1})", "a.dmg", 2 * kDay, "yes"},
      {"both, name fails", R"({"namePattern": "*.dmg", "timeValue": 1})", "a.iso", 2 * kDay, "no"},
      {"other members ignored", R"({"name": 5, "action": [], "extra": 1})", "x", 0, "yes"},
      {"not an object", R"([1])", "x", 0, "fail: rule is not an object"},
      {"null rule", R"(null)", "x", 0, "fail: rule is not an object"},
  };
  TempTree tree;
  int index = 0;
  for (const Case& c : kCases) {
    // The number gives each row a folder of its own, since many rows share the entry name "x" and
    // would otherwise meet a file made for another row.
    std::string relative = std::to_string(index++) + "/" + c.entry;
    tree.file(relative, c.age);
    // Fresh for each row, so that a message from an earlier one can't show up in this comparison.
    std::string error;
    std::optional<bool> result =
        check_item_matches(tree.path(relative), parse_rule(c.rule), &error);
    EXPECT_EQ(outcome(result, error), c.expected) << c.name;
  }
}

// Covers links that lead nowhere or to themselves, and a path with nothing at it. They count as
// too young for any age rule, yet a rule without timeValue can still take them, because age_step
// answers kYes before it asks for the time.
TEST(CheckItemMatches, EntriesWithoutStatus) {
  struct Case {
    const char* name;
    const char* rule;
    const char* entry;
    const char* expected;
  };
  const Case kCases[] = {
      {"broken link, age rule", R"({"timeValue": 0})", "broken", "no"},
      {"broken link, no age rule", R"({"namePattern": "br*"})", "broken", "yes"},
      {"broken link, other name", R"({"namePattern": "x*"})", "broken", "no"},
      {"looping link, age rule", R"({"timeValue": 0})", "loop", "no"},
      {"looping link, no age rule", R"({})", "loop", "yes"},
      {"vanished entry, age rule", R"({"timeValue": 0})", "gone", "no"},
      {"vanished entry, no age rule", R"({"namePattern": "gone"})", "gone", "yes"},
      // Its time is looked for first, so the wrong type never shows.
      {"broken link, time string", R"({"timeValue": "1"})", "broken", "no"},
  };
  TempTree tree;
  // Nothing here creates "gone", so its rows ask about a missing entry.
  tree.link("broken", "nowhere");
  tree.link("loop", "loop");
  for (const Case& c : kCases) {
    std::string error;
    std::optional<bool> result = check_item_matches(tree.path(c.entry), parse_rule(c.rule), &error);
    EXPECT_EQ(outcome(result, error), c.expected) << c.name;
  }
}

// Each link differs in age from its target, so the answer shows which of the two was read: the new
// link to a file 10 days old passes the limit of 5 days, and the aged link to a new file doesn't.
TEST(CheckItemMatches, FollowsLinksForTheAge) {
  TempTree tree;
  tree.file("old", 10 * kDay);
  tree.link("to-old", "old");
  tree.file("new");
  tree.link("to-new", "new");
  tree.age("to-new", 10 * kDay);  // the link's own time does not count
  Json rule = parse_rule(R"({"timeValue": 5})");
  std::string error;
  EXPECT_EQ(check_item_matches(tree.path("to-old"), rule, &error), true);
  EXPECT_EQ(check_item_matches(tree.path("to-new"), rule, &error), false);
}

// Calls age_step with made-up times, because an exact tie can't be staged with real files while
// the clock runs.
TEST(CompiledRule, AgeEqualToTheThresholdPasses) {
  struct Case {
    const char* name;
    const char* rule;
    double age;
    Verdict expected;
  };
  // The minutes row ties at 1.5 * 60 = 90. The negative row compares -86400 < -86400, which is
  // false, so an entry dated one day ahead passes.
  const Case kCases[] = {
      {"equal", R"({"timeValue": 1})", kDay, Verdict::kYes},
      {"just below", R"({"timeValue": 1})", kDay - 0.001, Verdict::kNo},
      {"just above", R"({"timeValue": 1})", kDay + 0.001, Verdict::kYes},
      {"zero at zero", R"({"timeValue": 0})", 0, Verdict::kYes},
      {"negative value", R"({"timeValue": -1})", -kDay, Verdict::kYes},
      {"minutes, equal", R"({"timeValue": 1.5, "timeUnit": "minutes"})", 90, Verdict::kYes},
  };
  // Near 1.7e9 neighbouring doubles lie about 0.0000002 apart, so the table's steps of 0.001
  // survive the addition.
  const double kTime = 1.7e9;
  for (const Case& c : kCases) {
    // Kept in a variable because CompiledRule stores a pointer to it.
    Json rule = parse_rule(c.rule);
    CompiledRule compiled(rule);
    EXPECT_EQ(compiled.age_step(kTime, kTime + c.age), c.expected) << c.name;
  }
  Json rule = parse_rule(R"({"timeValue": 1})");
  EXPECT_EQ(CompiledRule(rule).age_step(std::nullopt, kTime), Verdict::kNo);
}

// The pattern is tried on the last part of the path alone: the folder "logs.d" is refused by its
// own name, although it holds a file that matches.
TEST(CheckItemMatches, UsesTheLastComponent) {
  TempTree tree;
  tree.file("logs.d/app.txt");
  Json rule = parse_rule(R"({"namePattern": "*.txt"})");
  std::string error;
  EXPECT_EQ(check_item_matches(tree.path("logs.d/app.txt"), rule, &error), true);
  EXPECT_EQ(check_item_matches(tree.path("logs.d"), rule, &error), false);
}

}  // namespace
}  // namespace quillmere::core
