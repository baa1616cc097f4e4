// The main window: a frame whose web view shows the page and carries the page
// bridge. The only file that includes the GUI toolkit.
//
// Bridge calls arrive as script messages on the UI thread and run on one
// worker thread, in the order the page made them, so the window stays
// responsive during a long scan; each answer goes back to the UI thread and
// into the page as scripts run by the web view's own call (page_script.h),
// in order (AnswerQueue).
// A development build started with QUILLMERE_TEST_DRIVER set is driven by a
// test (test_driver.h).
#include "main/window.h"

#include <sys/stat.h>
#include <wx/app.h>
#include <wx/bmpbndl.h>
#include <wx/dirdlg.h>
#include <wx/frame.h>
#include <wx/iconbndl.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/sizer.h>
#include <wx/thread.h>
#include <wx/utils.h>
#include <wx/webview.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/base/output.h"
#include "core/fs/paths.h"
#include "core/fs/platform.h"
#include "main/api.h"
#include "main/bridge_transport.h"
#include "main/operations.h"
#include "main/page_script.h"
#include "main/program.h"
#include "main/single_window.h"
#include "main/test_driver.h"

namespace quillmere {
namespace {

wxString to_wx(std::string_view utf8) { return wxString::FromUTF8(utf8.data(), utf8.size()); }

std::string from_wx(const wxString& text) {
  wxScopedCharBuffer utf8 = text.utf8_str();
  return std::string(utf8.data(), utf8.length());
}

// The bridge's worker. Its stack is set large on purpose: the scan and the
// JSON reader keep their own stacks, but writing a JSON value recurses once
// per level of nesting (up to Json::kMaxDepth) and a folder's size before its
// move to the Trash once per folder level (up to 512), and secondary threads
// get only 512 KB on macOS.
class WorkerThread final : public wxThread {
 public:
  template <class Body>
  explicit WorkerThread(Body body) : wxThread(wxTHREAD_JOINABLE), body_(std::move(body)) {}
  static constexpr unsigned kStackBytes = 64u << 20;

 private:
  ExitCode Entry() override {
    body_();
    return nullptr;
  }
  std::function<void()> body_;
};

class MainFrame final : public wxFrame, public Window {
 public:
  // With `driver`, the page loads when the test says so.
  MainFrame(Api& api, const std::string& page_file, std::unique_ptr<DriverConnection> driver);
  ~MainFrame() override;

  // Called by the bridge's worker thread: the dialog itself runs on the UI
  // thread while the worker waits for its answer.
  std::optional<std::vector<std::string>> choose_folder(std::string* error) override;

  // Answers later starts of the program on `door` from now on, and shows
  // the waiting list of `review` ("" for none) once the page has loaded.
  void open_door(std::unique_ptr<WindowDoor> door, const std::string& review);

 private:
  struct Job {
    BridgeRequest request;
    unsigned page_load;  // the page load that made the call
  };

  bool showing_page() const;
  void set_icons(const std::string& page_file);
  void on_navigating(wxWebViewEvent& event);
  void on_navigated(wxWebViewEvent& event);
  void on_loaded(wxWebViewEvent& event);
  void come_forward(const WindowRequest& request);
  void show_review();
  void on_new_window(wxWebViewEvent& event);
  void open_in_browser(const wxWebViewEvent& event);
  void on_script_message(wxWebViewEvent& event);
  void on_close(wxCloseEvent& event);
  std::vector<std::string> show_folder_dialog();
  void run_scripts(const std::vector<std::string>& scripts);
  void page_gone();
  void work();
  void stop_worker();
  void listen_to_driver();
  void obey(const std::string& line);
  void stop_driver();

  Api& api_;
  const std::string page_url_;
  wxWebView* web_view_ = nullptr;
  // UI thread only.
  unsigned page_load_ = 0;
  AnswerQueue answers_;
  bool dialog_open_ = false;
  bool closing_ = false;
  bool page_loaded_ = false;
  std::string review_;  // the folder whose waiting list the page shows next
  std::unique_ptr<WindowDoor> door_;

  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::optional<std::vector<std::string>> dialog_answer_;

  std::unique_ptr<WorkerThread> worker_;

