// Times the scan (scan_folder, its matches made into records) against one pass of GNU find over the
// same tree, and the preview (preview_folder: the scan measuring each record's size and age from
// its own status reads) against the plain scan.
//
//   scan_bench [--scale S] [--shape NAME]... [--dir BASE] [--runs N]
//
// For each shape it builds a tree in a temporary folder under BASE (default
// $TMPDIR or /tmp), with times set by futimens, reads it once to warm the
// cache, then times the scan and `find ROOT -mmin +43200 -printf ''` (one
// status read per entry) alternately, keeping the best of N runs (default 3)
// of each. It prints the entries, both times, their ratio, the scan's time
// per entry, the status reads per entry and listings per folder that the scan
// counted, the records found, and the peak memory of a separate process that
// does nothing but that scan. --scale shrinks or grows every shape (0.05 for
// a quick look). Linux only (GNU find, /proc).
//
// Shapes: wide (2,000 folders of 100 files, half of the folders wholly old),
// deep40 and deep80 (1,250 chains of folders 40 and 80 deep, an old file at
// every level and a fresh one at the bottom of every other chain), rules20
// (the wide tree under 20 rules with patterns and ages), big (about
// 1,000,000 entries, few of them selected), and three shapes of about
// 300,000 entries (the big tree, files of 0 to 4 kB) that differ only in
// what is asked: old300k (the main rule), size300k (the main rule with a
// minimum size, so every folder's size is summed) and alone300k (the main
// rule with 50 places to leave alone in the watched folder).
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "core/base/json.h"
#include "core/rules/preview.h"
#include "core/rules/scan.h"

namespace {

using quillmere::bench::peak_kb;
using quillmere::bench::seconds_since;

using quillmere::core::Json;
using quillmere::core::JsonArray;
using quillmere::core::ScanStats;

extern "C" char** environ;

constexpr double kDay = 86400;
constexpr double kOld = 40 * kDay;          // older than the 30 days of the main rule
constexpr const char* kFindAge = "+43200";  // minutes in 30 days

// The scan as the operations run it: its matches made into records.
JsonArray scan_records(const std::string& root, const Json& rules, ScanStats* stats = nullptr) {
  JsonArray records;
  for (const quillmere::core::Match& match : quillmere::core::scan_folder(root, rules, stats)) {
    records.push_back(quillmere::core::match_record(match));
  }
  return records;
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "scan_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// Builds trees quickly, relative to open folders, and counts what it made.
class Builder {
 public:
  explicit Builder(const std::string& root) : root_(root) {}

  long entries() const { return entries_; }
  long folders() const { return folders_; }

  // A folder below `parent_fd` ("" for the root itself, already made).
  int folder(int parent_fd, const std::string& name) {
    if (::mkdirat(parent_fd, name.c_str(), 0755) != 0) die("mkdir " + name);
    ++entries_;
    ++folders_;
    int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) die("open " + name);
    return fd;
  }
  void file(int parent_fd, const std::string& name, double age, off_t size = 0) {
    int fd = ::openat(parent_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) die("create " + name);
    if (size > 0 && ::ftruncate(fd, size) != 0) die("truncate " + name);
    set_age(fd, age);
    ::close(fd);
    ++entries_;
  }
  // Sets a folder's times once its entries are made, and closes it.
  void done(int fd, double age) {
    set_age(fd, age);
    ::close(fd);
  }
  int open_root() {
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) die("open " + root_);
    return fd;
  }

 private:
  static void set_age(int fd, double age) {
    double when = now_seconds() - age;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(std::floor(when));
    ts.tv_nsec = static_cast<long>((when - std::floor(when)) * 1e9);
    timespec times[2] = {ts, ts};
    if (::futimens(fd, times) != 0) die("futimens");
  }

  std::string root_;
  long entries_ = 0;
  long folders_ = 0;
};

std::string number(long n) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%05ld", n);
  return buffer;
}

// `folders` folders of `files` files each; every other folder wholly old, the
// rest wholly fresh (so the scan enters them and reports nothing there).
void build_wide(Builder& b, long folders, long files) {
  int root = b.open_root();
  static const char* const kExtensions[] = {".dat", ".log", ".txt", ".jpg", ".o"};
  for (long f = 0; f < folders; ++f) {
    bool old = f % 2 == 0;
    int dir = b.folder(root, "folder-" + number(f));
    for (long i = 0; i < files; ++i) {
      b.file(dir, "file-" + number(i) + kExtensions[i % 5], old ? kOld : 0);
    }
    b.done(dir, old ? kOld : 0);
  }
  ::close(root);
}

