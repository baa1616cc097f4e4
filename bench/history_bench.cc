// Times reading the history and recording into it when its lock is held.
//
//   history_bench [--lines N]... [--runs R] [--dir BASE]
//
// For each N (default 10,000, the most the history keeps, and 100,000, a
// file from elsewhere or one never trimmed) it writes a history of N lines
// into a temporary home folder under BASE (default $TMPDIR or /tmp): action
// records of a run that moved files to the Trash, with a background report
// every 200 lines. It then reads it R times (default 5), each time in a
// fresh process of this program, and prints the median time of
// read_history, of writing its answer as the page gets it, the entries read
// and the largest peak memory of those processes. Beside them, the same for
// read_trash_history, which reads every record put back may need (all the
// history's moves to the Trash and put backs, however many): what
// read_trashed and put back read now, where they read read_history's
// newest entries before.
//
// Then it records a run of 20 entries while another process holds the
// history's lock, as the window or the agent would, and prints how long the
// run took and how many records it could write. Linux only (/proc).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "core/base/json.h"
#include "core/fs/paths.h"
#include "core/gate/gate.h"
#include "core/gate/run.h"
#include "core/store/history.h"

namespace {

using quillmere::bench::peak_kb;
using quillmere::bench::seconds_since;

using quillmere::core::Json;
using quillmere::core::JsonArray;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "history_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// A temporary home folder with the state folder made.
std::string make_home(const std::string& base) {
  std::string home = base + "/quillmere-history-bench-XXXXXX";
  if (::mkdtemp(home.data()) == nullptr) die("mkdtemp");
  std::error_code ec;
  std::filesystem::create_directories(home + "/Library/Application Support/Quillmere", ec);
  if (ec) die("mkdir");
  return home;
}

void use_home(const std::string& home) {
  ::setenv("HOME", home.c_str(), 1);
  // The home Trash inside it, whatever the environment says.
  ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
  quillmere::core::set_up_user_paths();
  // The state folder where this system keeps it.
  std::error_code made;
  std::filesystem::create_directories(quillmere::core::user_paths().support_dir, made);
  if (made) die("mkdir");
}

// A history of `lines` lines, as runs that move files to the Trash write it.
void write_history(const std::string& home, long lines) {
  use_home(home);
  std::string text;
  char line[1024];
  for (long i = 0; i < lines; ++i) {
    long run = i / 20;
    if (i % 200 == 199) {
      std::string results;
      for (int j = 0; j < 5; ++j) {
        std::snprintf(line, sizeof line,
                      R"(%s{"path": "/Users/u/Downloads/file-%d.tmp", "name": "file-%d.tmp", )"
                      R"("type": "file", "rule": "old", "action": "confirm_delete", )"
                      R"("status": "pending"})",
                      j ? ", " : "", j, j);
        results += line;
      }
      std::snprintf(line, sizeof line,
                    R"({"time": "2026-12-16T10:%02ld:00Z", "run": "20261216T101500Z-%012lx", )"
                    R"("folder": "/Users/u/Downloads", "report": {"folderPath": )"
                    R"("/Users/u/Downloads", "results": [)",
                    i % 60, run);
      text += line;
      text += results;
      text += R"(], "shown": false, "timestamp": "2026-12-16 10:15:00"}})";
      text += '\n';
      continue;
    }
    std::snprintf(line, sizeof line,
                  R"({"time": "2026-12-16T10:%02ld:00Z", "run": "20261216T101500Z-%012lx", )"
                  R"("folder": "/Users/u/Downloads", "path": "/Users/u/Downloads/some )"
                  R"(folder/report-%06ld.pdf", "rule": "Old downloads", "outcome": "trashed", )"
                  R"("size": %ld, "trash": {"files": "/Users/u/.Trash/report-%06ld.pdf", )"
                  R"("info": "", "device": 16777220, "inode": %ld}})",
                  i % 60, run, i, (i * 7919) % 100000000, i, 1000000 + i);
    text += line;
    text += '\n';
  }
  FILE* out = std::fopen(quillmere::core::history_file().c_str(), "w");
  if (out == nullptr || std::fwrite(text.data(), 1, text.size(), out) != text.size() ||
      std::fclose(out) != 0) {
    die("write history");
  }
}

