// The "dictation" event the widget lives on, the widget's look-up and placement, and
// the delayed hide that takes it off the screen unless a newer dictation owns it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/events.h"
#include "pipeline/dictation/desktop.h"
#include "pipeline/dictation/dictation_state.h"

namespace brenvik {

inline constexpr std::string_view WIDGET_LABEL = "widget";

enum class DictationPhase { listening, working, typed, copied, error };
std::string_view dictation_phase_name(DictationPhase phase);

// The widget's width and height, and the gap under it, in logical pixels.
inline constexpr double WIDGET_WIDTH = 440;
inline constexpr double WIDGET_HEIGHT = 84;
inline constexpr double WIDGET_BOTTOM_GAP = 110;

namespace widget_hide_delay {
inline constexpr std::chrono::milliseconds typed{900};
inline constexpr std::chrono::milliseconds copied{5000};
inline constexpr std::chrono::milliseconds nothing_heard{1500};
inline constexpr std::chrono::milliseconds failed{4000};
inline constexpr std::chrono::milliseconds refused{3000};
}  // namespace widget_hide_delay

// The JSON payload: phase, text, pending, mode, target, message, in this order.
std::string dictation_event_json(DictationPhase phase, std::string_view text,
                                 std::string_view pending, DictationMode mode,
                                 std::string_view target, std::string_view message);

// Sends "dictation" to the widget window only; a failed delivery is ignored.
void emit_dictation(const AppHandle &app, DictationPhase phase, std::string_view text,
                    std::string_view pending, DictationMode mode, std::string_view target,
                    std::string_view message);

// The widget window, when it exists. Main thread only, like every window operation.
class WidgetWindow {
 public:
  explicit WidgetWindow(WindowOps &ops) : ops_(&ops) {}
  void show() { ops_->show(WIDGET_LABEL); }
  void hide() { ops_->hide(WIDGET_LABEL); }

 private:
  WindowOps *ops_;
};
std::optional<WidgetWindow> widget_window(WindowOps &windows);

// Where the widget goes on `monitor`: centred, its bottom edge 110 logical pixels above
// the monitor's bottom, on the monitor the window is on (its origin included, so a
// second monitor gets the widget on itself, not on the first).
std::pair<double, double> widget_position(const MonitorArea &monitor);

// Moves the widget there; the window stays where it is when it is on no monitor.
Result<void> place_widget(WindowOps &windows);

// Runs `task` once `delay` has passed, on some thread other than the caller's.
using HideTimer = std::function<void(std::chrono::milliseconds delay, std::function<void()> task)>;

// The standard timer: one detached thread per call that sleeps the whole delay.
void sleep_on_new_thread(std::chrono::milliseconds delay, std::function<void()> task);

// The check of the delayed hide, on the main thread: hides the widget only when no
// newer press happened and no recorder runs. Checking here rather than on the timer's
// thread means a press that lands between the check and the hide cannot lose its
// widget: presses show the widget on the main thread too.
void hide_widget_later(const Dictation &dictation, WindowOps &windows, uint64_t generation);

// Schedules that check after `delay`.
void schedule_widget_hide(std::shared_ptr<Dictation> dictation, std::shared_ptr<WindowOps> windows,
                          const HideTimer &timer, std::chrono::milliseconds delay,
                          uint64_t generation);

}  // namespace brenvik
