/*
 * Checks page addresses, reads the JSON that the page posts, and turns answers into ASCII scripts
 * handed out in call order. An answer's value becomes text, is cut into parts by ReplyScripts and
 * quoted by script_json; AnswerQueue then decides which scripts may run now. Its add, finish and
 * rest update the queue and go on to take, which works from the front and stops at the first
 * answer that has to wait. The scripts are returned for the caller to run.
 */
#include "main/bridge_transport.h"

#include <cmath>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <utility>

#include "core/base/unicode.h"
#include "core/fs/paths.h"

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
  // The fragment goes before the search for a query, so "#a?b" is still just a fragment.
  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (rest.find('?') != std::string_view::npos) return std::nullopt;
  // The first slash ends the host and starts the path: "localhost/a" gives "localhost" and "/a".
  // An address with no slash after the host has no path and is refused.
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
  // Decoded paths are compared, so "%2e" and "." are equal. Both addresses must decode; two
  // failures do not count as a match.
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
  // A "holdRest" that is absent or not a boolean reads as false.
  return BridgeRequest{id, method.string_value(), params.array_items(),
                       message["holdRest"].bool_value()};
}

std::optional<core::Json> parse_rest_request(std::string_view text) {
  std::string error;
  core::Json message = core::Json::parse(text, &error);
  // Exactly one member is required, so a call that also carries "rest" is not mistaken for this
  // message.
  if (!error.empty() || !message.is_object() || message.object_items().size() != 1 ||
      !message["rest"].is_integer()) {
    return std::nullopt;
  }
  return message["rest"];
}

std::string script_json(const core::Json& value) {
  // Bytes that are not UTF-8 (in a name on Linux) are written as \udcXX
  // escapes, as run_rules writes them, so that the page's copy names the same
  // bytes when it is sent back; what is left decodes cleanly.
  std::string json = value.dump_escaping_bytes(core::JsonStyle::kLine);
  std::string out;
  out.reserve(json.size() + json.size() / 8);
  for (std::size_t i = 0; i < json.size();) {
    // Plain ASCII goes over as it is, a run at a time.
    std::size_t plain = i;
    while (plain < json.size()) {
      unsigned char c = static_cast<unsigned char>(json[plain]);
      if (c >= 0x80 || c == '<' || c == '>' || c == '&') break;
      ++plain;
    }
    out.append(json, i, plain - i);
    i = plain;
    if (i == json.size()) break;
    unsigned char c = static_cast<unsigned char>(json[i]);
    if (c < 0x80) {
      append_escape(&out, c);
      ++i;
      continue;
    }
    char32_t code;
    std::size_t prefix;
    std::size_t length =
        core::decode_utf8_sequence(std::string_view(json).substr(i), &code, &prefix);
    if (length == 0) {  // not met: the writer escaped what is not UTF-8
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

ReplyScripts::ReplyScripts(const core::Json& id, bool ok, core::Json value, double took_ms,
                           std::size_t part_bytes)
    : id_text_(id.dump()), part_bytes_(part_bytes) {
  bool json = !value.is_string();
  text_ = json ? value.dump(core::JsonStyle::kLine) : value.string_value();
  value = nullptr;
  // The time is rounded to three decimals: 1.23456 goes out as 1.235.
  core::Json head = core::JsonObject{
      {"id", id}, {"ok", ok}, {"took", std::round(took_ms * 1000) / 1000}, {"json", json}};
  head_ = script_json(head);
}

std::string ReplyScripts::next() {
  std::string_view rest = std::string_view(text_).substr(at_);
  std::size_t end = rest.size();
  if (end > part_bytes_) {
    // Cut before the character that the limit falls in, or after it when
    // it is the part's first.
    auto inside = [&](std::size_t at) {
      // UTF-8 continuation bytes have the form 10xxxxxx; a cut in front of one would split a
      // character. The end of the text counts as a boundary.
      return at < rest.size() && (static_cast<unsigned char>(rest[at]) & 0xC0) == 0x80;
    };
    end = part_bytes_;
    while (end > 0 && inside(end)) --end;
    // Backing up reached the start, so one character is wider than the limit. It goes whole: a
    // limit of 1 before a two-byte character gives a part of 2 bytes, and the text still advances.
    if (end == 0) {
      end = part_bytes_;
      while (inside(end)) ++end;
    }
  }
  // The limit counts bytes before escaping, so the script itself can be longer: a two-byte
  // character becomes six.
  std::string part = script_json(core::Json(rest.substr(0, end)));
  at_ += end;
  // Empty text fails this test at once and still yields the one closing script.
  if (at_ < text_.size())
    return "window.quillmereBridge.receivePart(" + part + ", " + id_text_ + ");";
  done_ = true;
  // Swapping with a temporary releases the buffer, which clear() need not do.
  std::string().swap(text_);
  return "window.quillmereBridge.receive(" + head_ + ", " + part + ");";
}

std::vector<std::string> bridge_reply_scripts(const core::Json& id, bool ok, core::Json value,
                                              double took_ms, std::size_t part_bytes) {
  ReplyScripts reply(id, ok, std::move(value), took_ms, part_bytes);
  std::vector<std::string> scripts;
  while (!reply.done()) scripts.push_back(reply.next());
  return scripts;
}

std::vector<std::string> AnswerQueue::add(Answer answer, unsigned page_load) {
  answers_.push_back(std::move(answer));
  return take(page_load);
}

std::vector<std::string> AnswerQueue::finish(const core::Json& id, std::vector<std::string> scripts,
                                             unsigned page_load) {
  // The search runs from the newest back, so if several incomplete answers share this id, the last
  // one added gets the scripts.
  for (auto answer = answers_.rbegin(); answer != answers_.rend(); ++answer) {
    if (answer->complete || answer->id != id) continue;
    for (std::string& script : scripts) answer->scripts.push_back(std::move(script));
    answer->complete = true;
    return take(page_load);
  }
  return {};  // its page has gone
}

std::vector<std::string> AnswerQueue::rest(const core::Json& id, unsigned page_load) {
  // held_ is set only while the held answer is at the front, so front() is not reached on an empty
  // queue.
  if (!held_ || asked_ || answers_.front().id != id) return {};
  asked_ = true;
  return take(page_load);
}

void AnswerQueue::clear() {
  answers_.clear();
  held_ = false;
  asked_ = false;
}

std::vector<std::string> AnswerQueue::take(unsigned page_load) {
  std::vector<std::string> scripts;
  // The scripts are moved out before pop_front() destroys the answer; `answer` must not be used
  // after this call.
  auto take_all = [&](Answer& answer) {
    for (std::string& script : answer.scripts) scripts.push_back(std::move(script));
    answers_.pop_front();
    held_ = false;
    asked_ = false;
  };
  while (!answers_.empty()) {
    Answer& next = answers_.front();
    if (next.page_load != page_load) {
      answers_.pop_front();
      held_ = false;
      asked_ = false;
    } else if (held_) {
      if (!asked_ || !next.complete) break;
      take_all(next);
    } else if (next.hold_rest && (next.scripts.size() > 1 || !next.complete)) {
      scripts.push_back(std::move(next.scripts.front()));
      // The first script is removed once sent, so what remains is exactly the rest that take_all
      // sends later.
      next.scripts.erase(next.scripts.begin());
      held_ = true;
      break;
    } else if (!next.complete) {
      break;
    } else {
      take_all(next);
    }
  }
  return scripts;
}

}  // namespace quillmere
