// The operation table: the page's operations by name. The window's bridge
// and quillmere-bridge both call operations only through call_operation.
#pragma once

#include <string>
#include <string_view>

#include "core/base/json.h"

namespace quillmere {

class Api;

// The outcome of one call.
struct CallResult {
  enum class Kind {
    kAnswered,  // `value` is the operation's result
    kFailed,    // the operation failed the call; `error` says why
    kUsage,     // unknown operation or wrong number of arguments; `error` says which
  };
  Kind kind = Kind::kAnswered;
  core::Json value;
  std::string error;
};

struct Operation {
  const char* name;
  int arg_count;
  // The result as a JSON value; throws CallFailed (api.h) to fail the call.
  core::Json (*call)(Api& api, const core::JsonArray& args);
};

// The operation named `name`, or nullptr. The table holds the operations in
// the order Api declares them, set_window excepted (the window is not a JSON
// value).
const Operation* find_operation(std::string_view name);

// The names of all operations, separated by ", " (for usage texts).
std::string operation_names();

// Calls `name` on `api` with `args` (one JSON value per argument). The one
// place where a failed call (CallFailed, or any other exception) is caught.
CallResult call_operation(Api& api, std::string_view name, const core::JsonArray& args);

}  // namespace quillmere
