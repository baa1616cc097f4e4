// run_page_script for WebKitGTK. The call is looked up in the WebKitGTK
// library that wxWidgets' web view has loaded, so the build needs no
// WebKitGTK headers of its own.
#include <dlfcn.h>

#include "main/page_script.h"

namespace quillmere {
namespace {

// webkit_web_view_run_javascript(WebKitWebView*, const gchar* script,
// GCancellable*, GAsyncReadyCallback, gpointer), in every WebKitGTK of the
// 4.0 and 4.1 APIs that wxWidgets 3.2 builds on.
using RunJavascript = void (*)(void* web_view, const char* script, void* cancellable,
                               void* callback, void* user_data);

RunJavascript run_javascript() {
  static const RunJavascript call =
      reinterpret_cast<RunJavascript>(::dlsym(RTLD_DEFAULT, "webkit_web_view_run_javascript"));
  return call;
}

}  // namespace

bool run_page_script(void* native_web_view, const std::string& script) {
  RunJavascript call = run_javascript();
  if (call == nullptr || native_web_view == nullptr) return false;
  // No callback: the script's value is not wanted.
  call(native_web_view, script.c_str(), nullptr, nullptr, nullptr);
  return true;
}

}  // namespace quillmere
