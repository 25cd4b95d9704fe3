/*
 * Builds the payloads the widget receives and decides where it sits and when it disappears. A
 * delayed hide travels through three stages: schedule_widget_hide hands a task to a timer, the
 * task posts to the main thread, and hide_widget_later decides there whether the hide still
 * applies. The generation number given at scheduling is carried unchanged through all three.
 */
#include "pipeline/dictation/dictation_events.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/json_text.h"

namespace brenvik {

std::string_view dictation_phase_name(DictationPhase phase) {
  switch (phase) {
    case DictationPhase::listening: return "listening";
    case DictationPhase::working: return "working";
    case DictationPhase::typed: return "typed";
    case DictationPhase::copied: return "copied";
    // Shares the final return with values outside the enumeration, so the function returns a name
    // on every path.
    case DictationPhase::error: break;
  }
  return "error";
}

std::string dictation_event_json(DictationPhase phase, std::string_view text,
                                 std::string_view pending, DictationMode mode,
                                 std::string_view target, std::string_view message) {
  // Assembled by hand, which fixes the field order; json_string supplies the quotes around each
  // value.
  std::string out = "{\"phase\":";
  out += json_string(dictation_phase_name(phase));
  out += ",\"text\":" + json_string(text);
  out += ",\"pending\":" + json_string(pending);
  out += ",\"mode\":" + json_string(dictation_mode_name(mode));
  out += ",\"target\":" + json_string(target);
  out += ",\"message\":" + json_string(message);
  out += '}';
  return out;
}

void emit_dictation(const AppHandle &app, DictationPhase phase, std::string_view text,
                    std::string_view pending, DictationMode mode, std::string_view target,
                    std::string_view message) {
  if (!app) return;
  app->emit_to(WIDGET_LABEL, "dictation",
               dictation_event_json(phase, text, pending, mode, target, message));
}

std::optional<WidgetWindow> widget_window(WindowOps &windows) {
  if (!windows.has_window(WIDGET_LABEL)) return std::nullopt;
  return WidgetWindow(windows);
}

std::pair<double, double> widget_position(const MonitorArea &m) {
  // A scale of zero or less counts as 1, which keeps the divisions below defined.
  const double s = m.scale > 0 ? m.scale : 1.0;
  // Monitor values are divided by the scale to get logical pixels. With x 3840, y 0, size 3840 by
  // 2160 and scale 2, x is 1920 + (1920 - 440) / 2 = 2660 and y is 1080 - 84 - 110 = 886.
  const double x = m.x / s + (m.width / s - WIDGET_WIDTH) * 0.5;
  const double y = m.y / s + m.height / s - WIDGET_HEIGHT - WIDGET_BOTTOM_GAP;
  return {x, y};
}

Result<void> place_widget(WindowOps &windows) {
  auto monitor = windows.current_monitor(WIDGET_LABEL);
  if (!monitor) return std::unexpected(monitor.error());
  // An empty monitor counts as success, unlike a failed query, which is passed on above.
  if (!*monitor) return {};
  const auto [x, y] = widget_position(**monitor);
  return windows.move_to(WIDGET_LABEL, x, y);
}

void sleep_on_new_thread(std::chrono::milliseconds delay, std::function<void()> task) {
  try {
    std::thread([delay, task = std::move(task)] {
      // sleep_for resumes after a signal with the time that is left.
      std::this_thread::sleep_for(delay);
      task();
    }).detach();
  } catch (const std::system_error &) {
    // Reached when no thread can be started; an exception from the task itself arises on the new
    // thread and never gets here.
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

void hide_widget_later(const Dictation &dictation, WindowOps &windows, uint64_t generation) {
  // A scheduled hide is not cancelled, so an outdated one is recognised by its generation and does
  // nothing.
  if (dictation.dictation_generation->load() != generation) return;
  if (is_dictation_active(dictation)) return;
  if (auto widget = widget_window(windows)) widget->hide();
}

void schedule_widget_hide(std::shared_ptr<Dictation> dictation, std::shared_ptr<WindowOps> windows,
                          const HideTimer &timer, std::chrono::milliseconds delay,
                          uint64_t generation) {
  // The conditional makes a temporary copy in both cases, and the reference keeps it alive until
  // the function ends.
  const HideTimer &run = timer ? timer : HideTimer(sleep_on_new_thread);
  run(delay, [dictation = std::move(dictation), windows = std::move(windows), generation] {
    // The captured shared pointers keep the state and the windows alive until the check has run.
    windows->run_on_main([dictation, windows, generation] {
      hide_widget_later(*dictation, *windows, generation);
    });
  });
}

}  // namespace brenvik
