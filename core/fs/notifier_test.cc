// The notifier on a session bus of the test's own: with a notification
// service that answers, hangs or offers "Review", with none on the bus, and
// with no bus at all.
#include "core/fs/notifier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/testing/session_bus.h"
#include "core/testing/test_util.h"

namespace quillmere::core {
namespace {

const Notice kNotice{"3 entries in Downloads wait for you \xC2\xB7 1.2 GB", "more",
                     "/home/mara/Downloads"};

TEST(NotifierTest, ShowsANotificationWithReviewOnTheSessionBus) {
  test::SessionBus bus;
  ASSERT_NE(bus.address(), "");
  ASSERT_TRUE(bus.serve_notifications("answer"));
  std::unique_ptr<Notifier> notifier = desktop_notifier(nullptr, bus.address());
  std::string error;
  EXPECT_EQ(notifier->show(kNotice, &error), NoticeResult::kShown) << error;
  std::vector<Json> calls = bus.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["app"], Json("Quillmere"));
  EXPECT_EQ(calls[0]["summary"], Json(kNotice.summary));
  EXPECT_EQ(calls[0]["body"], Json("more"));
  EXPECT_EQ(calls[0]["actions"], test::parse_json(R"(["default", "Review", "review", "Review"])"));
  // Without a folder to review there is nothing to offer.
  EXPECT_EQ(notifier->show({"Deleted 1 entry in A", "", ""}, &error), NoticeResult::kShown);
  calls = bus.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1]["actions"], test::parse_json("[]"));
}

// The user's "Review" reaches the handler while the notifier waits between
// passes, with the folder of the notification it belongs to.
TEST(NotifierTest, ReviewReachesTheHandlerWhileItWaits) {
  test::SessionBus bus;
  ASSERT_TRUE(bus.serve_notifications("review"));
  std::vector<std::string> reviewed;
  std::unique_ptr<Notifier> notifier = desktop_notifier(
      [&reviewed](const std::string& folder) { reviewed.push_back(folder); }, bus.address());
  std::string error;
  ASSERT_EQ(notifier->show(kNotice, &error), NoticeResult::kShown) << error;
  for (int i = 0; i < 60 && reviewed.empty(); ++i) notifier->wait(std::chrono::seconds(1));
  EXPECT_EQ(reviewed, std::vector<std::string>{kNotice.review});
}

TEST(NotifierTest, SaysWhyWhenNothingIsShown) {
  struct Case {
    const char* name;
    bool bus;
    const char* service;  // its mode, or nullptr for none
    NoticeResult result;
    const char* error;
  };
  const Case kCases[] = {
      {"no service on the bus", true, nullptr, NoticeResult::kNoService,
       "no notification service on the session bus"},
      {"a service that never answers", true, "hang", NoticeResult::kFailed,
       "the notification service did not answer within 1 s"},
      {"no session bus", false, nullptr, NoticeResult::kNoService, "no session bus"},
  };
  for (const Case& c : kCases) {
    std::optional<test::SessionBus> bus;
    if (c.bus) bus.emplace();
    if (c.service != nullptr) {
      ASSERT_TRUE(bus->serve_notifications(c.service)) << c.name;
    }
    // No bus: no address given, and none in the environment.
    test::ScopedEnv no_address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    test::ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
    std::unique_ptr<Notifier> notifier = desktop_notifier(nullptr, c.bus ? bus->address() : "");
    std::string error;
    EXPECT_EQ(notifier->show(kNotice, &error), c.result) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    // Waiting afterwards works the same.
    notifier->wait(std::chrono::seconds(0));
  }
}

}  // namespace
}  // namespace quillmere::core
