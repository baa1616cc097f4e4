// The state file under concurrent use, with real quillmere-bridge processes:
// several page-bridge processes save and load the state while a background
// tick runs again and again in a process of its own; the page's own pattern
// of changes against ticks at random moments (further down); and saves on a
// full disk through the bridge.
//
// What "nothing is lost" means here. Every write to the state file replaces
// it whole and atomically, under the exclusive lock, so the file goes through
// a sequence of versions:
//  - a page save (save_state) puts the page's document there, whatever was
//    there before: it carries the reports the page loaded, not those written
//    after that load;
//  - a tick's update (update_state) re-reads the current version under the
//    lock and writes it back with lastRun stamped and its report appended;
//  - a bridge load_state writes nothing here: the folder that cannot be found
//    stays in the list, as the page saved it.
// So:
//  1. The page's content (its marker and everything it saved apart from
//     lastRun and the reports) is always that of a page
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
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "core/base/output.h"
#include "core/fs/paths.h"
#include "core/fs/subprocess.h"
#include "core/store/state_file.h"
#include "core/testing/test_util.h"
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
constexpr int kWorkerRounds = 60;  // each worker's loads and saves
constexpr long kMinTicks = 20;     // ticks run at least this often, and while the workers do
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

// The tick number of a report: one of its results is "{A}/t-{n}".
std::optional<long> report_id(const Json& report) {
  for (const Json& result : report["results"].array_items()) {
    const std::string& path = result["path"].string_value();
    std::size_t at = path.rfind("/t-");
    if (at != std::string::npos) return std::strtol(path.c_str() + at + 3, nullptr, 10);
  }
  return std::nullopt;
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

// The time of tick n: every tick falls in a minute :00 or :30 of its own.
core::Clock::time_point tick_time(long n) {
  return test::local_time(10, 30, 0) + std::chrono::minutes(30) * n;
}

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
  // that cannot be found), a rule that deletes the tick's files, page settings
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

  // Runs ticks in a child process as long as go_on() says so, each under a
  // new tick key at :00 or :30, after putting the file "t-{n}" into A for
  // tick n to delete, with a random pause of up to `max_pause` after each.
  // Its events go to `log`, its output to `out`.
  pid_t start_ticks(const std::function<bool()>& go_on, std::chrono::milliseconds max_pause,
                    const std::string& log, const std::string& out) {
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (std::freopen(out.c_str(), "w", stdout) == nullptr) ::_exit(2);
    core::init_output();
    std::FILE* events = std::fopen(log.c_str(), "w");
    if (events == nullptr) ::_exit(2);
    Nanos update_start = 0;
    std::mt19937 random(static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<long long> pause_ms(0, max_pause.count());
    for (long n = 1; go_on(); ++n) {
      std::string file = a_ + "/t-" + std::to_string(n);
      test::write_file(file, "x");
      Nanos start = monotonic_now();
      update_start = 0;
      try {
        // The tick's steps, noting when its update under the lock begins.
        if (std::optional<scheduler::TickPlan> plan = scheduler::plan_tick(tick_time(n))) {
          std::vector<scheduler::Outcome> outcomes = scheduler::run_planned(*plan);
          update_start = monotonic_now();
          scheduler::apply_tick(*plan, outcomes);
        }
      } catch (const std::exception& e) {
        std::fprintf(events, "failed %ld %s\n", n, e.what());
      }
      Nanos end = monotonic_now();
      std::fprintf(events, "tick %ld %lld %lld %lld %d\n", n, start, update_start, end,
                   ::access(file.c_str(), F_OK) == 0 ? 1 : 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
    }
    std::fclose(events);
    std::fflush(stdout);
    ::_exit(0);
  }

  // The events of the ticks' child; checks that each tick ran the folder and
  // deleted its file, and printed nothing else.
  std::vector<TickEvent> read_ticks(const std::string& tick_log, const std::string& tick_out) {
    std::vector<TickEvent> tick_events;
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
    EXPECT_EQ(lines, std::set<std::string>{}) << "unexpected tick output";
    return tick_events;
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

  const std::string stop = scratch_.path("stop");
  const std::string tick_log = scratch_.path("ticks.log");
  const std::string tick_out = scratch_.path("ticks.out");
  pid_t ticks = start_ticks(
      [stop, started = 0L]() mutable {
        return ++started <= kMinTicks || ::access(stop.c_str(), F_OK) != 0;
      },
      std::chrono::milliseconds(0), tick_log, tick_out);
  ASSERT_GT(ticks, 0);

  std::mutex mutex;
  std::vector<LoadEvent> loads;
  std::vector<std::string> problems;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      const std::string file = scratch_.path("save-" + std::to_string(w) + ".json");
      Json loaded;
      for (int round = 0; round < kWorkerRounds; ++round) {
        Nanos start, end;
        std::string out, problem;
        if (round % (kLoadsPerSave + 1) < kLoadsPerSave) {
          std::optional<Json> doc = bridge({"load_state"}, &start, &end, &out, &problem);
          // The folder that cannot be found stays, silently.
          const std::string& printed = out;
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
  test::write_file(stop, "");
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
  std::vector<TickEvent> tick_events = read_ticks(tick_log, tick_out);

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
    // Everything but lastRun and the reports as the page saved it, the folder
    // that cannot be found included.
    Json seen = load.doc;
    Json expected = save.doc;
    for (Json* doc : {&seen, &expected}) {
      doc->set("latestResults", nullptr);
      JsonArray kept;
      for (Json folder : (*doc)["folders"].array_items()) {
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
  // The ticks' reports are recorded in the history beside the state file.
  EXPECT_EQ(state_folder_entries(), (std::vector<std::string>{"app_state.json", "history.jsonl"}))
      << "temporary files left behind";
  std::printf("%zu ticks, %zu page saves, %zu loads; %d report absences checked\n",
              tick_events.size(), saves.size() - 1, loads.size(), checked_reports);
  EXPECT_GE(tick_events.size(), static_cast<std::size_t>(kMinTicks));
  EXPECT_EQ(saves.size() - 1,
            static_cast<std::size_t>(kWorkers * kWorkerRounds / (kLoadsPerSave + 1)));
}

// --- The page's own pattern against ticks at random moments ---
//
// A page changes the document as the window does: it loads it, works for a
// random 0 to 300 ms, and saves it with one change (each of the kinds of
// change the page makes in turn). Ticks land at random moments meanwhile,
// but never more of them than page rounds have begun: on a busy machine the
// bridge processes slow down more than the ticks, which would otherwise
// refuse a page's saves again and again.
// Every page change also appends its marker to "pageChanges", so that a lost
// change shows as a missing marker. Every document seen (each load, each
// refused save's answer, and a final load) is checked against what had been
// saved before it was read:
//  - a report of tick n, once the tick has ended, is there, unless ten newer
//    reports are;
//  - A's lastRun is the key of tick n or of a later tick;
//  - the marker of every page change saved before is there.
// With saves checked against the version loaded (the page's way), nothing is
// lost; with whole-document saves (the disabled variant) reports, lastRun
// values and page changes are lost.

enum class PageSaves { kChecked, kWhole };

constexpr int kPages = 3;
constexpr int kPageRounds = 510;  // in all
constexpr int kPageWorkMs = 300;
constexpr int kTickPauseMs = 200;
// The page gives up after fewer attempts; here there are far more writers
// than a window ever meets.
constexpr int kMaxAttempts = 50;
constexpr int kChangeKinds = 7;

struct Seen {
  Nanos start, end;
  Json doc;
};

struct PageSave {
  std::string marker;
  Nanos end;
};

class PagePatternTest : public StressTest {
 protected:
  PagePatternTest() {
    folders_.file("A/h-1");  // held by its rule in every report
    folders_.dir("pages");
  }

  Json initial_document() const {
    JsonArray rules = {
        Json(JsonObject{{"name", "Temp"}, {"namePattern", "t-*"}, {"action", "delete"}}),
        Json(JsonObject{{"name", "Hold"}, {"namePattern", "h-*"}, {"action", "confirm_delete"}})};
    for (int w = 0; w < kPages; ++w) {
      rules.push_back(Json(JsonObject{{"name", "W" + std::to_string(w)}, {"action", "list"}}));
    }
    return Json(JsonObject{
        {"folders",
         JsonArray{
             Json(JsonObject{
                 {"path", a_}, {"rules", JsonArray{"Temp", "Hold"}}, {"backgroundActive", true}}),
             Json(JsonObject{{"path", b_}, {"rules", JsonArray{}}, {"backgroundActive", false}})}},
        {"rules", Json(std::move(rules))},
        {"currentFolderPath", a_},
        {"latestResults", JsonArray{}},
        {"pageChanges", JsonArray{}},
    });
  }

  // Page `w` makes change `kind` to `doc`, as the page would, and notes `marker`.
  void page_change(Json& doc, int kind, int w, const std::string& marker) const {
    JsonArray& folders = doc.find("folders")->array_items_mutable();
    JsonArray& rules = doc.find("rules")->array_items_mutable();
    const Json mine = Json("W" + std::to_string(w));
    auto my_rule = std::find_if(rules.begin(), rules.end(),
                                [&](const Json& rule) { return rule["name"] == mine; });
    Json* reports = doc.find("latestResults");
    Json* newest = reports && !reports->array_items().empty()
                       ? &reports->array_items_mutable().back()
                       : nullptr;
    const std::string own_folders = folders_.path("pages/w" + std::to_string(w) + "-");
    switch (kind) {
      case 0: {  // add a folder and select it
        std::string path = folders_.path("pages/" + marker);
        folders.push_back(
            Json(JsonObject{{"path", path}, {"rules", JsonArray{}}, {"backgroundActive", false}}));
        doc.set("currentFolderPath", path);
        break;
      }
      case 1:  // remove a folder this page added
        for (auto it = folders.begin(); it != folders.end(); ++it) {
          if ((*it)["path"].string_value().starts_with(own_folders)) {
            folders.erase(it);
            break;
          }
        }
        break;
      case 2: {  // switch background runs of B
        Json& b = folders[1];
        b.set("backgroundActive", !b["backgroundActive"].is_truthy());
        break;
      }
      case 3:  // edit a rule
        my_rule->set("namePattern", "*." + marker);
        break;
      case 4: {  // move a rule up (down from the top)
        std::size_t at = static_cast<std::size_t>(my_rule - rules.begin());
        std::swap(rules[at], rules[at > 0 ? at - 1 : at + 1]);
        break;
      }
      case 5:  // mark the newest report seen
        if (newest) newest->set("shown", true);
        break;
      case 6:  // record a confirmed deletion in the newest report
        if (newest) {
          for (Json& result : newest->find("results")->array_items_mutable()) {
            if (result["name"] == Json("h-1")) result.set("status", "deleted");
          }
        }
        break;
    }
    doc.find("pageChanges")->array_items_mutable().push_back(Json(marker));
  }

  struct Figures {
    int rounds = 0;
    int saved = 0;
    int applied_again = 0;  // saves refused because the file changed, then made again
    int gave_up = 0;
    int most_attempts = 0;
    std::size_t ticks = 0;
    std::set<long> lost_reports;
    std::set<long> lost_last_runs;
    std::set<std::string> lost_changes;
  };

  Figures run_pages(PageSaves saves) {
    Figures figures;
    if (!core::save_state(initial_document())) {
      ADD_FAILURE() << "the first document could not be saved";
      return figures;
    }
    const std::string stop = scratch_.path("stop");
    const std::string tick_log = scratch_.path("ticks.log");
    const std::string tick_out = scratch_.path("ticks.out");
    // Each page round puts a byte into `rounds`; each tick takes one first.
    int rounds[2];
    if (::pipe(rounds) != 0) {
      ADD_FAILURE() << "pipe failed";
      return figures;
    }
    pid_t ticks = start_ticks(
        [stop, from = rounds[0]] {
          char round;
          return ::access(stop.c_str(), F_OK) != 0 && ::read(from, &round, 1) == 1 &&
                 ::access(stop.c_str(), F_OK) != 0;
        },
        std::chrono::milliseconds(kTickPauseMs), tick_log, tick_out);
    ::close(rounds[0]);
    std::mutex mutex;
    std::vector<Seen> seen;
    std::vector<PageSave> page_saves;
    std::vector<std::string> problems;
    std::vector<std::thread> pages;
    for (int w = 0; w < kPages; ++w) {
      pages.emplace_back([&, w] {
        std::mt19937 random(1000 + w);
        std::uniform_int_distribution<int> work_ms(0, kPageWorkMs);
        const std::string file = scratch_.path("page-" + std::to_string(w) + ".json");
        for (int r = w; r < kPageRounds; r += kPages) {
          const std::string marker = "w" + std::to_string(w) + "-" + std::to_string(r);
          const int kind = r / kPages % kChangeKinds;
          if (kind == 0) folders_.dir("pages/" + marker);
          if (::write(rounds[1], "r", 1) != 1) ADD_FAILURE() << "could not let a tick run";
          Nanos start, end;
          std::string out, problem;
          std::optional<Json> loaded =
              bridge({saves == PageSaves::kChecked ? "load_state_versioned" : "load_state"}, &start,
                     &end, &out, &problem);
          if (!loaded) {
            std::lock_guard<std::mutex> lock(mutex);
            problems.push_back(problem);
            continue;
          }
          Json doc = saves == PageSaves::kChecked ? (*loaded)["state"] : *loaded;
          Json version = (*loaded)["version"];
          {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back({start, end, doc});
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(work_ms(random)));
          int attempts = 0;
          bool saved = false;
          while (!saved && attempts < kMaxAttempts) {
            ++attempts;
            Json next = doc;
            page_change(next, kind, w, marker);
            test::write_file(file, Json(next.dump()).dump());
            std::optional<Json> answer =
                saves == PageSaves::kChecked
                    ? bridge({"save_state_if_unchanged", "@" + file, version.dump()}, &start, &end,
                             &out, &problem)
                    : bridge({"save_state", "@" + file}, &start, &end, &out, &problem);
            std::lock_guard<std::mutex> lock(mutex);
            if (!answer) {
              problems.push_back(problem);
              break;
            }
            if (*answer == Json(true) || (*answer)["saved"] == Json(true)) {
              saved = true;
              page_saves.push_back({marker, end});
            } else if ((*answer)["changed"] == Json(true)) {
              // Another writer came first: the change is made again on its document.
              ++figures.applied_again;
              doc = (*answer)["state"];
              version = (*answer)["version"];
              seen.push_back({start, end, doc});
            } else {
              problems.push_back(marker + ": save_state answered " + answer->dump());
              break;
            }
          }
          std::lock_guard<std::mutex> lock(mutex);
          ++figures.rounds;
          figures.saved += saved ? 1 : 0;
          figures.gave_up += saved ? 0 : 1;
          figures.most_attempts = std::max(figures.most_attempts, attempts);
        }
      });
    }
    for (std::thread& page : pages) page.join();
    test::write_file(stop, "");
    // A tick waiting for a round wakes and sees the stop.
    if (::write(rounds[1], "s", 1) != 1) ADD_FAILURE() << "could not stop the ticks";
    ::close(rounds[1]);
    int status = 0;
    EXPECT_EQ(::waitpid(ticks, &status, 0), ticks);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    Nanos final_start = monotonic_now();
    seen.push_back({final_start, monotonic_now(), core::load_state()});
    for (const std::string& problem : problems) ADD_FAILURE() << problem;

    const std::vector<TickEvent> tick_events = read_ticks(tick_log, tick_out);
    figures.ticks = tick_events.size();
    std::map<std::string, long> tick_of_key;
    for (const TickEvent& tick : tick_events) {
      tick_of_key[core::format_local_time(tick_time(tick.n), "%Y-%m-%d %H:%M:00")] = tick.n;
    }
    for (const Seen& doc : seen) {
      std::string problem;
      const std::vector<long> ids = report_ids(doc.doc, &problem);
      EXPECT_EQ(problem, "");
      auto found = tick_of_key.find(doc.doc["folders"][0]["lastRun"].string_value());
      const long last_run = found == tick_of_key.end() ? 0 : found->second;
      for (const TickEvent& tick : tick_events) {
        if (tick.end >= doc.start) continue;
        const long newer =
            std::count_if(ids.begin(), ids.end(), [&](long id) { return id > tick.n; });
        if (std::count(ids.begin(), ids.end(), tick.n) == 0 &&
            newer < static_cast<long>(kReportCap)) {
          figures.lost_reports.insert(tick.n);
        }
        if (last_run < tick.n) figures.lost_last_runs.insert(tick.n);
      }
      const JsonArray& markers = doc.doc["pageChanges"].array_items();
      for (const PageSave& save : page_saves) {
        if (save.end < doc.start &&
            std::find(markers.begin(), markers.end(), Json(save.marker)) == markers.end()) {
          figures.lost_changes.insert(save.marker);
        }
      }
    }
    std::printf(
        "%s saves: %d page rounds (%d saved, %d saves refused and made again on the newer "
        "document, at most %d attempts, %d given up), %zu ticks; lost: %zu reports, %zu lastRun "
        "values, %zu page changes\n",
        saves == PageSaves::kChecked ? "checked" : "whole-document", figures.rounds, figures.saved,
        figures.applied_again, figures.most_attempts, figures.gave_up, figures.ticks,
        figures.lost_reports.size(), figures.lost_last_runs.size(), figures.lost_changes.size());
    return figures;
  }
};

TEST_F(PagePatternTest, ChangesCheckedAgainstTheVersionLoadedLoseNothing) {
  Figures figures = run_pages(PageSaves::kChecked);
  EXPECT_GE(figures.rounds, 500);
  EXPECT_EQ(figures.gave_up, 0);
  EXPECT_GT(figures.applied_again, 0) << "the pages never met a tick";
  EXPECT_GT(figures.ticks, 50u);
  EXPECT_EQ(figures.lost_reports, std::set<long>{});
  EXPECT_EQ(figures.lost_last_runs, std::set<long>{});
  EXPECT_EQ(figures.lost_changes, std::set<std::string>{});
}

// How the page saved before: the whole document it loaded, whatever was
// saved since. It loses what the ticks and the other pages saved meanwhile;
// run it with --gtest_also_run_disabled_tests to see the loss counted. Left
// out of the test run: whether these rounds meet a tick is up to timing.
TEST_F(PagePatternTest, DISABLED_WholeDocumentSavesLoseUpdates) {
  Figures figures = run_pages(PageSaves::kWhole);
  EXPECT_GE(figures.rounds, 500);
  EXPECT_FALSE(figures.lost_reports.empty() && figures.lost_last_runs.empty() &&
               figures.lost_changes.empty())
      << "no update was lost in these rounds";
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