struct Read {
  double read_s = 0;
  double answer_s = 0;
  long entries = 0;
  long peak_kb = 0;
};

// One read in a fresh process of this program: read_history, or with
// `trash` read_trash_history.
Read read_once(const std::string& self, const std::string& home, bool trash = false) {
  std::string command =
      "'" + self + "' " + (trash ? "--read-trash" : "--read-only") + " '" + home + "'";
  FILE* child = ::popen(command.c_str(), "r");
  if (child == nullptr) die("popen");
  Read read;
  if (std::fscanf(child, "%lf %lf %ld %ld", &read.read_s, &read.answer_s, &read.entries,
                  &read.peak_kb) != 4) {
    read.entries = -1;
  }
  if (::pclose(child) != 0 || read.entries < 0) die("read child failed");
  return read;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A run of `records` entries while another process holds the history's
// lock: how long it took and how many records it wrote.
void locked_run(const std::string& base, int records) {
  std::string home = make_home(base);
  use_home(home);
  std::string path = quillmere::core::history_file();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) die("open history");
  int ready[2];
  if (::pipe(ready) != 0) die("pipe");
  pid_t holder = ::fork();
  if (holder < 0) die("fork");
  if (holder == 0) {
    // Its own open file, so that its lock is not this process's.
    int own = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (own < 0 || ::flock(own, LOCK_EX) != 0) ::_exit(1);
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  if (::read(ready[0], &byte, 1) != 1) die("lock holder");
  ::close(fd);

  std::string run = quillmere::core::new_run_id();
  int written = 0;
  std::fflush(stdout);
  // The messages of the failed records go nowhere; only the figures are printed.
  int saved_stdout = ::dup(STDOUT_FILENO);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, STDOUT_FILENO);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < records; ++i) {
    if (quillmere::core::record_action(run, "/Users/u/Downloads",
                                       "/Users/u/Downloads/file-" + std::to_string(i) + ".tmp",
                                       "Old downloads", "trashed", Json(1024), nullptr)) {
      ++written;
    }
  }
  quillmere::core::sync_history();
  double took = seconds_since(start);
  std::fflush(stdout);
  ::dup2(saved_stdout, STDOUT_FILENO);
  ::close(null);
  ::close(saved_stdout);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  std::printf("\nA run of %d records, the history's lock held by another process:\n", records);
  std::printf("%-10s %10s %10s\n", "records", "run s", "recorded");
  std::printf("%-10d %10.3f %10d\n", records, took, written);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

// A watched folder of `count` files in a fresh home under `base`, and the
// rules that move them all to the Trash.
std::string folder_of(const std::string& home, int count) {
  std::string folder = home + "/Downloads";
  std::filesystem::create_directories(folder);
  for (int i = 0; i < count; ++i) {
    std::FILE* file =
        std::fopen((folder + "/file-" + std::to_string(1000 + i) + ".tmp").c_str(), "w");
    if (file == nullptr) die("create");
    std::fputs("x", file);
    std::fclose(file);
  }
  return folder;
}

std::size_t count_in(const std::string& folder) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(folder, ec);
       !ec && it != std::filesystem::directory_iterator(); ++it) {
    ++n;
  }
  return n;
}

