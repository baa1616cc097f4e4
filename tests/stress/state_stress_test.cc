// The state file under concurrent use, with real quillmere-bridge processes:
// several page-bridge processes save and load the state while a background
// tick runs again and again in a process of its own, and saves on a full
// disk through the bridge.
//
// What "nothing is lost" means here. Every write to the state file replaces
// it whole and atomically, under the exclusive lock, so the file goes through
// a sequence of versions:
//  - a page save (save_state) puts the page's document there, whatever was
//    there before: it carries the reports the page loaded, not those written
//    after that load;
//  - a tick's update (update_state) re-reads the current version under the
//    lock and writes it back with lastRun stamped and its report appended;
//  - a bridge load_state that drops a vanished folder does the same with the
//    folder dropped.
// So:
//  1. The page's content (its marker and everything it saved apart from
//     lastRun, the dropped folder and the reports) is always that of a page
//     save that may be the latest one: no load sees the document of a save
//     that an entire later save had already replaced before the load began.
//     A tick or a load that wrote back a document it had read before that
//     later save would break this.
//  2. A report of tick n, once the tick has ended, is in every later load,
//     unless a page save that may come after the report (it ended after the
//     tick's update began, and began before the load ended) did not carry
//     it, or ten newer reports have pushed it out of the list.
// Times come from the monotonic clock, which every process shares.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/output.h"
#include "core/paths.h"
#include "core/state_file.h"
#include "core/subprocess.h"
#include "core/test_util.h"
#include "scheduler/tick.h"

