// Calling the page's operations in tests, with what they print.
#pragma once

#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/testing/test_util.h"
#include "main/api.h"
#include "main/operations.h"

namespace quillmere::test {

struct Called {
  CallResult result;
  std::string out;  // what the call printed
};

inline Called call(Api& api, std::string_view name, core::JsonArray args = {}) {
  Called called;
  called.out = capture_stdout([&] { called.result = call_operation(api, name, args); });
  return called;
}

}  // namespace quillmere::test
