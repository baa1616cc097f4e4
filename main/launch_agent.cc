#include "main/launch_agent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/output.h"
#include "core/base/unicode.h"
#include "core/fs/file_util.h"
#include "core/fs/paths.h"
#include "core/fs/platform.h"
#include "core/fs/subprocess.h"

namespace quillmere {
namespace {

std::string xml_escape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// Length of the valid UTF-8 sequence at text[i], or 0 when there is none.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i, char32_t* code_point) {
  std::size_t prefix;
  return core::decode_utf8_sequence(text.substr(i), code_point, &prefix);
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// CR LF and a lone CR as LF; nothing else changes.
std::string normalize_line_ends(std::string_view text) {
  std::string normal;
  normal.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      normal += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      normal += text[i];
    }
  }
  return normal;
}

// Far more than any property list of ours takes.
constexpr std::size_t kAgentFileLimit = std::size_t{1} << 20;

// The text of a file read as UTF-8, CR LF and a lone CR turned into LF.
// nullopt with *error when it cannot be read (anything but a regular file
// included), is larger than kAgentFileLimit or is not valid UTF-8.
std::optional<std::string> read_text_file(const std::string& path, std::string* error) {
  // Never through a link, and never waiting on a FIFO put in its place.
  core::UniqueFd fd = core::open_regular_file(path, O_NOFOLLOW, nullptr, error);
  std::string text;
  if (!fd.valid() || !core::read_all(fd.get(), path, &text, error, kAgentFileLimit)) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < text.size();) {
    char32_t code_point;
    std::size_t length = utf8_sequence_length(text, i, &code_point);
    if (length == 0) {
      *error = "read(" + path + "): invalid UTF-8 at byte " + std::to_string(i);
      return std::nullopt;
    }
    i += length;
  }
  return normalize_line_ends(text);
}

// `text` (valid UTF-8) without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c;
    std::size_t length = utf8_sequence_length(text, begin, &c);
    if (length == 0 || !is_white_space(c)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    char32_t c;
    std::size_t length = utf8_sequence_length(text, start, &c);
    if (length != end - start || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace

std::string launch_agent_plist(const std::string& executable, const std::string& out_log,
                               const std::string& err_log) {
  const std::vector<std::string> arguments = {executable, "--background"};
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "    <key>Label</key>\n"
      "    <string>" +
      xml_escape(core::AGENT_LABEL) +
      "</string>\n"
      "    <key>ProgramArguments</key>\n"
      "    <array>\n";
  for (const std::string& argument : arguments) {
    text += "        <string>" + xml_escape(argument) + "</string>\n";
  }
  text +=
      "    </array>\n"
      "    <key>KeepAlive</key>\n"
      "    <true/>\n"
      "    <key>RunAtLoad</key>\n"
      "    <true/>\n"
      "    <key>WorkingDirectory</key>\n"
      "    <string>" +
      xml_escape(core::dir_name(executable)) +
      "</string>\n"
      "    <key>StandardOutPath</key>\n"
      "    <string>" +
      xml_escape(out_log) +
      "</string>\n"
      "    <key>StandardErrorPath</key>\n"
      "    <string>" +
      xml_escape(err_log) +
      "</string>\n"
      "</dict>\n"
      "</plist>\n";
  return text;
}

AgentSetup setup_launch_agent() {
  AgentSetup setup{false, "launchd", ""};
  const core::UserPaths& paths = core::user_paths();
  const std::string& plist = paths.plist_file;
  std::string error;
  if (!core::make_dirs(paths.launch_agents_dir, /*exist_ok=*/true, &error)) {
    core::print_line("Failed to create LaunchAgents directory: " + error);
    setup.problem = error;
    return setup;
  }

  const std::string content =
      launch_agent_plist(core::executable_path(), paths.out_log, paths.err_log);
  bool write_needed = true;
  struct stat status {};
  // A link in its place is replaced by the file, never followed.
  if (::lstat(plist.c_str(), &status) == 0 && !S_ISLNK(status.st_mode)) {
    std::optional<std::string> existing = read_text_file(plist, &error);
    if (!existing) {
      core::print_line("Failed to set up launch agent: " + error);
      setup.problem = error;
      return setup;
    }
    write_needed = trim_white_space(*existing) != trim_white_space(content);
  }

  if (!write_needed) {
    // Already loaded agents make launchctl complain; that is expected.
    if (!core::run_command({"launchctl", "load", "-w", plist}, &error)) {
      core::print_line("Failed to set up launch agent: " + error);
      setup.problem = error;
      return setup;
    }
    setup.registered = true;
    return setup;
  }

  // Replaced whole, so that the service manager never reads a half-written
  // file, with the permissions of any new file there.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const mode_t mode = 0666 & ~mask;
  if (!core::write_file_atomically(plist, content, &error, &mode)) {
    core::print_line("Failed to set up launch agent: " + error);
    setup.problem = error;
    return setup;
  }
  core::print_line("LaunchAgent plist written to " + plist);
  // The unload's result is ignored: the agent may not have been loaded.
  if (!core::run_command({"launchctl", "unload", plist}, &error)) {
    core::print_line("Failed to set up launch agent: " + error);
    setup.problem = error;
    return setup;
  }
  std::optional<core::CommandResult> load =
      core::run_command({"launchctl", "load", "-w", plist}, &error);
  if (!load) {
    core::print_line("Failed to set up launch agent: " + error);
    setup.problem = error;
  } else if (load->exit_status == 0) {
    core::print_line("LaunchAgent loaded successfully.");
    setup.registered = true;
  } else {
    const std::string err = normalize_line_ends(load->err);
    core::print_line("Launchctl load error: " + err);
    setup.problem = "launchctl load failed: " + std::string(trim_white_space(err));
  }
  return setup;
}

std::optional<bool> agent_file_needs_write(const std::string& path, const std::string& content,
                                           std::string* error) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return true;
    *error = core::system_error("stat", path, errno);
    return std::nullopt;
  }
  // A link is replaced by the file itself; what it leads to is neither
  // read nor written.
  if (S_ISLNK(status.st_mode)) return true;
  // Reading a FIFO would wait for a writer.
  if (!S_ISREG(status.st_mode)) {
    *error = path + " is not a regular file";
    return std::nullopt;
  }
  std::optional<std::string> existing = read_text_file(path, error);
  if (!existing) return std::nullopt;
  return trim_white_space(*existing) != trim_white_space(content);
}

}  // namespace quillmere
