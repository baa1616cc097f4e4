#include "core/fs/entry_identity.h"

#include <charconv>

namespace quillmere::core {
namespace {

// Reads one number of `Number`'s kind from the start of `text`, which must
// end there with `end` (taken too), or at the end of `text` for '\0'.
template <class Number>
bool read_number(std::string_view* text, char end, Number* number) {
  const char* first = text->data();
  const char* last = first + text->size();
  auto [stop, error] = std::from_chars(first, last, *number);
  if (error != std::errc() || stop == first) return false;
  if (end != '\0') {
    if (stop == last || *stop != end) return false;
    ++stop;
  } else if (stop != last) {
    return false;
  }
  text->remove_prefix(static_cast<std::size_t>(stop - first));
  return true;
}

// Appends `number` in decimal.
template <class Number>
void append_number(Number number, std::string* text) {
  char digits[24];  // a 64-bit number's 20 digits and its sign
  char* end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  text->append(digits, static_cast<std::size_t>(end - digits));
}

}  // namespace

std::string identity_text(const EntryIdentity& identity) {
  std::string text;
  append_identity_text(identity, &text);
  return text;
}

void append_identity_text(const EntryIdentity& identity, std::string* text) {
  append_number(identity.device, text);
  *text += '-';
  append_number(identity.inode, text);
  *text += '-';
  *text += identity.stamp_kind;
  append_number(identity.stamp, text);
}

std::optional<EntryIdentity> identity_from_text(std::string_view text) {
  EntryIdentity identity;
  if (!read_number(&text, '-', &identity.device) || !read_number(&text, '-', &identity.inode) ||
      text.empty() || (text[0] != 'b' && text[0] != 'c')) {
    return std::nullopt;
  }
  identity.stamp_kind = text[0];
  text.remove_prefix(1);
  if (!read_number(&text, '\0', &identity.stamp)) return std::nullopt;
  return identity;
}

}  // namespace quillmere::core
