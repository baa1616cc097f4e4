// Reads any bytes as JSON. Whatever parses must be written by both writers
// and read back as the same value; nothing may crash, leak or overflow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base/json.h"

using quillmere::core::Json;
using quillmere::core::JsonStyle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  Json value = Json::parse(text, &error);
  if (!error.empty()) {
    if (!value.is_null()) std::abort();
    return 0;
  }
  for (JsonStyle style : {JsonStyle::kIndented, JsonStyle::kLine}) {
    std::string out;
    std::string write_error;
    if (value.dump(style, &out, &write_error)) {
      // Valid text: it reads back as the same value.
      Json again = Json::parse(out, &error);
      if (!error.empty() || !(again == value)) std::abort();
      if (again.dump(style) != out) std::abort();
    } else {
      // Only lone surrogates are refused; the forgiving writer still gives valid JSON.
      if (write_error.empty()) std::abort();
      Json::parse(value.dump(style), &error);
      if (!error.empty()) std::abort();
    }
  }
  Json copy = value;
  if (!(copy == value)) std::abort();
  return 0;
}