// `chains` chains of `depth` folders, an old file at every level and a fresh
// file at the bottom of every other chain.
void build_deep(Builder& b, long chains, int depth) {
  int root = b.open_root();
  for (long c = 0; c < chains; ++c) {
    std::vector<int> open;
    int dir = b.folder(root, "chain-" + number(c));
    open.push_back(dir);
    for (int level = 0; level < depth; ++level) {
      b.file(dir, "old.dat", kOld);
      if (level + 1 < depth) {
        dir = b.folder(dir, "d");
        open.push_back(dir);
      }
    }
    if (c % 2 == 0) b.file(dir, "new.dat", 0);
    for (auto it = open.rbegin(); it != open.rend(); ++it) b.done(*it, kOld);
  }
  ::close(root);
}

// About `target` entries in folders of 100 files, three levels deep, all fresh
// but for one old folder in a hundred.
void build_big(Builder& b, long target, bool sized = false) {
  int root = b.open_root();
  long folders = std::max(1L, target / 101);
  long per_top = 100;
  long made = 0;
  for (long t = 0; made < folders; ++t) {
    int top = b.folder(root, "top-" + number(t));
    for (long m = 0; m < per_top && made < folders; ++m, ++made) {
      bool old = made % 100 == 0;
      int dir = b.folder(top, "dir-" + number(m));
      for (long i = 0; i < 100; ++i) {
        b.file(dir, "file-" + number(i) + ".dat", old ? kOld : 0, sized ? (i % 5) * 1000 : 0);
      }
      b.done(dir, old ? kOld : 0);
    }
    b.done(top, 0);
  }
  ::close(root);
}

Json rules_from(const std::string& text) {
  std::string error;
  Json rules = Json::parse(text, &error);
  if (!error.empty()) {
    std::fprintf(stderr, "scan_bench: bad rules: %s\n", error.c_str());
    std::exit(1);
  }
  return rules;
}

const char* const kOneRule = R"([{"name": "old", "timeValue": 30}])";

// Nineteen rules with patterns and ages that the wide tree's entries are
// tested against (a few match some names, none selects), then the main rule.
const char* const kTwentyRules = R"([
  {"name": "images", "namePattern": "*.dmg", "timeValue": 14},
  {"name": "isos", "namePattern": "*.iso", "timeValue": 2, "timeUnit": "weeks"},
  {"name": "logs", "namePattern": "*.log", "timeValue": 90},
  {"name": "texts", "namePattern": "*.TXT", "timeValue": 3, "timeUnit": "months"},
  {"name": "photos", "namePattern": "IMG_????.jpg", "timeValue": 1},
  {"name": "jpegs", "namePattern": "*.jpg", "timeValue": 60},
  {"name": "objects", "namePattern": "*.o", "timeValue": 1000, "timeUnit": "hours"},
  {"name": "caches", "namePattern": "cache-*", "timeValue": 1},
  {"name": "temps", "namePattern": "[0-9]*.tmp", "timeValue": 10, "timeUnit": "minutes"},
  {"name": "backups", "namePattern": "*~", "timeValue": 7},
  {"name": "partials", "namePattern": "*.part", "timeValue": 2},
  {"name": "crash", "namePattern": "core.[0-9]*", "timeValue": 1},
  {"name": "zips", "namePattern": "*.[zZ][iI][pP]", "timeValue": 45},
  {"name": "odd", "namePattern": "file-9999?.*", "timeValue": 1},
  {"name": "not-dat", "namePattern": "[!f]*.dat", "timeValue": 5},
  {"name": "swap", "namePattern": ".*.swp", "timeValue": 1},
  {"name": "data", "namePattern": "*.dat", "timeValue": 365},
  {"name": "downloads", "namePattern": "*download*", "timeValue": 3},
  {"name": "keep", "namePattern": "keep-*", "action": "keep"},
  {"name": "old", "timeValue": 30}
])";

