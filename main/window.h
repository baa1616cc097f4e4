// The main window as the rest of the program sees it. The toolkit's
// implementation lives in window.cc, the only file that includes it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quillmere {

class Api;
struct WindowStart;

class Window {
 public:
  virtual ~Window() = default;
  // Opens the native dialog for choosing one folder, attached to the window,
  // and waits for it. The chosen paths (empty when cancelled), or nullopt
  // with *error when the dialog failed.
  virtual std::optional<std::vector<std::string>> choose_folder(std::string* error) = 0;
};

// Opens the main window showing `page_file`, lends it `api` through the page
// bridge, calls api.set_window, and runs the event loop until the window
// closes. The window comes forward for each request on `start.door`, and
// shows the waiting list of `start.review` (or of a request's folder) once
// the page has loaded. Returns the process's exit status.
int run_main_window(Api& api, const std::string& page_file, WindowStart& start);

}  // namespace quillmere
