// Desktop notifications, as each desktop shows them: on Linux the
// freedesktop.org notification service on the user's session bus (through
// GIO, in platform_linux_notify.cc), on macOS the system's user
// notifications (platform_darwin_notify.mm).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace quillmere::core {

// One notification: a line that says what and where, and the folder that
// its "Review" action opens the window on.
struct Notice {
  std::string summary;  // one line
  std::string body;     // more lines, or ""
  std::string review;   // a watched folder's path, or "" for none
};

enum class NoticeResult {
  kShown,
  kNoService,  // no session bus, or nobody serves notifications on it
  kFailed,     // the service refused, or did not answer within kNoticeWait
};

// How long show() waits for the notification service at most.
inline constexpr std::chrono::milliseconds kNoticeWait{1000};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows `notice`, waiting kNoticeWait at most. Anything but kShown comes
  // with *error saying why in a few words.
  virtual NoticeResult show(const Notice& notice, std::string* error) = 0;
  // Waits `duration`, meanwhile answering what the user does with the
  // notifications shown: "Review" (or a click on the notification) calls
  // the review handler with its folder. Before anything was shown, a plain
  // sleep (sleep_seconds).
  virtual void wait(std::chrono::seconds duration) = 0;
};

// Called with the folder of a notification whose "Review" the user chose.
using ReviewHandler = std::function<void(const std::string& folder)>;

// The desktop's notifier. On Linux it speaks to the notification service on
// the bus at `bus_address` ("": the user's session bus, from
// DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus when that is a socket;
// never a bus started for the purpose), connecting when it first shows
// something and again after the bus went away.
std::unique_ptr<Notifier> desktop_notifier(ReviewHandler on_review,
                                           const std::string& bus_address = "");

}  // namespace quillmere::core