// The main rule asking for folders and files of at least 100 kB too.
const char* const kSizeRule = R"([{"name": "old", "timeValue": 30, "sizeValue": 100,
                                   "sizeUnit": "kB"}])";

const char* rules_text(const std::string& name) {
  if (name == "twenty") return kTwentyRules;
  if (name == "size") return kSizeRule;
  return kOneRule;
}

// Fifty places to leave alone: twenty at any depth that the tree never
// holds, twenty plain paths of which half are there, and ten with stars and
// brackets that leave some files alone.
quillmere::core::FolderScan places_left_alone() {
  std::vector<std::string> patterns;
  for (const char* name : {"node_modules",
                           ".git",
                           "*.photoslibrary",
                           "build-cache",
                           "target",
                           "__pycache__",
                           ".venv",
                           "vendor",
                           "Pods",
                           ".gradle",
                           "DerivedData",
                           "*.xcarchive",
                           ".terraform",
                           "bower_components",
                           ".next",
                           "dist-keep",
                           "*.sparsebundle",
                           "Keep Me",
                           "[Kk]eep-*",
                           ".stack-work"}) {
    patterns.push_back(std::string("**/") + name);
  }
  for (int i = 0; i < 20; ++i) {
    patterns.push_back("top-" + number(i % 10) + "/dir-" + number(i * 7 + (i < 10 ? 0 : 1000)));
  }
  for (int i = 0; i < 10; ++i) {
    patterns.push_back("top-0000" + std::to_string(i) + "/dir-000[0-4]?/file-0009?.dat");
  }
  quillmere::core::FolderScan folder;
  folder.settings.leave_alone = quillmere::core::LeaveAlone(patterns);
  return folder;
}

// The scan of a shape as its run makes it: with the places it leaves alone
// for "alone".
JsonArray shape_records(const std::string& root, const std::string& rules_name, const Json& rules,
                        ScanStats* stats = nullptr) {
  if (rules_name != "alone") return scan_records(root, rules, stats);
  static const quillmere::core::FolderScan kAlone = places_left_alone();
  JsonArray records;
  for (const quillmere::core::Match& match :
       quillmere::core::scan_folder(root, rules, stats, nullptr, nullptr, &kAlone)) {
    records.push_back(quillmere::core::match_record(match));
  }
  return records;
}

struct Shape {
  std::string name;
  std::string rules;  // "one" or "twenty"
  std::function<void(Builder&)> build;
};

struct Figures {
  long entries = 0;
  long folders = 0;  // the root included
  double scan = 0;
  double find = 0;
  double preview = 0;  // preview_folder: the scan measuring sizes and ages
  ScanStats stats;
  std::size_t records = 0;
  double peak_mb = 0;
};

// Runs `args` and waits; false if it could not run or failed.
bool run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double run_find(const std::string& root) {
  auto start = std::chrono::steady_clock::now();
  if (!run({"find", root, "-mmin", kFindAge, "-printf", ""})) die("find failed");
  return seconds_since(start);
}

// Peak resident memory in MB of a fresh process of this program that only
// scans `root` under the named rules.
double scan_peak_mb(const std::string& self, const std::string& root, const std::string& rules) {
  std::string command = "'" + self + "' --scan-only '" + root + "' " + rules;
  FILE* child = ::popen(command.c_str(), "r");
  if (child == nullptr) die("popen");
  long kb = -1;
  if (std::fscanf(child, "%ld", &kb) != 1) kb = -1;
  if (::pclose(child) != 0 || kb < 0) die("scan child failed");
  return static_cast<double>(kb) / 1024.0;
}

