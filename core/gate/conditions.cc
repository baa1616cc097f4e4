/*
 * Looks for rules and folder settings whose conditions do not hold up, and words the first problem
 * found with its place in the list. One check takes a list of rules alone; the other compares a
 * given document with the stored one and lets a problem pass when the stored one already has it
 * unchanged.
 */
#include "core/gate/conditions.h"

#include "core/rules/leave_alone.h"
#include "core/rules/rules.h"

namespace quillmere::core {
namespace {

// Index 2 with the name Old gives: rules[2] ("Old"). The index counts from 0.
std::string rule_place(std::size_t index, const Json& rule) {
  std::string place = "rules[" + std::to_string(index) + "]";
  if (rule["name"].is_string()) place += " (" + rule["name"].dump(JsonStyle::kLine) + ")";
  return place;
}

// A member absent on both sides counts as the same; one that only one side has counts as
// different.
bool same_members(const Json& a, const Json& b, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const Json* left = a.find(name);
    const Json* right = b.find(name);
    if ((left == nullptr) != (right == nullptr)) return false;
    if (left != nullptr && !(*left == *right)) return false;
  }
  return true;
}

// Whether `stored` holds an element of its `list` member that `same` tells
// is the one given.
template <typename Same>
bool stored_holds(const Json& stored, const char* list, Same same) {
  if (!stored.is_object()) return false;
  for (const Json& element : stored[list].array_items()) {
    if (element.is_object() && same(element)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> rules_condition_problem(const Json& rules) {
  const JsonArray& list = rules.array_items();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (std::optional<std::string> problem = rule_condition_problem(list[i])) {
      return rule_place(i, list[i]) + ": " + *problem;
    }
  }
  return std::nullopt;
}

std::optional<std::string> given_condition_problem(const Json& given, const Json& stored) {
  if (!given.is_object()) return std::nullopt;
  const JsonArray& rules = given["rules"].array_items();
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Json& rule = rules[i];
    std::optional<std::string> problem = rule_condition_problem(rule);
    if (!problem) continue;
    // The match is by name and these members, not by position, so a faulty rule may move in the
    // list. If its sizeUnit is changed or it is renamed, no stored rule matches and the problem is
    // reported.
    bool kept = stored_holds(stored, "rules", [&](const Json& old) {
      return old["name"] == rule["name"] &&
             same_members(old, rule, {"sizeValue", "sizeUnit", "appliesTo"});
    });
    if (!kept) return rule_place(i, rule) + ": " + *problem;
  }
  const JsonArray& folders = given["folders"].array_items();
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const Json& folder = folders[i];
    std::string problem;
    if (folder_settings(folder, &problem)) continue;
    bool kept = stored_holds(stored, "folders", [&](const Json& old) {
      // Only the path and leaveAlone decide here; a change to another member of the folder does
      // not bring an old problem up.
      return old["path"] == folder["path"] && same_members(old, folder, {"leaveAlone"});
    });
    if (!kept) {
      return "folders[" + std::to_string(i) + "] (" + folder["path"].dump(JsonStyle::kLine) +
             "): " + problem;
    }
  }
  return std::nullopt;
}

}  // namespace quillmere::core
