// The page view's protections on WebKitGTK: the request filter's web-process extension and its
// refusal scheme, tracking prevention through the cookie policy, the page script slots, and the
// guard (permission requests, certificate errors and failed loads).
#pragma once

#include <filesystem>
#include <memory>

#include "engine/page_protections.hpp"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace orva::desktop {

/// The folder beside the program that holds the page view's web-process extension.
std::filesystem::path page_extension_folder();

/// Sets up the page view's context for the protections and connects their handlers to the view.
/// Call before the view's own handlers are connected and before it loads anything. The returned
/// object lives as long as the view; dropping it disconnects everything.
std::shared_ptr<void> attach_page_protections(WebKitWebContext* context, WebKitWebView* view,
                                              WebKitUserContentManager* content,
                                              std::shared_ptr<PageProtections> protections);

}  // namespace orva::desktop
