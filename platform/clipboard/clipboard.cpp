/*
 * Reads and writes clipboard text by posting a task to the default GLib main context and blocking
 * the caller until an Answer is given or the timeout passes. Calling read_text on the main loop's
 * own thread would block the very loop that has to deliver the text.
 */
#include "platform/clipboard/clipboard.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace brenvik::clipboard {

namespace {

// One answer handed from the main loop to the waiting thread. Shared, because a caller
// that gave up waiting must not leave the main loop writing into freed memory.
struct Answer {
  std::mutex mutex;
  std::condition_variable ready;
  // Kept apart from `text`, because an answer without text is still an answer.
  bool done = false;
  std::optional<std::string> text;

  void give(std::optional<std::string> value) {
    {
      std::lock_guard lock(mutex);
      text = std::move(value);
      done = true;
    }
    ready.notify_all();
  }
  bool wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return ready.wait_for(lock, timeout, [&] { return done; });
  }
};

using Task = std::function<void()>;

gboolean run_task(gpointer data) {
  (*static_cast<Task *>(data))();
  return G_SOURCE_REMOVE;
}
void drop_task(gpointer data) { delete static_cast<Task *>(data); }

void on_main_loop(Task task) {
  // GLib calls drop_task once run_task has returned G_SOURCE_REMOVE, which frees the heap copy.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_task, new Task(std::move(task)),
                             drop_task);
}

GtkClipboard *desktop_clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

void got_text(GtkClipboard *, const gchar *text, gpointer data) {
  auto *answer = static_cast<std::shared_ptr<Answer> *>(data);
  (*answer)->give(text ? std::optional<std::string>(text) : std::nullopt);
  delete answer;
}

}  // namespace

Result<std::string> read_text(std::chrono::milliseconds timeout) {
  auto answer = std::make_shared<Answer>();
  on_main_loop([answer] {
    // The C callback can carry only a raw pointer, so a heap-held shared_ptr keeps the Answer
    // alive until got_text deletes it.
    gtk_clipboard_request_text(desktop_clipboard(), got_text, new std::shared_ptr<Answer>(answer));
  });
  if (!answer->wait(timeout)) return fail("the clipboard did not answer");
  std::lock_guard lock(answer->mutex);
  if (!answer->text) return fail("the clipboard holds no text");
  return *answer->text;
}

Result<void> write_text(const std::string &text, std::chrono::milliseconds timeout) {
  auto answer = std::make_shared<Answer>();
  // `text` is captured by value: after a time-out the caller's string may be gone while this task
  // is still queued, and the write can then still happen.
  on_main_loop([answer, text] {
    gtk_clipboard_set_text(desktop_clipboard(), text.data(), static_cast<gint>(text.size()));
    answer->give(std::nullopt);
  });
  if (!answer->wait(timeout)) return fail("the clipboard did not answer");
  return {};
}

}  // namespace brenvik::clipboard
