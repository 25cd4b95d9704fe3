// One running copy of the program per user session, the GTK application's way: the
// application id is claimed on the session bus, and a later start under the same id
// asks the holder to come forward instead of opening a second set of windows.
//
//   switch (webview::claim_instance(id, [host] { host->present("main"); }, &why)) {
//     case webview::Instance::elsewhere: exit(0);  // the running copy was asked
//     case webview::Instance::own: break;          // this one runs
//   }
//
// Without a session bus every start holds the id alone and runs.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace brenvik::webview {

enum class Instance {
  own,        // this process holds the id (or there is no session bus to share it on)
  elsewhere,  // another process holds it and has been asked to activate
};

// Claims `id` (a D-Bus name such as "com.qartex.brenviktranslator"). While this process
// holds it, every later start runs `on_activate` here, on the main thread. A claim the bus
// refuses for another reason leaves this process running alone, with the reason in `why`.
// Main thread, once, after `init_gtk`.
Instance claim_instance(std::string_view id, std::function<void()> on_activate, std::string *why);

}  // namespace brenvik::webview