Figures measure(const Shape& shape, const std::string& base, const std::string& self, int runs) {
  std::string root = base + "/quillmere-bench-XXXXXX";
  if (::mkdtemp(root.data()) == nullptr) die("mkdtemp");
  Builder builder(root);
  std::fprintf(stderr, "%s: building...", shape.name.c_str());
  auto start = std::chrono::steady_clock::now();
  shape.build(builder);
  std::fprintf(stderr, " %ld entries in %.1f s; timing...\n", builder.entries(),
               seconds_since(start));

  Json rules = rules_from(rules_text(shape.rules));
  Figures figures;
  figures.entries = builder.entries();
  figures.folders = builder.folders() + 1;
  // Warm the cache with both readers.
  run_find(root);
  shape_records(root, shape.rules, rules);
  figures.scan = 1e9;
  figures.find = 1e9;
  figures.preview = 1e9;
  for (int i = 0; i < runs; ++i) {
    ScanStats stats;
    auto scan_start = std::chrono::steady_clock::now();
    JsonArray records = shape_records(root, shape.rules, rules, &stats);
    double scan = seconds_since(scan_start);
    if (scan < figures.scan) {
      figures.scan = scan;
      figures.stats = stats;
      figures.records = records.size();
    }
    figures.find = std::min(figures.find, run_find(root));
    auto preview_start = std::chrono::steady_clock::now();
    JsonArray preview = preview_folder(root, rules);
    figures.preview = std::min(figures.preview, seconds_since(preview_start));
  }
  figures.peak_mb = scan_peak_mb(self, root, shape.rules);

  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--scan-only") {
    JsonArray records = shape_records(argv[2], argv[3], rules_from(rules_text(argv[3])));
    // The records stay alive up to here, so the peak holds them.
    std::printf("%ld %zu\n", peak_kb(), records.size());
    return 0;
  }
  double scale = 1;
  int runs = 3;
  std::vector<std::string> wanted;
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--scale" && i + 1 < argc) {
      scale = std::atof(argv[++i]);
    } else if (arg == "--shape" && i + 1 < argc) {
      wanted.push_back(argv[++i]);
    } else if (arg == "--dir" && i + 1 < argc) {
      base = argv[++i];
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr,
                   "usage: scan_bench [--scale S] "
                   "[--shape wide|deep40|deep80|rules20|big|old300k|size300k|alone300k]... "
                   "[--dir BASE] [--runs N]\n");
      return 2;
    }
  }
  if (scale <= 0) scale = 1;
  auto scaled = [scale](long n) {
    return std::max(1L, std::lround(static_cast<double>(n) * scale));
  };
  std::string self = std::filesystem::canonical("/proc/self/exe").string();

  const std::vector<Shape> shapes = {
      {"wide", "one", [&](Builder& b) { build_wide(b, scaled(2000), 100); }},
      {"deep40", "one", [&](Builder& b) { build_deep(b, scaled(1250), 40); }},
      {"deep80", "one", [&](Builder& b) { build_deep(b, scaled(1250), 80); }},
      {"rules20", "twenty", [&](Builder& b) { build_wide(b, scaled(2000), 100); }},
      {"big", "one", [&](Builder& b) { build_big(b, scaled(1000000)); }},
      {"old300k", "one", [&](Builder& b) { build_big(b, scaled(300000), true); }},
      {"size300k", "size", [&](Builder& b) { build_big(b, scaled(300000), true); }},
      {"alone300k", "alone", [&](Builder& b) { build_big(b, scaled(300000), true); }},
  };

  std::printf("%-8s %9s %8s %8s %6s %9s %12s %13s %8s %8s %9s %9s\n", "shape", "entries", "scan s",
              "find s", "ratio", "us/entry", "reads/entry", "lists/folder", "records", "peak MB",
              "preview s", "prev/scan");
  for (const Shape& shape : shapes) {
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), shape.name) == wanted.end()) {
      continue;
    }
    Figures f = measure(shape, base, self, runs);
    double entries = static_cast<double>(f.entries);
    std::printf("%-8s %9ld %8.3f %8.3f %6.2f %9.2f %12.3f %13.3f %8zu %8.1f %9.3f %9.2f\n",
                shape.name.c_str(), f.entries, f.scan, f.find, f.scan / f.find,
                f.scan / entries * 1e6, static_cast<double>(f.stats.status_reads) / entries,
                static_cast<double>(f.stats.listings) / static_cast<double>(f.folders), f.records,
                f.peak_mb, f.preview, f.preview / f.scan);
    std::fflush(stdout);
  }
  // What any process of this program takes before it scans anything.
  std::string empty = base + "/quillmere-bench-XXXXXX";
  if (::mkdtemp(empty.data()) == nullptr) die("mkdtemp");
  std::printf("(a scan of an empty folder peaks at %.1f MB)\n", scan_peak_mb(self, empty, "one"));
  ::rmdir(empty.c_str());
  return 0;
}
