// Desktop notifications on Linux: the freedesktop.org notification service
// (org.freedesktop.Notifications) on the user's session bus, spoken to
// through GIO's D-Bus connection. The notifier has a main context of its
// own, so that nothing else of GLib in the process runs its callbacks; the
// context runs only while show() waits for an answer and while wait() waits
// between passes, which is when the "Review" action of a notification shown
// earlier reaches the handler.
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/fs/notifier.h"

namespace quillmere::core {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// The notifications whose "Review" is still answered: the newest so many.
constexpr std::size_t kRemembered = 32;

// The user's session bus: DBUS_SESSION_BUS_ADDRESS, else the socket
// $XDG_RUNTIME_DIR/bus of a user's bus started with the session. Never
// "autolaunch:", which would start a bus of its own.
std::string session_bus_address() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return address;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime != '/') return "";
  std::string socket = std::string(runtime) + "/bus";
  struct stat status;
  if (::lstat(socket.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode) ||
      status.st_uid != ::getuid()) {
    return "";
  }
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string text = std::string("unix:path=") + escaped;
  g_free(escaped);
  return text;
}

// Makes `context` the thread's default for the scope's life, so that the
// calls and signals started in it come back to it.
class ContextScope {
 public:
  explicit ContextScope(GMainContext* context) : context_(context) {
    g_main_context_push_thread_default(context_);
  }
  ~ContextScope() { g_main_context_pop_thread_default(context_); }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  GMainContext* context_;
};

// What an asynchronous call answered. Shared between the caller and the
// callback: a caller that stops waiting leaves it to the callback, which
// may come at any later turn of the context.
struct Answer {
  bool done = false;
  GObject* object = nullptr;  // a new connection
  GVariant* reply = nullptr;  // a method's reply
  GError* error = nullptr;
  ~Answer() {
    if (object != nullptr) g_object_unref(object);
    if (reply != nullptr) g_variant_unref(reply);
    if (error != nullptr) g_error_free(error);
  }
};
using SharedAnswer = std::shared_ptr<Answer>;

void on_connected(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SharedAnswer> answer(static_cast<SharedAnswer*>(data));
  GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &(*answer)->error);
  (*answer)->object = connection != nullptr ? G_OBJECT(connection) : nullptr;
  (*answer)->done = true;
}

void on_replied(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SharedAnswer> answer(static_cast<SharedAnswer*>(data));
  (*answer)->reply =
      g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &(*answer)->error);
  (*answer)->done = true;
}

gboolean stop_waiting(gpointer) { return G_SOURCE_REMOVE; }

class LinuxNotifier final : public Notifier {
 public:
  LinuxNotifier(ReviewHandler on_review, std::string bus_address)
      : on_review_(std::move(on_review)),
        bus_address_(std::move(bus_address)),
        context_(g_main_context_new()) {}

  ~LinuxNotifier() override {
    {
      ContextScope scope(context_);
      disconnect();
      // Answers still on their way let go of what they hold.
      while (g_main_context_iteration(context_, FALSE)) {
      }
    }
    g_main_context_unref(context_);
  }

  NoticeResult show(const Notice& notice, std::string* error) override {
    ContextScope scope(context_);
    const gint64 deadline = g_get_monotonic_time() + std::chrono::microseconds(kNoticeWait).count();
    if (connection_ != nullptr && g_dbus_connection_is_closed(connection_)) disconnect();
    if (connection_ == nullptr) {
      NoticeResult connected = connect(deadline, error);
      if (connected != NoticeResult::kShown) return connected;
    }

    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    if (!notice.review.empty()) {
      // "default" is a click on the notification itself.
      for (const char* text : {"default", "Review", "review", "Review"}) {
        g_variant_builder_add(&actions, "s", text);
      }
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("quillmere"));
    g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string("transfer.complete"));
    GVariant* parameters =
        g_variant_new("(susssasa{sv}i)", "Quillmere", 0u, "", notice.summary.c_str(),
                      notice.body.c_str(), &actions, &hints, -1);