// Runs of the whole pipeline through the gate, each in a child process:
// `entries` files moved to the Trash while another process holds the
// history's lock, and while the history may grow by only `room` bytes (a
// full disk, as a file-size limit makes one). Prints the time, the moves
// made (items in the Trash) and the records written.
void gated_run(const std::string& base, const char* name, int entries, long room) {
  std::string home = make_home(base);
  use_home(home);
  std::string folder = folder_of(home, entries);
  // A history with one line, so that the lock has a file to be held on.
  quillmere::core::record_action("before", "/x", "/x/y", "r", "deleted", Json(1), nullptr);
  quillmere::core::sync_history();
  std::string path = quillmere::core::history_file();
  const long size = static_cast<long>(std::filesystem::file_size(path));
  int holder = room < 0 ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
  if (room < 0 && (holder < 0 || ::flock(holder, LOCK_EX) != 0)) die("lock");
  std::fflush(stdout);
  auto start = std::chrono::steady_clock::now();
  pid_t child = ::fork();
  if (child < 0) die("fork");
  if (child == 0) {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDOUT_FILENO);
    if (room >= 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{static_cast<rlim_t>(size + room), RLIM_INFINITY};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(1);
    }
    std::string error;
    Json rules =
        Json::parse(R"([{"name": "tmp", "namePattern": "*.tmp", "action": "trash"}])", &error);
    quillmere::core::Gate gate = quillmere::core::Gate::open();
    quillmere::core::run_rules_as_text(gate, folder, rules, "bench", quillmere::core::Runner::kPage,
                                       false);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  double took = seconds_since(start);
  if (holder >= 0) ::close(holder);
  std::size_t moved = count_in(home + "/.local/share/Trash/files");
  long recorded = 0;
  for (const Json& entry : quillmere::core::read_history()) {
    if (entry["run"] == Json("bench") && entry["outcome"] == Json("trashed")) ++recorded;
  }
  std::printf("%-34s %8d %8.3f %8zu %9ld %9zu\n", name, entries, took, moved, recorded,
              count_in(folder));
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 &&
      (std::string(argv[1]) == "--read-only" || std::string(argv[1]) == "--read-trash")) {
    use_home(argv[2]);
    auto start = std::chrono::steady_clock::now();
    JsonArray entries = std::string(argv[1]) == "--read-only"
                            ? quillmere::core::read_history()
                            : quillmere::core::read_trash_history();
    double read_s = seconds_since(start);
    start = std::chrono::steady_clock::now();
    // As the window writes the answer for the page.
    std::string answer = Json(entries).dump_escaping_bytes();
    double answer_s = seconds_since(start);
    // The entries and the answer stay alive up to here, so the peak holds them.
    std::printf("%.6f %.6f %zu %ld\n", read_s, answer_s, entries.size(), peak_kb());
    return answer.empty() ? 1 : 0;
  }
  std::vector<long> sizes;
  int runs = 5;
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--lines" && i + 1 < argc) {
      sizes.push_back(std::atol(argv[++i]));
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--dir" && i + 1 < argc) {
      base = argv[++i];
    } else {
      std::fprintf(stderr, "usage: history_bench [--lines N]... [--runs R] [--dir BASE]\n");
      return 2;
    }
  }
  if (sizes.empty()) sizes = {10000, 100000};
  std::string self = std::filesystem::canonical("/proc/self/exe").string();

  std::printf("%-10s %10s %10s %10s %10s %10s | %13s %13s %13s\n", "lines", "file MB", "entries",
              "read s", "answer s", "peak MB", "trash entries", "trash read s", "trash peak MB");
  for (long lines : sizes) {
    std::string home = make_home(base);
    write_history(home, lines);
    double file_mb =
        static_cast<double>(std::filesystem::file_size(quillmere::core::history_file())) / 1e6;
    std::vector<double> read_s;
    std::vector<double> answer_s;
    std::vector<double> trash_s;
    long entries = 0;
    long trash_entries = 0;
    long peak = 0;
    long trash_peak = 0;
    for (int r = 0; r < runs; ++r) {
      Read read = read_once(self, home);
      read_s.push_back(read.read_s);
      answer_s.push_back(read.answer_s);
      entries = read.entries;
      peak = std::max(peak, read.peak_kb);
      Read trash = read_once(self, home, true);
      trash_s.push_back(trash.read_s);
      trash_entries = trash.entries;
      trash_peak = std::max(trash_peak, trash.peak_kb);
    }
    std::printf("%-10ld %10.1f %10ld %10.3f %10.3f %10.1f | %13ld %13.3f %13.1f\n", lines, file_mb,
                entries, median(read_s), median(answer_s), static_cast<double>(peak) / 1024.0,
                trash_entries, median(trash_s), static_cast<double>(trash_peak) / 1024.0);
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  locked_run(base, 20);
  std::printf("\nRuns through the gate (entries moved to the Trash):\n");
  std::printf("%-34s %8s %8s %8s %9s %9s\n", "history", "entries", "run s", "moved", "recorded",
              "stayed");
  gated_run(base, "lock held by another process", 20, -1);
  gated_run(base, "full disk (room for ~3 KB)", 300, 3000);
  gated_run(base, "free", 300, 1L << 30);
  return 0;
}