  std::unique_ptr<DriverConnection> driver_;
  std::thread driver_reader_;
};

// The window's icon is the page's logo, the artwork the menu's icons are made from.
void MainFrame::set_icons(const std::string& page_file) {
  const std::string logo = core::join_path(core::dir_name(page_file), "quillmere.svg");
  // A page without the logo beside it keeps the toolkit's icon; the
  // toolkit's own complaint would be a dialog over the window.
  struct stat status;
  if (::stat(logo.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return;
  wxLogNull quiet;
  wxBitmapBundle art = wxBitmapBundle::FromSVGFile(to_wx(logo), wxSize(128, 128));
  if (!art.IsOk()) return;
  wxIconBundle icons;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) icons.AddIcon(art.GetIcon(wxSize(size, size)));
  SetIcons(icons);
}

MainFrame::MainFrame(Api& api, const std::string& page_file,
                     std::unique_ptr<DriverConnection> driver)
    : wxFrame(nullptr, wxID_ANY, "Quillmere"),
      api_(api),
      page_url_(file_url(page_file)),
      driver_(std::move(driver)) {
  SetClientSize(wxSize(1100, 720));
  SetMinClientSize(wxSize(900, 600));
  set_icons(page_file);

  web_view_ = wxWebView::New(wxASCII_STR(wxWebViewBackendDefault));
  web_view_->Bind(wxEVT_WEBVIEW_NAVIGATING, &MainFrame::on_navigating, this);
  web_view_->Bind(wxEVT_WEBVIEW_NAVIGATED, &MainFrame::on_navigated, this);
  web_view_->Bind(wxEVT_WEBVIEW_LOADED, &MainFrame::on_loaded, this);
  web_view_->Bind(wxEVT_WEBVIEW_NEWWINDOW, &MainFrame::on_new_window, this);
  web_view_->Bind(wxEVT_WEBVIEW_SCRIPT_MESSAGE_RECEIVED, &MainFrame::on_script_message, this);
  // Created empty, so the message handler is in place before the page loads.
  web_view_->Create(this, wxID_ANY);
#ifdef NDEBUG
  web_view_->EnableContextMenu(false);
  web_view_->EnableAccessToDevTools(false);
#else
  web_view_->EnableAccessToDevTools(true);
#endif
  if (!web_view_->AddScriptMessageHandler(kHostHandlerName)) {
    core::print_line(
        "Failed to connect the page to the program: the web view has no script messages");
  }

  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(web_view_, 1, wxEXPAND);
  SetSizer(sizer);
  Bind(wxEVT_CLOSE_WINDOW, &MainFrame::on_close, this);

  worker_ = std::make_unique<WorkerThread>([this] { work(); });
  if (worker_->Create(WorkerThread::kStackBytes) != wxTHREAD_NO_ERROR ||
      worker_->Run() != wxTHREAD_NO_ERROR) {
    worker_.reset();
    core::print_line("Failed to start the page bridge's worker thread");
  }
  if (driver_) {
    driver_reader_ = std::thread([this] { listen_to_driver(); });
  } else {
    web_view_->LoadURL(to_wx(page_url_));
  }
}

MainFrame::~MainFrame() {
  stop_driver();
  stop_worker();
}

bool MainFrame::showing_page() const {
  return is_allowed_navigation(from_wx(web_view_->GetCurrentURL()), page_url_);
}

void MainFrame::on_navigating(wxWebViewEvent& event) {
  std::string url = from_wx(event.GetURL());
  if (is_allowed_navigation(url, page_url_)) {
    // The page is loaded anew: an answer to a call of the page that goes
    // would reach the next one, before its bridge is there or under an id
    // that it uses for a call of its own.
    page_gone();
    return;
  }
  // The bridge belongs to the page alone: nothing else is shown here. A web
  // link opens in the system browser instead.
  event.Veto();
  open_in_browser(event);
}

void MainFrame::on_navigated(wxWebViewEvent&) { page_gone(); }

void MainFrame::page_gone() {
  ++page_load_;
  page_loaded_ = false;
  answers_.clear();
}

void MainFrame::on_loaded(wxWebViewEvent&) {
  if (!showing_page()) return;
  page_loaded_ = true;
  show_review();
}

void MainFrame::open_door(std::unique_ptr<WindowDoor> door, const std::string& review) {
  review_ = review;
  door_ = std::move(door);
  if (door_) {
    door_->serve([this](const WindowRequest& request) {
      CallAfter([this, request] { come_forward(request); });
    });
  }
}

void MainFrame::come_forward(const WindowRequest& request) {
  if (closing_) return;
  core::print_line(request.review.empty()
                       ? "Another start of Quillmere: the window comes forward."
                       : "Review of " + request.review + ": the window comes forward.");
  Show(true);
  if (IsIconized()) Iconize(false);
  Raise();
  if (!request.review.empty()) {
    review_ = request.review;
    show_review();
  }
}

// The page shows the waiting list of review_ once it has loaded.
void MainFrame::show_review() {
  if (review_.empty() || !page_loaded_) return;
  run_scripts({"window.quillmereReview && window.quillmereReview(" +
               core::Json(review_).dump_escaping_bytes() + ");"});
  review_.clear();
}

void MainFrame::on_new_window(wxWebViewEvent& event) {
  event.Veto();
  open_in_browser(event);
}

void MainFrame::open_in_browser(const wxWebViewEvent& event) {
  // Where the toolkit tells, a navigation that the page's script started
  // itself is not taken to the browser; WebKitGTK does not tell.
  if (is_web_link(from_wx(event.GetURL())) &&
      event.GetNavigationAction() != wxWEBVIEW_NAV_ACTION_OTHER) {
    wxLaunchDefaultBrowser(event.GetURL());
  }
}

void MainFrame::on_script_message(wxWebViewEvent& event) {
  if (!showing_page()) return;
  std::string message = from_wx(event.GetString());
  if (driver_) {
    if (std::optional<std::string> line = driver_line(message)) {
      driver_->write_line(*line);
      return;
    }
  }
  if (std::optional<core::Json> id = parse_rest_request(message)) {
    run_scripts(answers_.rest(*id, page_load_));
    return;
  }
  std::string error;
  std::optional<BridgeRequest> request = parse_bridge_request(message, &error);
  if (!request) {
    core::print_line("Ignoring a malformed message from the page: " + error);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(Job{std::move(*request), page_load_});
  }
  changed_.notify_all();
}

void MainFrame::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // call_operation turns every failure into a failed call, so nothing
    // ends the worker and leaves the page waiting.
    auto started = std::chrono::steady_clock::now();
    CallResult result = call_operation(api_, job.request.method, job.request.params);
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
    bool ok = result.kind == CallResult::Kind::kAnswered;
    ReplyScripts reply(job.request.id, ok, ok ? std::move(result.value) : core::Json(result.error),
                       took.count());
    AnswerQueue::Answer answer{.page_load = job.page_load,
                               .id = job.request.id,
                               .scripts = {},
                               .hold_rest = job.request.hold_rest,
                               .complete = false};
    // A held answer's first part goes before the rest is made.
    do {
      answer.scripts.push_back(reply.next());
    } while (!reply.done() && !answer.hold_rest);
    answer.complete = reply.done();
    CallAfter([this, answer = std::move(answer)]() mutable {
      if (showing_page()) run_scripts(answers_.add(std::move(answer), page_load_));
    });
    if (reply.done()) continue;
    std::vector<std::string> rest;
    while (!reply.done()) rest.push_back(reply.next());
    CallAfter([this, id = job.request.id, rest = std::move(rest)]() mutable {
      if (showing_page()) run_scripts(answers_.finish(id, std::move(rest), page_load_));
    });
  }
}

void MainFrame::run_scripts(const std::vector<std::string>& scripts) {
  for (const std::string& script : scripts) {
    if (!run_page_script(web_view_->GetNativeBackend(), script)) {
      core::print_line("Failed to answer the page: the web view cannot run scripts");
      return;
    }
  }
}

std::optional<std::vector<std::string>> MainFrame::choose_folder(std::string* error) {
  if (wxIsMainThread()) return show_folder_dialog();
  std::unique_lock<std::mutex> lock(mutex_);
  dialog_answer_.reset();
  CallAfter([this] {
    std::vector<std::string> chosen;
    bool closing;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      closing = stopping_;
    }
    if (!closing) chosen = show_folder_dialog();
    {
      std::lock_guard<std::mutex> guard(mutex_);
      dialog_answer_ = std::move(chosen);
    }
    changed_.notify_all();
  });
  changed_.wait(lock, [this] { return dialog_answer_.has_value() || stopping_; });
  if (!dialog_answer_) {
    *error = "the window closed before a folder was chosen";
    return std::nullopt;
  }
  std::optional<std::vector<std::string>> answer = std::move(dialog_answer_);
  dialog_answer_.reset();
  return answer;
}

