// One running copy of the program per user session, the GTK application's way: the
// application id is claimed on the session bus, and a later start under the same id
// asks the holder to come forward instead of opening a second set of windows.
//
//   switch (webview::claim_instance(id, [host] { host->present("main"); }, &why)) {
//     case webview::Instance::elsewhere: exit(0);   // the running copy was asked
//     case webview::Instance::unanswered: exit(1);  // it is there but does not answer
//     case webview::Instance::own: break;           // this one runs
//   }
//
// Without a session bus every start holds the id alone and runs.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace brenvik::webview {

enum class Instance {
  own,         // this process holds the id (or there is no session bus to share it on)
  elsewhere,   // another process holds it and has come forward
  unanswered,  // another process holds it and did not answer within INSTANCE_ANSWER_TIME
};

// How long a start waits for the running copy to answer; the bus's own default is 25 s.
inline constexpr auto INSTANCE_ANSWER_TIME = std::chrono::seconds(5);

// Claims `id` (a D-Bus name such as "com.qartex.brenviktranslator"). While this process
// holds it, every later start runs `on_activate` here, on the main thread. A holder that
// goes away while it is being asked (a copy that is quitting) leaves the id to this
// start. A claim the bus refuses for another reason leaves this process running alone,
// with the reason in `why`. Main thread, once, after `init_gtk`.
Instance claim_instance(std::string_view id, std::function<void()> on_activate, std::string *why);

// Gives the claimed id back on the bus, so that a new start runs as a first copy while
// this process is still ending. Needs no main loop; waits for the bus a moment at most,
// and does nothing without a claim or a bus. Main thread.
void release_instance();

}  // namespace brenvik::webview