    auto answer = std::make_shared<Answer>();
    GCancellable* cancellable = g_cancellable_new();
    const gint64 left_ms = std::max<gint64>(1, (deadline - g_get_monotonic_time()) / 1000);
    g_dbus_connection_call(connection_, kService, kObjectPath, kInterface, "Notify", parameters,
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, static_cast<int>(left_ms),
                           cancellable, on_replied, new SharedAnswer(answer));
    bool answered = run_until(answer->done, deadline);
    if (!answered) g_cancellable_cancel(cancellable);
    g_object_unref(cancellable);
    if (!answered || (answer->error != nullptr &&
                      g_error_matches(answer->error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))) {
      *error = "the notification service did not answer within 1 s";
      return NoticeResult::kFailed;
    }
    if (answer->error != nullptr) {
      gchar* remote = g_dbus_error_get_remote_error(answer->error);
      std::string name = remote != nullptr ? remote : "";
      g_free(remote);
      if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
          name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
        *error = "no notification service on the session bus";
        return NoticeResult::kNoService;
      }
      g_dbus_error_strip_remote_error(answer->error);
      *error = std::string("the notification service refused: ") + answer->error->message;
      return NoticeResult::kFailed;
    }
    guint32 id = 0;
    g_variant_get(answer->reply, "(u)", &id);
    if (!notice.review.empty()) remember(id, notice.review);
    // What the user chose may have come with the answer.
    answer_choices();
    return NoticeResult::kShown;
  }

  void wait(std::chrono::seconds duration) override {
    // Until a notification was shown there is nothing to answer.
    if (connection_ == nullptr) {
      sleep_seconds(static_cast<int>(duration.count()));
      return;
    }
    ContextScope scope(context_);
    const gint64 deadline = g_get_monotonic_time() + std::chrono::microseconds(duration).count();
    while (g_get_monotonic_time() < deadline) {
      run_until(chosen_, deadline);
      answer_choices();
    }
  }

 private:
  // Runs the context until `done` or the deadline (monotonic microseconds);
  // whether `done`.
  bool run_until(const bool& done, gint64 deadline) {
    while (!done) {
      gint64 left = deadline - g_get_monotonic_time();
      if (left <= 0) return false;
      GSource* timer = g_timeout_source_new(static_cast<guint>((left + 999) / 1000));
      g_source_set_callback(timer, stop_waiting, nullptr, nullptr);
      g_source_attach(timer, context_);
      g_main_context_iteration(context_, TRUE);
      g_source_destroy(timer);
      g_source_unref(timer);
    }
    return true;
  }

  NoticeResult connect(gint64 deadline, std::string* error) {
    std::string address = bus_address_.empty() ? session_bus_address() : bus_address_;
    if (address.empty()) {
      *error = "no session bus";
      return NoticeResult::kNoService;
    }
    auto answer = std::make_shared<Answer>();
    GCancellable* cancellable = g_cancellable_new();
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable, on_connected, new SharedAnswer(answer));
    bool answered = run_until(answer->done, deadline);
    if (!answered) g_cancellable_cancel(cancellable);
    g_object_unref(cancellable);
    if (!answered) {
      *error = "the session bus did not answer within 1 s";
      return NoticeResult::kFailed;
    }
    if (answer->object == nullptr) {
      *error = std::string("no session bus (") +
               (answer->error != nullptr ? answer->error->message : "unknown") + ")";
      return NoticeResult::kNoService;
    }
    connection_ = G_DBUS_CONNECTION(answer->object);
    answer->object = nullptr;
    // The bus going away must not end the process.
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    for (const char* member : {"ActionInvoked", "NotificationClosed"}) {
      subscriptions_.push_back(g_dbus_connection_signal_subscribe(
          connection_, kService, kInterface, member, kObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          on_signal, this, nullptr));
    }
    return NoticeResult::kShown;
  }

  void disconnect() {
    if (connection_ == nullptr) return;
    for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(connection_, id);
    subscriptions_.clear();
    g_dbus_connection_close(connection_, nullptr, nullptr, nullptr);
    g_object_unref(connection_);
    connection_ = nullptr;
    reviews_.clear();
    order_.clear();
  }

  void remember(guint32 id, const std::string& folder) {
    reviews_[id] = folder;
    order_.push_back(id);
    while (order_.size() > kRemembered) {
      reviews_.erase(order_.front());
      order_.pop_front();
    }
  }

  // Calls the review handler for the actions chosen since the last call,
  // of the notifications this notifier showed.
  void answer_choices() {
    std::vector<std::pair<guint32, bool>> events = std::move(events_);
    events_.clear();
    chosen_ = false;
    for (const auto& [id, chosen] : events) {
      auto found = reviews_.find(id);
      if (found == reviews_.end()) continue;
      if (!chosen) {
        reviews_.erase(found);
      } else if (on_review_) {
        std::string folder = found->second;
        on_review_(folder);
      }
    }
  }

  // A signal comes while the context runs, which may be before show() has
  // learnt the id of its notification: a choice is noted here and answered
  // by answer_choices().
  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* member, GVariant* parameters, gpointer data) {
    auto* self = static_cast<LinuxNotifier*>(data);
    std::string name = member;
    if (name == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      guint32 id = 0;
      const gchar* key = nullptr;
      g_variant_get(parameters, "(u&s)", &id, &key);
      std::string action = key;
      if (action == "review" || action == "default") {
        self->events_.emplace_back(id, true);
        self->chosen_ = true;
      }
    } else if (name == "NotificationClosed" &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
      guint32 id = 0;
      guint32 reason = 0;
      g_variant_get(parameters, "(uu)", &id, &reason);
      self->events_.emplace_back(id, false);
    }
  }

  ReviewHandler on_review_;
  std::string bus_address_;
  GMainContext* context_;
  GDBusConnection* connection_ = nullptr;
  std::vector<guint> subscriptions_;
  std::map<guint32, std::string> reviews_;  // notification id -> the folder "Review" opens
  std::deque<guint32> order_;               // the ids of reviews_, oldest first
  // What the user did, in order: a notification's "Review" chosen (true)
  // or the notification closed (false).
  std::vector<std::pair<guint32, bool>> events_;
  bool chosen_ = false;  // whether a "Review" was chosen since answer_choices()
};

}  // namespace

std::unique_ptr<Notifier> desktop_notifier(ReviewHandler on_review,
                                           const std::string& bus_address) {
  return std::make_unique<LinuxNotifier>(std::move(on_review), bus_address);
}

}  // namespace quillmere::core
