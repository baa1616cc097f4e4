// run_page_script for WKWebView.
#import <WebKit/WebKit.h>

#include "main/page_script.h"

namespace quillmere {

bool run_page_script(void* native_web_view, const std::string& script) {
  if (native_web_view == nullptr) return false;
  @autoreleasepool {
    NSString* text = [[[NSString alloc] initWithBytes:script.data()
                                               length:script.size()
                                             encoding:NSUTF8StringEncoding] autorelease];
    if (text == nil) return false;
    [static_cast<WKWebView*>(native_web_view) evaluateJavaScript:text completionHandler:nil];
  }
  return true;
}

}  // namespace quillmere
