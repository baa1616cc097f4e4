// Desktop notifications on macOS: the system's user notifications
// (UserNotifications). Delivering them needs a bundle that the user allowed
// to notify; until that is in place, the notifier says that no service
// answers, and the agent goes on as it does on Linux without a notification
// service.
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include "core/base/clock.h"
#include "core/fs/notifier.h"

namespace quillmere::core {
namespace {

class DarwinNotifier final : public Notifier {
 public:
  explicit DarwinNotifier(ReviewHandler on_review) : on_review_(std::move(on_review)) {}

  NoticeResult show(const Notice&, std::string* error) override {
    *error = "the system's notifications are not available to the background agent";
    return NoticeResult::kNoService;
  }

  void wait(std::chrono::seconds duration) override {
    sleep_seconds(static_cast<int>(duration.count()));
  }

 private:
  ReviewHandler on_review_;
};

}  // namespace

std::unique_ptr<Notifier> desktop_notifier(ReviewHandler on_review, const std::string&) {
  return std::make_unique<DarwinNotifier>(std::move(on_review));
}

}  // namespace quillmere::core
