// The window's side of the page bridge, free of the GUI toolkit: the page's
// address, which navigations the web view may follow, and the text of the
// messages that cross between the page's script and the host.
//
// Page -> host: {"id": <integer>, "method": "<operation>", "params": [...]}
// as JSON text, posted to the host's message handler with every non-ASCII
// character escaped. Host -> page: the answer's head {"id", "ok", "took",
// "json"} and its value as text: the value itself when it is a string (as
// the answers that are JSON text and every error's text are), else the
// value's JSON text ("json": true). Scripts hand them over as
// window.quillmereBridge.receive(head, text), a long text in parts, all but
// the last through receivePart(part, id) before it: the page reads a string
// answer without parsing it twice, and no script is longer than a part.
//
// A call with "holdRest": true gets the first part of a long answer alone;
// the rest follows once the page posts {"rest": <the call's id>}, so that
// the page can show what the first part holds before the web view is busy
// with the rest (it draws nothing while scripts wait for it).
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"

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
  bool hold_rest = false;  // "holdRest": true
};

// Reads a message posted by the page. Nullopt with *error when it is not
// JSON text or not an object with an integer "id", a string "method" and an
// array "params".
std::optional<BridgeRequest> parse_bridge_request(std::string_view text, std::string* error);

// The id in a message {"rest": <integer>}, by which the page asks for the
// rest of a held answer; nullopt for any other message.
std::optional<core::Json> parse_rest_request(std::string_view text);

// `value` as a JSON literal that is safe inside script text: every
// non-ASCII character and "<", ">", "&" written as \uXXXX (U+2028 and
// U+2029 included), so the script is plain ASCII. Bytes that are not UTF-8
// are written as \udcXX escapes (Json::dump_escaping_bytes).
std::string script_json(const core::Json& value);

// A message of any length crosses in parts of at most this many bytes: one
// script of tens of megabytes costs the web view far more than many small
// ones.
inline constexpr std::size_t kMessagePartBytes = 256 * 1024;

// The scripts that answer call `id`, in order: ok true with the operation's
// result, ok false with the error text as `value`; `took_ms` is the
// milliseconds the host spent on the call. The text goes in parts of at
// most `part_bytes` bytes, cut between characters; every string in them is
// a literal made by script_json.
std::vector<std::string> bridge_reply_scripts(const core::Json& id, bool ok, core::Json value,
                                              double took_ms,
                                              std::size_t part_bytes = kMessagePartBytes);

// The same scripts one at a time, each made when it is asked for: the first
// part of a long answer can go before the rest is made.
class ReplyScripts {
 public:
  ReplyScripts(const core::Json& id, bool ok, core::Json value, double took_ms,
               std::size_t part_bytes = kMessagePartBytes);

  bool done() const { return done_; }
  // The next script; only while !done().
  std::string next();

 private:
  std::string id_text_;
  std::size_t part_bytes_;
  std::string text_;
  std::string head_;  // script_json of the head
  std::size_t at_ = 0;
  bool done_ = false;
};

// The answers on their way to the page, in the order of the calls, as the
// scripts to run for each: all at once, but for a held answer (its call's
// hold_rest) of more than one script, whose first goes alone and the rest
// once the page has asked for it and it is made; the answers after it wait
// meanwhile. `page_load` names the load of the page that made a call: an
// answer to a page that has gone is dropped.
class AnswerQueue {
 public:
  struct Answer {
    unsigned page_load = 0;
    core::Json id;
    std::vector<std::string> scripts;
    bool hold_rest = false;
    bool complete = true;  // false: more scripts come through finish()
  };

  // Adds `answer`; answers the scripts to run now, for the page of
  // `page_load`.
  std::vector<std::string> add(Answer answer, unsigned page_load);
  // The last `scripts` of the answer to `id`, which was added incomplete:
  // the scripts to run now.
  std::vector<std::string> finish(const core::Json& id, std::vector<std::string> scripts,
                                  unsigned page_load);
  // The page asks for the rest of the held answer to `id`: the scripts to
  // run now (none when that answer is not held, or its rest is not made).
  std::vector<std::string> rest(const core::Json& id, unsigned page_load);
  // The page is gone, and with it every answer to it.
  void clear();

 private:
  std::vector<std::string> take(unsigned page_load);

  std::deque<Answer> answers_;
  bool held_ = false;   // the front answer's first script is with the page
  bool asked_ = false;  // and the page has asked for the rest
};

}  // namespace quillmere
