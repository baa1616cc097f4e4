// The window's side of the page bridge, free of the GUI toolkit: the page's
// address, which navigations the web view may follow, and the text of the
// messages that cross between the page's script and the host.
//
// Page -> host: {"id": <integer>, "method": "<operation>", "params": [...]}
// as JSON text with every non-ASCII character escaped. Host -> page: the
// script window.quillmereBridge.receive(id, ok, value).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace quillmere {

// The name under which the page reaches the host (window.quillmereHost).
inline constexpr const char* kHostHandlerName = "quillmereHost";

// "file://" + the absolute path with every byte outside A-Z a-z 0-9 - . _ ~ /
// percent-encoded.
std::string file_url(std::string_view path);

// Whether the web view may follow a navigation to `url`: only to the page
// itself (`page_url` as made by file_url), with or without a fragment.
// Any other file, a query, another scheme or a host is refused.
bool is_allowed_navigation(std::string_view url, std::string_view page_url);

// An http or https address: one the system browser may open instead.
bool is_web_link(std::string_view url);

// One call from the page.
struct BridgeRequest {
  core::Json id;  // an integer number, echoed in the reply
  std::string method;
  core::JsonArray params;
};

// Reads a message posted by the page. Nullopt with *error when it is not
// JSON text or not an object with an integer "id", a string "method" and an
// array "params".
std::optional<BridgeRequest> parse_bridge_request(std::string_view text, std::string* error);

// `value` as a JSON literal that is safe inside script text: every
// non-ASCII character and "<", ">", "&" written as \uXXXX (U+2028 and
// U+2029 included), so the script is plain ASCII. Bytes that are not UTF-8
// are written as \udcXX escapes (Json::dump_escaping_bytes).
std::string script_json(const core::Json& value);

// The script that settles the page's promise for call `id`: ok true with the
// operation's result, ok false with the error text as `value`.
std::string bridge_reply_script(const core::Json& id, bool ok, const core::Json& value);

}  // namespace quillmere