std::vector<std::string> MainFrame::show_folder_dialog() {
  dialog_open_ = true;
  // Starting at home rather than at GTK's list of recent files, which holds
  // no folders.
  wxDirDialog dialog(this, "Choose a folder to clean", to_wx(core::home_dir()),
                     wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
  int answer = dialog.ShowModal();
  dialog_open_ = false;
  if (answer != wxID_OK) return {};
  return {from_wx(dialog.GetPath())};
}

void MainFrame::on_close(wxCloseEvent& event) {
  if (dialog_open_ && event.CanVeto()) {
    event.Veto();
    return;
  }
  // A call under way (a deletion, say) runs to its end before the process goes.
  closing_ = true;
  Hide();
  door_.reset();
  stop_driver();
  stop_worker();
  api_.set_window(nullptr);
  Destroy();
}

void MainFrame::stop_worker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (worker_) {
    worker_->Wait();
    worker_.reset();
  }
}

void MainFrame::listen_to_driver() {
  while (std::optional<std::string> line = driver_->read_line()) {
    CallAfter([this, line = std::move(*line)] { obey(line); });
  }
  // The test has gone (or the window is closing): nothing is left to drive it.
  CallAfter([this] {
    if (!closing_) Close();
  });
}

void MainFrame::obey(const std::string& line) {
  std::string error;
  std::optional<DriverCommand> command = parse_driver_command(line, &error);
  if (!command) {
    core::print_line("Ignoring a malformed command from the test driver: " + error);
    return;
  }
  switch (command->kind) {
    case DriverCommand::Kind::kUserScript:
      web_view_->AddUserScript(to_wx(command->script));
      break;
    case DriverCommand::Kind::kScript:
      run_scripts({command->script});
      break;
    case DriverCommand::Kind::kLoad:
      web_view_->LoadURL(to_wx(page_url_));
      break;
    case DriverCommand::Kind::kSize:
      SetClientSize(wxSize(command->width, command->height));
      break;
    case DriverCommand::Kind::kClose:
      Close();
      break;
  }
}

