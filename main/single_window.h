// One window per user: the first window process holds window.lock in the
// state folder for its life and listens on window.socket beside it (a Unix
// socket that only the user can reach). A later start of the program hands
// its request to that window, which comes forward, and ends; so does the
// "Review" of a background run's notification (quillmere --review FOLDER).
//
// The lock decides who is first, never the socket: a socket left behind by
// a window that ended without removing it is removed by the next window to
// take the lock, and nothing but a socket is ever removed there.
// Start -> window, one line of JSON: {"review": FOLDER or ""}; the window
// answers "ok" and a line feed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/base/unique_fd.h"

namespace quillmere {

// What a start asks of the window: to come forward, and with a folder, to
// show that folder's waiting list.
struct WindowRequest {
  std::string review;  // a watched folder's path, or ""
};

// The first window's end: it holds the lock and listens.
class WindowDoor {
 public:
  WindowDoor(core::UniqueFd lock, core::UniqueFd listener, std::string socket_path);
  // Stops answering and removes the socket.
  ~WindowDoor();
  WindowDoor(const WindowDoor&) = delete;
  WindowDoor& operator=(const WindowDoor&) = delete;

  // Answers requests on a thread of its own from now on, calling
  // `on_request` on that thread for each one from a process of the same
  // user; anything else is closed unanswered.
  void serve(std::function<void(const WindowRequest&)> on_request);

 private:
  void answer_requests();

  core::UniqueFd lock_;
  core::UniqueFd listener_;
  std::string socket_path_;
  core::UniqueFd stop_read_;
  core::UniqueFd stop_write_;
  std::function<void(const WindowRequest&)> on_request_;
  std::thread thread_;
};

enum class WindowClaim {
  kFirst,       // *door holds the lock and listens: open the window
  kHandedOver,  // a running window took the request: end
  kAlone,       // neither (*error says why): open a window all the same
};

// Takes the window's place, or hands `request` to the window that has it
// (waiting a few seconds for one that is still starting).
WindowClaim claim_window(const WindowRequest& request, std::unique_ptr<WindowDoor>* door,
                         std::string* error);

// The request's line and back (for tests of the wire form).
std::string request_line(const WindowRequest& request);
bool parse_request_line(const std::string& line, WindowRequest* request);

}  // namespace quillmere
