// A session bus of a test's own: dbus-daemon started with a configuration
// that listens in a temporary folder and starts no services, and, on
// request, a notification service on it (tests/notify/notification_server.py)
// that records each call. Both are ended by their process ids when the
// object goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/testing/test_util.h"

namespace quillmere::test {

class SessionBus {
 public:
  // Starts the bus; address() is "" when it could not start (the test fails).
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  const std::string& address() const { return address_; }

  // Starts the notification service in `mode` ("answer", "review" or
  // "hang", see the script) and waits until it owns its name. False when it
  // did not come up.
  bool serve_notifications(const std::string& mode);

  // The Notify calls the service received, oldest first: {"app", "summary",
  // "body", "actions", "hints" (their names)}.
  std::vector<core::Json> calls() const;

 private:
  TempTree tree_;
  std::string address_;
  std::vector<pid_t> pids_;
};

}  // namespace quillmere::test
