/*
 * Checks the operation table by names, order and argument counts, then the three outcomes of
 * call_operation: usage error, failed and answered. The first test reads only the table. The
 * others make a ScopedHome before the Api, so that the temporary home is in place when the Api is
 * built and is still there when it is destroyed.
 */
#include "main/operations.h"

#include <gtest/gtest.h>

#include <string>

#include "core/base/json.h"
#include "core/testing/test_util.h"
#include "main/api.h"

namespace quillmere {
namespace {

using core::Json;
using core::JsonArray;
using Kind = CallResult::Kind;

// The names are compared as one string, so a new, renamed or moved operation has to be changed
// here too.
TEST(OperationsTest, TableHoldsThePageOperationsInOrder) {
  EXPECT_EQ(operation_names(),
            "select_folder, save_state, load_state, run_rules, delete_items, check_fda, "
            "open_fda_settings, confirm_deletions, app_info, folder_info, load_state_versioned, "
            "save_state_if_unchanged, confirm_deletions_to, read_history, put_back, "
            "preview_rules, run_rules_measured, put_back_all, start_anew, read_unrecorded_trash, "
            "confirm_deletions_in_run, run_rules_table, read_trashed, preview_rules_table, "
            "preview_background_run");
  struct Case {
    const char* name;
    int arg_count;
  };
  const Case kCases[] = {
      {"select_folder", 0},
      {"save_state", 1},
      {"load_state", 0},
      {"run_rules", 2},
      {"delete_items", 1},
      {"check_fda", 0},
      {"open_fda_settings", 0},
      {"app_info", 0},
      {"folder_info", 1},
      {"load_state_versioned", 0},
      {"save_state_if_unchanged", 2},
      {"confirm_deletions_to", 3},
      {"read_history", 0},
      {"put_back", 1},
      {"preview_rules", 2},
      {"run_rules_measured", 2},
      {"put_back_all", 1},
      {"start_anew", 0},
      {"read_unrecorded_trash", 0},
      {"confirm_deletions_in_run", 4},
      {"run_rules_table", 2},
      {"read_trashed", 0},
      {"preview_rules_table", 2},
      {"preview_background_run", 1},
  };
  for (const Case& c : kCases) {
    const Operation* operation = find_operation(c.name);
    // Ends the test on a missing name, because the next line reads through the pointer.
    ASSERT_NE(operation, nullptr) << c.name;
    EXPECT_EQ(operation->arg_count, c.arg_count) << c.name;
  }
}

TEST(OperationsTest, UsageErrors) {
  struct Case {
    const char* name;
    const char* operation;
    JsonArray args;
    const char* error;
  };
  // Names are looked up before arguments are counted, so set_window with its one null argument is
  // refused as unknown.
  const Case kCases[] = {
      {"unknown", "remove_everything", {}, "unknown operation: remove_everything"},
      {"the window is not lent by name", "set_window", {nullptr}, "unknown operation: set_window"},
      {"letter case counts", "Load_State", {}, "unknown operation: Load_State"},
      {"empty name", "", {}, "unknown operation: "},
      {"too many", "load_state", {"x"}, "load_state takes 0 arguments, not 1"},
      {"too few", "run_rules", {"/"}, "run_rules takes 2 arguments, not 1"},
      {"none for one", "delete_items", {}, "delete_items takes 1 argument, not 0"},
  };
  test::ScopedHome home;
  for (const Case& c : kCases) {
    // A new Api for each case, so that none depends on what an earlier one did.
    Api api;
    CallResult result;
    std::string out =
        test::capture_stdout([&] { result = call_operation(api, c.operation, c.args); });
    EXPECT_EQ(result.kind, Kind::kUsage) << c.name;
    EXPECT_EQ(result.error, c.error) << c.name;
    // A refused call leaves `value` null, so a caller must look at `kind` before using it.
    EXPECT_TRUE(result.value.is_null()) << c.name;
    EXPECT_EQ(out, "") << c.name;
  }
}

TEST(OperationsTest, AnsweredAndFailedCalls) {
  test::ScopedHome home;
  Api api;
  CallResult answered = call_operation(api, "check_fda", {});
  EXPECT_EQ(answered.kind, Kind::kAnswered);
  // False is an answer like any other: `kind` tells whether the call worked, `value` what it said.
  EXPECT_EQ(answered.value, Json(false));
  EXPECT_EQ(answered.error, "");

  // Two arguments are the right number, so the call gets past the usage check. The null is refused
  // only during the call itself, which makes this a failed call and not a usage error.
  CallResult failed = call_operation(api, "run_rules", {nullptr, "[]"});
  EXPECT_EQ(failed.kind, Kind::kFailed);
  EXPECT_EQ(failed.error, "folder_path must be a string, not null");
  EXPECT_TRUE(failed.value.is_null());

  // A failed call leaves the Api usable.
  EXPECT_EQ(call_operation(api, "run_rules", {home.path() + "/missing", "[]"}).value, Json("[]"));
}

}  // namespace
}  // namespace quillmere