namespace quillmere {
namespace {

using core::Json;
using core::JsonArray;
using core::JsonObject;
using Nanos = long long;

constexpr const char* kBridge = QUILLMERE_BRIDGE_PATH;
constexpr int kWorkers = 3;
constexpr int kLoadsPerSave = 3;
constexpr auto kRunFor = std::chrono::seconds(8);
constexpr std::size_t kReportCap = 10;

Nanos monotonic_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Json parse(const std::string& text, std::string* error) {
  error->clear();
  return Json::parse(text, error);
}

// The last line of a bridge's standard error, {"result": V} or {"error": T}.
Json last_line(const std::string& err, std::string* error) {
  std::string text = err;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::size_t start = text.rfind('\n');
  return parse(start == std::string::npos ? text : text.substr(start + 1), error);
}

// Sets an environment variable for the object's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    ::setenv(name, value, 1);
    ::tzset();
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
    ::tzset();
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

std::vector<std::string> state_folder_entries() {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(core::user_paths().support_dir.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The tick number of a report: its one result is "{A}/t-{n}".
std::optional<long> report_id(const Json& report) {
  const std::string& path = report["results"][0]["path"].string_value();
  std::size_t at = path.rfind("/t-");
  if (at == std::string::npos) return std::nullopt;
  return std::strtol(path.c_str() + at + 3, nullptr, 10);
}

std::vector<long> report_ids(const Json& doc, std::string* problem) {
  std::vector<long> ids;
  for (const Json& report : doc["latestResults"].array_items()) {
    std::optional<long> id = report_id(report);
    if (!id) {
      *problem = "a report that no tick wrote: " + report.dump();
      continue;
    }
    ids.push_back(*id);
  }
  return ids;
}

struct SaveEvent {
  std::string marker;
  Nanos start, end;
  std::vector<long> carried;  // the reports the saved document held
  Json doc;
};

struct LoadEvent {
  std::string who;
  Nanos start, end;
  Json doc;
};

struct TickEvent {
  long n;
  Nanos start, update_start, end;
};

class StressTest : public ::testing::Test {
 protected:
  StressTest() : zone_("TZ", "XST-3") {
    folders_.dir("A");
    folders_.dir("B");
    a_ = folders_.path("A");
    b_ = folders_.path("B");
    gone_ = folders_.path("gone");
  }

  // A page document: the folders (A due for background runs, B not, one
  // that has vanished), a rule that deletes the tick's files, page settings
  // that must come back digit for digit, and the reports the page carries.
  Json page_document(const std::string& marker, const Json& loaded) const {
    Json a(JsonObject{{"path", a_}, {"rules", JsonArray{"Temp"}}, {"backgroundActive", true}});
    for (const Json& folder : loaded["folders"].array_items()) {
      if (folder["path"] == Json(a_) && folder.has("lastRun")) a.set("lastRun", folder["lastRun"]);
    }
    std::string error;
    Json settings =
        parse(std::string(R"({"digits": )") + std::string(1000, '7') +
                  R"(, "nan": NaN, "text": "Übersicht\t\u2028", "marker": ")" + marker + R"("})",
              &error);
    Json reports = loaded["latestResults"].is_array() ? loaded["latestResults"] : Json(JsonArray{});
    return Json(JsonObject{
        {"marker", marker},
        {"folders",
         JsonArray{Json(JsonObject{{"path", gone_}}), a,
                   Json(JsonObject{
                       {"path", b_}, {"rules", JsonArray{"Temp"}}, {"backgroundActive", false}})}},
        {"rules", JsonArray{Json(
                      JsonObject{{"name", "Temp"}, {"namePattern", "t-*"}, {"action", "delete"}})}},
        {"currentFolderPath", a_},
        {"settings", settings},
        {"latestResults", reports},
    });
  }

  // Runs ticks back to back in a child process until `deadline`, each under
  // a new tick key at :00 or :30, after putting the file "t-{n}" into A for
  // tick n to delete. Its events go to `log`, its output to `out`.
  pid_t start_ticks(Nanos deadline, const std::string& log, const std::string& out) {
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (std::freopen(out.c_str(), "w", stdout) == nullptr) ::_exit(2);
    core::init_output();
    std::FILE* events = std::fopen(log.c_str(), "w");
    if (events == nullptr) ::_exit(2);
    std::tm fields{};
    fields.tm_year = 2026 - 1900;
    fields.tm_mon = 11;
    fields.tm_mday = 15;
    fields.tm_hour = 10;
    fields.tm_min = 30;
    fields.tm_isdst = -1;
    const core::Clock::time_point first = core::Clock::from_time_t(std::mktime(&fields));
    Nanos update_start = 0;
    scheduler::set_tick_hook_for_testing([&] { update_start = monotonic_now(); });
    for (long n = 1; monotonic_now() < deadline; ++n) {
      std::string file = a_ + "/t-" + std::to_string(n);
      test::write_file(file, "x");
      Nanos start = monotonic_now();
      update_start = 0;
      try {
        scheduler::run_scheduler_tick_at(first + std::chrono::minutes(30) * n);
      } catch (const std::exception& e) {
        std::fprintf(events, "failed %ld %s\n", n, e.what());
      }
      Nanos end = monotonic_now();
      std::fprintf(events, "tick %ld %lld %lld %lld %d\n", n, start, update_start, end,
                   ::access(file.c_str(), F_OK) == 0 ? 1 : 0);
    }
    std::fclose(events);
    std::fflush(stdout);
    ::_exit(0);
  }

  // One bridge call; the answer's value, or a description of what went wrong.
  std::optional<Json> bridge(const std::vector<std::string>& args, Nanos* start, Nanos* end,
                             std::string* out, std::string* problem) {
    std::vector<std::string> argv = {kBridge};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string error;
    *start = monotonic_now();
    std::optional<core::CommandResult> result = core::run_command(argv, &error);
    *end = monotonic_now();
    if (!result) {
      *problem = "could not run the bridge: " + error;
      return std::nullopt;
    }
    *out = result->out;
    Json answer = last_line(result->err, &error);
    if (!error.empty() || result->exit_status != 0 || !answer.has("result")) {
      *problem = args[0] + " answered " + result->err + " (exit " +
                 std::to_string(result->exit_status) + ", " + error + ")";
      return std::nullopt;
    }
    return answer["result"];
  }

  test::ScopedHome home_;
  test::ScopedStandIns stand_ins_;
  ScopedEnv zone_;
  test::TempTree folders_;
  test::TempTree scratch_;
  std::string a_, b_, gone_;
};

TEST_F(StressTest, BridgeSavesAndLoadsAgainstTheTickLoseNothing) {
  ASSERT_TRUE(core::save_state(page_document("initial", Json())));
  std::map<std::string, SaveEvent> saves;
  saves["initial"] = {"initial", 0, 0, {}, page_document("initial", Json())};

  const Nanos deadline = monotonic_now() + std::chrono::nanoseconds(kRunFor).count();
  const std::string tick_log = scratch_.path("ticks.log");
  const std::string tick_out = scratch_.path("ticks.out");
  pid_t ticks = start_ticks(deadline, tick_log, tick_out);
  ASSERT_GT(ticks, 0);

  std::mutex mutex;
  std::vector<LoadEvent> loads;
  std::vector<std::string> problems;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      const std::string file = scratch_.path("save-" + std::to_string(w) + ".json");
      Json loaded;
      for (int round = 0; monotonic_now() < deadline; ++round) {
        Nanos start, end;
        std::string out, problem;
        if (round % (kLoadsPerSave + 1) < kLoadsPerSave) {
          std::optional<Json> doc = bridge({"load_state"}, &start, &end, &out, &problem);
          // Each save brings the vanished folder back; a load drops it again.
          std::string printed = out;
          const std::string dropped =
              "Detecting deleted folder on disk. Removing from list: " + gone_ + "\n";
          if (printed == dropped) printed.clear();
          std::lock_guard<std::mutex> lock(mutex);
          if (!doc) {
            problems.push_back(problem);
          } else if (!doc->is_object()) {
            problems.push_back("load_state answered " + doc->dump().substr(0, 200));
          } else {
            loaded = *doc;
            loads.push_back({"worker " + std::to_string(w), start, end, std::move(*doc)});
          }
          if (!printed.empty()) problems.push_back("load_state printed " + printed);
          continue;
        }
        const std::string marker = "w" + std::to_string(w) + "-" + std::to_string(round);
        Json doc = page_document(marker, loaded);
        test::write_file(file, Json(doc.dump()).dump());
        std::optional<Json> saved =
            bridge({"save_state", "@" + file}, &start, &end, &out, &problem);
        std::lock_guard<std::mutex> lock(mutex);
        if (!saved || *saved != Json(true) || !out.empty()) {
          problems.push_back(saved ? "save_state answered " + saved->dump() + " and printed " + out
                                   : problem);
        }
        std::string ignored;
        saves[marker] = {marker, start, end, report_ids(doc, &ignored), std::move(doc)};
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  int status = 0;
  ASSERT_EQ(::waitpid(ticks, &status, 0), ticks);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  {
    Nanos start = monotonic_now();
    std::string printed = test::capture_stdout([&] {
      loads.push_back({"final", start, 0, core::load_state()});
    });
    loads.back().end = monotonic_now();
    EXPECT_EQ(printed, "");
  }
  for (const std::string& problem : problems) ADD_FAILURE() << problem;

  // The ticks: each deleted its file and printed nothing but that.
  std::vector<TickEvent> tick_events;
  {
    std::istringstream log(test::read_file(tick_log));
    std::string word;
    while (log >> word) {
      if (word == "failed") {
        std::string rest;
        std::getline(log, rest);
        ADD_FAILURE() << "tick failed:" << rest;
        continue;
      }
      TickEvent tick{};
      int left = 0;
      log >> tick.n >> tick.start >> tick.update_start >> tick.end >> left;
      EXPECT_EQ(left, 0) << "tick " << tick.n << " left its file";
      EXPECT_NE(tick.update_start, 0) << "tick " << tick.n << " did not run the folder";
      tick_events.push_back(tick);
    }
    std::istringstream out(test::read_file(tick_out));
    std::set<std::string> lines;
    for (std::string line; std::getline(out, line);) {
      std::size_t prefix = line.find("] ");
      lines.insert(prefix == std::string::npos ? line : line.substr(prefix + 2));
    }
    for (const TickEvent& tick : tick_events) {
      EXPECT_EQ(lines.erase("Background deleted: " + a_ + "/t-" + std::to_string(tick.n)), 1u)
          << "tick " << tick.n;
    }
    lines.erase("Background detected deleted folder. Removing: " + gone_);
    EXPECT_EQ(lines, std::set<std::string>{}) << "unexpected tick output";
  }

  // 1. The page's content is that of a save that may be the latest one.
  std::vector<const SaveEvent*> by_end;
  for (const auto& [marker, save] : saves) by_end.push_back(&save);
  int checked_reports = 0;
  for (const LoadEvent& load : loads) {
    const std::string what = load.who + " load at " + std::to_string(load.start);
    const std::string marker = load.doc["marker"].string_value();
    auto found = saves.find(marker);
    if (found == saves.end()) {
      ADD_FAILURE() << what << ": no save wrote " << load.doc.dump().substr(0, 300);
      continue;
    }
    const SaveEvent& save = found->second;
    EXPECT_LT(save.start, load.end) << what << " saw " << marker << " before it was saved";
    for (const SaveEvent* later : by_end) {
      EXPECT_FALSE(later->start > save.end && later->end < load.start)
          << what << " saw " << marker << ", which " << later->marker
          << " had replaced before the load began";
    }
    // Everything but lastRun, the vanished folder and the reports as the page saved it.
    Json seen = load.doc;
    Json expected = save.doc;
    for (Json* doc : {&seen, &expected}) {
      doc->set("latestResults", nullptr);
      JsonArray kept;
      for (Json folder : (*doc)["folders"].array_items()) {
        if (folder["path"] == Json(gone_)) continue;
        folder.set("lastRun", nullptr);
        kept.push_back(folder);
      }
      doc->set("folders", Json(std::move(kept)));
    }
    EXPECT_EQ(seen.dump(), expected.dump()) << what;

    // 2. Reports of ticks that ended before the load began.
    std::string problem;
    std::vector<long> ids = report_ids(load.doc, &problem);
    EXPECT_EQ(problem, "") << what;
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << what;
    EXPECT_LE(ids.size(), std::max<std::size_t>(kReportCap, save.carried.size())) << what;
    for (const TickEvent& tick : tick_events) {
      if (tick.end >= load.start) continue;
      if (std::count(ids.begin(), ids.end(), tick.n) > 0) continue;
      if (std::count_if(ids.begin(), ids.end(), [&](long id) { return id > tick.n; }) >=
          static_cast<long>(kReportCap)) {
        continue;  // cut by the cap
      }
      bool replaced = std::any_of(by_end.begin(), by_end.end(), [&](const SaveEvent* s) {
        return s->end > tick.update_start && s->start < load.end &&
               std::count(s->carried.begin(), s->carried.end(), tick.n) == 0;
      });
      ++checked_reports;
      EXPECT_TRUE(replaced) << what << " lost the report of tick " << tick.n;
    }
  }
  EXPECT_EQ(state_folder_entries(), std::vector<std::string>{"app_state.json"})
      << "temporary files left behind";
  std::printf("%zu ticks, %zu page saves, %zu loads; %d report absences checked\n",
              tick_events.size(), saves.size() - 1, loads.size(), checked_reports);
  EXPECT_GT(tick_events.size(), 10u);
  EXPECT_GT(saves.size(), 10u);
}

// A full disk, simulated by a file-size limit on the bridge process: the
// save fails with its message and the previous document stays, whole.
TEST_F(StressTest, BridgeSaveOnAFullDiskKeepsThePreviousDocument) {
  const Json previous = page_document("previous", Json());
  ASSERT_TRUE(core::save_state(previous));
  const std::string before = test::read_file(core::user_paths().state_file);
  Json large = page_document("large", Json());
  large.set("padding", std::string(200000, 'p'));
  const std::string file = scratch_.path("large.json");
  test::write_file(file, Json(large.dump()).dump());

  std::string outcome = test::run_in_child([&] {
    // Writing past the limit then fails with EFBIG instead of ending the process.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{65536, 65536};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
    std::string error;
    std::optional<core::CommandResult> result =
        core::run_command({kBridge, "save_state", "@" + file}, &error);
    if (!result) return error;
    return std::to_string(result->exit_status) + "\n" + result->out + result->err;
  });
  const std::string prefix = "0\nError saving state to file: ";
  EXPECT_EQ(outcome.substr(0, prefix.size()), prefix) << outcome;
  EXPECT_NE(outcome.find("File too large\n{\"result\": false}\n"), std::string::npos) << outcome;
  EXPECT_EQ(test::read_file(core::user_paths().state_file), before);
  EXPECT_EQ(state_folder_entries(), std::vector<std::string>{"app_state.json"});
}

}  // namespace
}  // namespace quillmere
