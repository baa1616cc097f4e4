/*
 * Turns an operation's name and JSON arguments into a call of an Api method. call_operation finds
 * the entry in a fixed table, checks the number of arguments and only then calls through the
 * entry's function pointer, so a usage error never reaches the Api. The types of the arguments are
 * not looked at here; the arguments are passed on as JSON values. Usage errors and exceptions from
 * the call both come back in the CallResult, told apart by its kind.
 */
#include "main/operations.h"

#include <exception>
#include <iterator>
#include <string>

#include "main/api.h"

namespace quillmere {
namespace {

using core::Json;
using core::JsonArray;

// ninja-style: one line per operation, looked up by name.
const Operation kOperations[] = {
    {"select_folder", 0, [](Api& api, const JsonArray&) { return api.select_folder(); }},
    {"save_state", 1,
     [](Api& api, const JsonArray& args) { return Json(api.save_state(args[0])); }},
    {"load_state", 0, [](Api& api, const JsonArray&) { return api.load_state(); }},
    {"run_rules", 2,
     [](Api& api, const JsonArray& args) { return Json(api.run_rules(args[0], args[1])); }},
    {"delete_items", 1,
     [](Api& api, const JsonArray& args) { return Json(api.delete_items(args[0])); }},
    {"check_fda", 0, [](Api& api, const JsonArray&) { return Json(api.check_fda()); }},
    {"open_fda_settings", 0,
     [](Api& api, const JsonArray&) { return Json(api.open_fda_settings()); }},
    {"confirm_deletions", 2,
     [](Api& api, const JsonArray& args) { return api.confirm_deletions(args[0], args[1]); }},
    {"app_info", 0, [](Api& api, const JsonArray&) { return api.app_info(); }},
    {"folder_info", 1, [](Api& api, const JsonArray& args) { return api.folder_info(args[0]); }},
    {"load_state_versioned", 0,
     [](Api& api, const JsonArray&) { return api.load_state_versioned(); }},
    {"save_state_if_unchanged", 2,
     [](Api& api, const JsonArray& args) { return api.save_state_if_unchanged(args[0], args[1]); }},
    {"confirm_deletions_to", 3,
     [](Api& api, const JsonArray& args) {
       // The lambdas index args without a check of their own and rely on call_operation having
       // compared its size with the entry's count. The count, here 3, must stay one above the
       // highest index used, here 2.
       return api.confirm_deletions_to(args[0], args[1], args[2]);
     }},
    {"read_history", 0, [](Api& api, const JsonArray&) { return api.read_history(); }},
    {"put_back", 1, [](Api& api, const JsonArray& args) { return api.put_back(args[0]); }},
    {"preview_rules", 2,
     [](Api& api, const JsonArray& args) { return api.preview_rules(args[0], args[1]); }},
    {"run_rules_measured", 2,
     [](Api& api, const JsonArray& args) {
       // The lambda must return exactly Json to convert to the table's function pointer type,
       // hence the explicit Json around the method's result.
       return Json(api.run_rules_measured(args[0], args[1]));
     }},
    {"put_back_all", 1, [](Api& api, const JsonArray& args) { return api.put_back_all(args[0]); }},
    {"start_anew", 0, [](Api& api, const JsonArray&) { return api.start_anew(); }},
    {"read_unrecorded_trash", 0,
     [](Api& api, const JsonArray&) { return api.read_unrecorded_trash(); }},
    {"confirm_deletions_in_run", 4,
     [](Api& api, const JsonArray& args) {
       return api.confirm_deletions_in_run(args[0], args[1], args[2], args[3]);
     }},
    {"run_rules_table", 2,
     [](Api& api, const JsonArray& args) { return Json(api.run_rules_table(args[0], args[1])); }},
    {"read_trashed", 0, [](Api& api, const JsonArray&) { return api.read_trashed(); }},
    {"preview_rules_table", 2,
     [](Api& api, const JsonArray& args) {
       return Json(api.preview_rules_table(args[0], args[1]));
     }},
    {"preview_background_run", 1,
     [](Api& api, const JsonArray& args) { return api.preview_background_run(args[0]); }},
};

}  // namespace

// A linear search for the exact name, letter case included. The pointer leads into the static
// table, so it stays valid and the caller does not own it.
const Operation* find_operation(std::string_view name) {
  for (const Operation& operation : kOperations) {
    // The string_view makes this a comparison of text, not of pointers, and `name` need not end in
    // a zero byte.
    if (name == operation.name) return &operation;
  }
  return nullptr;
}

std::string operation_names() {
  std::string names;
  for (const Operation& operation : kOperations) {
    // The separator goes before each name but the first, so none is left at the end.
    if (!names.empty()) names += ", ";
    names += operation.name;
  }
  return names;
}

CallResult call_operation(Api& api, std::string_view name, const JsonArray& args) {
  CallResult result;
  const Operation* operation = find_operation(name);
  // Comes before the count check, which reads the entry: an unknown name is reported as such
  // whatever its arguments.
  if (operation == nullptr) {
    result.kind = CallResult::Kind::kUsage;
    result.error = "unknown operation: " + std::string(name);
    return result;
  }
  if (args.size() != static_cast<std::size_t>(operation->arg_count)) {
    result.kind = CallResult::Kind::kUsage;
    // Only a count of 1 takes the singular: "delete_items takes 1 argument, not 0", but
    // "load_state takes 0 arguments, not 1".
    result.error = std::string(name) + " takes " + std::to_string(operation->arg_count) +
                   (operation->arg_count == 1 ? " argument" : " arguments") + ", not " +
                   std::to_string(args.size());
    return result;
  }
  try {
    // If the call throws, nothing is assigned and `value` stays as CallResult made it.
    result.value = operation->call(api, args);
  } catch (const CallFailed& failure) {
    // The failure's text goes on unchanged, without the "internal error: " put before others.
    // Handlers are tried in order, so this one must stay ahead of the general one.
    result.kind = CallResult::Kind::kFailed;
    result.error = failure.what();
  } catch (const std::exception& failure) {
    // Anything unforeseen (out of memory, say) fails the call as well, for
    // the window and quillmere-bridge alike.
    result.kind = CallResult::Kind::kFailed;
    result.error = std::string("internal error: ") + failure.what();
  }
  return result;
}

}  // namespace quillmere
