// quillmere-bridge OP [ARG ...]: calls one page operation on a fresh Api
// with no window. Each ARG is the JSON text of one argument value, or @FILE
// to read that text from a file (@- from standard input). Standard output
// carries what the operation prints; standard error ends with one line,
// {"result": VALUE} or {"error": "TEXT"}. Exit status 0 for an answered call,
// 1 for a failed call, 2 for a usage error.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "core/base/json.h"
#include "core/base/output.h"
#include "core/fs/file_util.h"
#include "core/fs/platform.h"
#include "main/api.h"
#include "main/operations.h"

namespace {

using quillmere::core::Json;
using quillmere::core::JsonObject;
using quillmere::core::JsonStyle;

constexpr int kAnswered = 0;
constexpr int kFailed = 1;
constexpr int kUsageError = 2;

void print_last_line(const char* name, Json value) {
  if (!value.is_string()) {
    // Bytes that are not UTF-8 come as \udcXX escapes, as in run_rules' text.
    std::cerr << Json(JsonObject{{name, std::move(value)}}).dump_escaping_bytes(JsonStyle::kLine)
              << std::endl;
    return;
  }
  // A long answer (a run with many results) is written in pieces, each cut
  // between two characters, instead of being copied whole.
  constexpr std::size_t kPiece = 1 << 20;
  const std::string& text = value.string_value();
  std::cerr << '{' << Json(name).dump() << ": \"";
  std::string piece;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = std::min(text.size(), at + kPiece);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    piece.clear();
    quillmere::core::append_json_string(std::string_view(text).substr(at, end - at), &piece);
    std::cerr.write(piece.data() + 1, static_cast<std::streamsize>(piece.size() - 2));
    at = end;
  }
  std::cerr << "\"}" << std::endl;
}

int usage_error(const std::string& text) {
  std::cerr << "usage: quillmere-bridge OP [ARG ...]\n"
            << "  OP: " << quillmere::operation_names() << "\n"
            << "  ARG: the JSON text of one argument, @FILE to read it from a file, "
               "@- from standard input\n";
  print_last_line("error", text);
  return kUsageError;
}

// The JSON text of one ARG.
std::optional<std::string> argument_text(const std::string& arg, std::string* error) {
  if (arg.empty() || arg[0] != '@') return arg;
  if (arg == "@-") {
    std::string text;
    if (!quillmere::core::read_all(STDIN_FILENO, "-", &text, error)) return std::nullopt;
    return text;
  }
  return quillmere::core::read_file(arg.substr(1), error, quillmere::core::kNoReadLimit);
}

}  // namespace

int main(int argc, char** argv) {
  quillmere::core::init_output();
  quillmere::core::set_up_executable(argv[0]);

  if (argc < 2) return usage_error("no operation given");
  std::string name = argv[1];
  if (quillmere::find_operation(name) == nullptr) {
    return usage_error("unknown operation: " + name);
  }
  quillmere::core::JsonArray args;
  for (int i = 2; i < argc; ++i) {
    std::string error;
    std::optional<std::string> text = argument_text(argv[i], &error);
    if (!text) return usage_error("argument " + std::to_string(i - 1) + ": " + error);
    Json value = Json::parse(*text, &error);
    if (!error.empty()) {
      return usage_error("argument " + std::to_string(i - 1) + " is not JSON: " + error);
    }
    args.push_back(std::move(value));
  }

  quillmere::Api api;
  quillmere::CallResult result = quillmere::call_operation(api, name, args);
  switch (result.kind) {
    case quillmere::CallResult::Kind::kAnswered:
      print_last_line("result", std::move(result.value));
      return kAnswered;
    case quillmere::CallResult::Kind::kFailed:
      print_last_line("error", result.error);
      return kFailed;
    case quillmere::CallResult::Kind::kUsage:
      break;
  }
  return usage_error(result.error);
}
