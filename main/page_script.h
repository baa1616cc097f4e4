// Scripts run in the page by the web view's own call, below the toolkit:
// wxWebView::RunScriptAsync wraps every script in eval() and converts it
// through wide strings more than once, which costs seconds for a script of
// a few megabytes. Implemented per web view (page_script_gtk.cc for
// WebKitGTK, page_script_darwin.mm for WKWebView).
#pragma once

#include <string>

namespace quillmere {

// Starts `script` (UTF-8 JavaScript) in the page of `native_web_view`, what
// wxWebView::GetNativeBackend() answers, and returns without waiting for it.
// Scripts run in the order they were started. False when the web view's
// call is missing.
bool run_page_script(void* native_web_view, const std::string& script);

}  // namespace quillmere
