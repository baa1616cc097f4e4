#include "main/bridge_transport.h"

#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>

#include "core/paths.h"
#include "core/unicode.h"

namespace quillmere {
namespace {

bool starts_with_no_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The decoded path of a local file address, or nullopt for anything else
// (another scheme, a host, a query, a broken escape).
std::optional<std::string> local_file_path(std::string_view url) {
  if (!starts_with_no_case(url, "file://")) return std::nullopt;
  std::string_view rest = url.substr(7);
  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (rest.find('?') != std::string_view::npos) return std::nullopt;
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  return core::percent_decoded(rest.substr(slash));
}

// "\\u" and four hexadecimal digits for a UTF-16 code unit.
void append_escape(std::string* out, std::uint32_t unit) {
  static const char kHex[] = "0123456789abcdef";
  out->append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) *out += kHex[(unit >> shift) & 15];
}

}  // namespace

std::string file_url(std::string_view path) { return "file://" + core::percent_encoded(path); }

bool is_allowed_navigation(std::string_view url, std::string_view page_url) {
  std::optional<std::string> target = local_file_path(url);
  std::optional<std::string> page = local_file_path(page_url);
  return target && page && *target == *page;
}

bool is_web_link(std::string_view url) {
  return starts_with_no_case(url, "http://") || starts_with_no_case(url, "https://");
}

std::optional<BridgeRequest> parse_bridge_request(std::string_view text, std::string* error) {
  std::string parse_error;
  core::Json message = core::Json::parse(text, &parse_error);
  if (!parse_error.empty()) {
    *error = parse_error;
    return std::nullopt;
  }
  const core::Json& id = message["id"];
  const core::Json& method = message["method"];
  const core::Json& params = message["params"];
  if (!message.is_object() || !id.is_integer() || !method.is_string() || !params.is_array()) {
    *error = "expected {\"id\": integer, \"method\": string, \"params\": array}";
    return std::nullopt;
  }
  return BridgeRequest{id, method.string_value(), params.array_items()};
}

std::string script_json(const core::Json& value) {
  // The writer replaces invalid UTF-8 with U+FFFD, so the text decodes cleanly.
  std::string json = value.dump(core::JsonStyle::kLine);
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size();) {
    unsigned char c = static_cast<unsigned char>(json[i]);
    if (c < 0x80) {
      if (c == '<' || c == '>' || c == '&') {
        append_escape(&out, c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    char32_t code;
    std::size_t prefix;
    std::size_t length =
        core::decode_utf8_sequence(std::string_view(json).substr(i), &code, &prefix);
    if (length == 0) {  // not met: the writer replaced what is not UTF-8
      length = 1;
      code = 0xFFFD;
    }
    i += length;
    if (code >= 0x10000) {
      code -= 0x10000;
      append_escape(&out, 0xD800 + (code >> 10));
      append_escape(&out, 0xDC00 + (code & 0x3FF));
    } else {
      append_escape(&out, code);
    }
  }
  return out;
}

std::string bridge_reply_text(const core::Json& id, bool ok, core::Json value, double took_ms) {
  return core::Json(core::JsonObject{{"id", id},
                                     {"ok", ok},
                                     {"value", std::move(value)},
                                     {"took", std::round(took_ms * 1000) / 1000}})
      .dump(core::JsonStyle::kLine);
}

std::vector<std::string> message_scripts(std::string_view text, std::size_t part_bytes) {
  std::vector<std::string> scripts;
  std::size_t start = 0;
  do {
    std::size_t end = text.size();
    if (end - start > part_bytes) {
      end = start + part_bytes;
      // Cut before the character that the limit falls in, or after it when
      // it is the part's first.
      auto inside = [&](std::size_t at) {
        return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
      };
      std::size_t cut = end;
      while (cut > start && inside(cut)) --cut;
      if (cut == start) {
        while (inside(end)) ++end;
      } else {
        end = cut;
      }
    }
    bool last = end == text.size();
    scripts.push_back(std::string("window.quillmereBridge.") +
                      (last ? "receive(" : "receivePart(") +
                      script_json(core::Json(text.substr(start, end - start))) + ");");
    start = end;
  } while (start < text.size());
  return scripts;
}

}  // namespace quillmere