void MainFrame::stop_driver() {
  if (!driver_) return;
  driver_->stop();
  if (driver_reader_.joinable()) driver_reader_.join();
}

class QuillmereApp final : public wxApp {
 public:
  QuillmereApp(Api& api, std::string page_file, WindowStart& start)
      : api_(api), page_file_(std::move(page_file)), start_(start) {}

  // wxApp::OnInit would read the command line; the entry has done that.
  bool OnInit() override {
    SetAppName("Quillmere");
    auto* frame = new MainFrame(api_, page_file_, connect_driver());
    api_.set_window(frame);
    frame->open_door(std::move(start_.door), start_.review);
    frame->Show();
    return true;
  }

 private:
  // The test driver that QUILLMERE_TEST_DRIVER names, for a development build.
  static std::unique_ptr<DriverConnection> connect_driver() {
    const char* socket = std::getenv(kTestDriverVariable);
    if (socket == nullptr || *socket == '\0' || core::is_packaged_build(core::executable_path())) {
      return nullptr;
    }
    std::string error;
    std::unique_ptr<DriverConnection> driver = DriverConnection::connect(socket, &error);
    if (!driver) core::print_line("Failed to reach the test driver: " + error);
    return driver;
  }

  Api& api_;
  std::string page_file_;
  WindowStart& start_;
};

}  // namespace

int run_main_window(Api& api, const std::string& page_file, WindowStart& start) {
  wxApp::SetInstance(new QuillmereApp(api, page_file, start));
  std::string program = core::executable_path();
  char* argv[] = {program.data(), nullptr};
  int argc = 1;
  if (!wxEntryStart(argc, argv)) {
    core::print_line("Failed to open the window: the display cannot be used");
    return 1;
  }
  int status = 0;
  if (wxTheApp->CallOnInit()) {
    wxTheApp->OnRun();
  } else {
    status = 1;
  }
  wxTheApp->OnExit();
  wxEntryCleanup();
  return status;
}

}  // namespace quillmere
