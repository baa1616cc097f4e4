// The window's side of the page bridge, free of the GUI toolkit: the page's
// address, which navigations the web view may follow, and the text of the
// messages that cross between the page's script and the host.
//
// The two directions carry the same kind of message, JSON text:
// page -> host {"id": <integer>, "method": "<operation>", "params": [...]},
// posted to the host's message handler with every non-ASCII character
// escaped; host -> page {"id", "ok", "value", "took"}, handed to the page by
// scripts that call window.quillmereBridge.receive(text), a long text in
// parts: receivePart(part) for each part before the last, receive(last).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// U+2029 included), so the script is plain ASCII.
std::string script_json(const core::Json& value);

// The answer to call `id` as the page reads it: {"id", "ok": true, "value":
// the operation's result} or {"id", "ok": false, "value": the error text},
// with "took", the milliseconds the host spent on the call.
std::string bridge_reply_text(const core::Json& id, bool ok, core::Json value, double took_ms);

// A host message of any length crosses in parts of at most this many bytes:
// one script of tens of megabytes costs the web view far more than many
// small ones.
inline constexpr std::size_t kMessagePartBytes = 256 * 1024;

// The scripts that hand `text` (UTF-8) to the page, in order: each part of
// at most `part_bytes` bytes (cut between characters) as a string literal
// made by script_json. One script for a short text.
std::vector<std::string> message_scripts(std::string_view text,
                                         std::size_t part_bytes = kMessagePartBytes);

}  // namespace quillmere
