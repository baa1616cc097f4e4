// One window per user: the first start takes the window's place, a later
// one hands its request over and the first gets it; a socket left behind
// is replaced, anything else at its place is left alone.
#include "main/single_window.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/fs/paths.h"
#include "core/testing/test_util.h"

namespace quillmere {
namespace {

// Has to give the same path as the one claim_window() builds for itself, since the tests inspect
// and occupy that place from outside.
std::string socket_file() {
  return core::join_path(core::user_paths().support_dir, "window.socket");
}

// The requests a door received, waited for.
class Received {
 public:
  // Called on the door's thread, while wait_for() runs on the test's; mutex_ guards folders_
  // between them.
  void add(const WindowRequest& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    folders_.push_back(request.review);
    changed_.notify_all();
  }
  // The count is checked before any waiting, so requests that came earlier are not missed. After
  // 60 seconds it returns what has arrived, and the caller's comparison fails instead of hanging.
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return folders_.size() >= count; });
    return folders_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> folders_;
};

// One process can play both starts because flock() ties a lock to the open file: each claim opens
// window.lock anew, so the second is refused while the first door lives.
TEST(SingleWindowTest, ALaterStartHandsItsRequestToTheFirst) {
  test::ScopedHome home;
  std::unique_ptr<WindowDoor> door;
  std::string error;
  ASSERT_EQ(claim_window({""}, &door, &error), WindowClaim::kFirst) << error;
  ASSERT_TRUE(door);
  struct stat status;
  ASSERT_EQ(::lstat(socket_file().c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  EXPECT_EQ(status.st_mode & 077, 0u) << "the socket is the user's alone";
  Received received;
  // Needed before the loop, as a later claim waits for the "ok" that only this thread sends. The
  // callback refers to `received`, and door.reset() below joins the thread before that object goes
  // away.
  door->serve([&received](const WindowRequest& request) { received.add(request); });

  // The last path holds a byte that is not valid UTF-8, to show that such names survive the JSON
  // line.
  for (const char* folder : {"", "/home/mara/Downloads", "/a/\xff name"}) {
    std::unique_ptr<WindowDoor> second;
    EXPECT_EQ(claim_window({folder}, &second, &error), WindowClaim::kHandedOver) << error;
    EXPECT_FALSE(second);
  }
  // The door answers "ok" before it calls the callback, so the last request may still be on its
  // way here when its claim has returned.
  EXPECT_EQ(received.wait_for(3),
            (std::vector<std::string>{"", "/home/mara/Downloads", "/a/\xff name"}));

  // Once the first window has gone, the next start takes its place.
  door.reset();
  // The door's destructor removes the socket file, then its members close the lock.
  EXPECT_NE(::lstat(socket_file().c_str(), &status), 0);
  EXPECT_EQ(claim_window({""}, &door, &error), WindowClaim::kFirst) << error;
}

TEST(SingleWindowTest, WhatAnEndedWindowLeftBehind) {
  struct Case {
    const char* name;
    bool socket;  // a socket at the place, else a regular file
    WindowClaim claim;
  };
  const Case kCases[] = {
      {"a socket nobody listens on is replaced", true, WindowClaim::kFirst},
      {"a file is left alone", false, WindowClaim::kAlone},
  };
  for (const Case& c : kCases) {
    test::ScopedHome home;
    const std::string path = socket_file();
    // bind() needs the folder to exist, and claim_window(), which would make it, has not run yet.
    test::write_file(core::join_path(core::user_paths().support_dir, "placeholder"), "");
    if (c.socket) {
      // Closing a bound Unix socket leaves its file in place, just as a window that ended without
      // cleaning up would.
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << c.name;
      ::close(fd);
    } else {
      test::write_file(path, "mine");
    }
    std::unique_ptr<WindowDoor> door;
    std::string error;
    EXPECT_EQ(claim_window({""}, &door, &error), c.claim) << c.name << ": " << error;
    if (!c.socket) {
      EXPECT_EQ(test::read_file(path), "mine") << c.name;
    }
  }
}

// The line feed ends a request on the wire, so one inside a path must be escaped: the third path
// has one.
TEST(SingleWindowTest, RequestLinesComeBackAsTheyWent) {
  for (const char* folder : {"", "/a b/c", "/a/\"quoted\"\n", "/\xc3\xa9t\xc3\xa9", "/a/\xff"}) {
    std::string line = request_line({folder});
    ASSERT_TRUE(line.ends_with("\n")) << folder;
    // parse_request_line() takes the line without its line feed, as the window's reader delivers
    // it.
    line.pop_back();
    EXPECT_EQ(line.find('\n'), std::string::npos) << folder;
    WindowRequest request;
    ASSERT_TRUE(parse_request_line(line, &request)) << folder;
    EXPECT_EQ(request.review, folder);
  }
  WindowRequest request;
  // These cover text that does not parse, a value that is not an object, a missing "review" and
  // one that is not a string.
  for (const char* bad : {"", "[]", "{\"review\": 3}", "{}", "not json"}) {
    EXPECT_FALSE(parse_request_line(bad, &request)) << bad;
  }
}

}  // namespace
}  // namespace quillmere
