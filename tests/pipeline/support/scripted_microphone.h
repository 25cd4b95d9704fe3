// A microphone for the tests of the live loops (a session's, a dictation's), delivering
// the chunks it is given.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/audio/recorder.h"
#include "tests/pipeline/support/wait_until.h"

namespace brenvik::testing {

// A microphone whose chunks are queued the moment it opens (or, with `pace` or
// `before_chunk`, sent one by one from a capture thread). The chunk channel stays open
// until the stream is stopped (or, with `close_by_itself`, closes after the last chunk,
// as a device that went away).
struct ScriptedMicrophone {
  uint32_t rate = 16000;
  std::vector<AudioChunk> chunks;
  bool close_by_itself = false;
  // When set, the chunks come one by one at this pace from a capture thread.
  std::chrono::milliseconds pace{0};
  // When set, the chunks come one by one from a capture thread, which first calls this
  // with the chunk's index.
  std::function<void(size_t)> before_chunk;
  // Chunks sent so far by the capture thread.
  std::shared_ptr<std::atomic<size_t>> sent = std::make_shared<std::atomic<size_t>>(0);
  std::optional<std::string> error;  // the opener fails with this
  std::function<void()> on_open;      // called first as the microphone opens
  // Set when the stream is dropped: the microphone is closed.
  std::shared_ptr<Flag> closed = std::make_shared<Flag>();

  MicrophoneOpener opener() const {
    return [script = *this](ChunkSender sender, AppHandle) -> Result<OpenedMicrophone> {
      if (script.on_open) script.on_open();
      if (script.error) return fail(*script.error);
      struct Stream : CaptureStream {
        ChunkSender sender;
        std::shared_ptr<Flag> closed;
        std::thread feeder;
        // Marked closed before the channel closes, so a session that ended after its
        // channel closed always finds the microphone closed.
        ~Stream() override {
          closed->set();
          if (feeder.joinable()) feeder.join();
          sender.reset();
        }
      };
      auto stream = std::make_unique<Stream>();
      stream->closed = script.closed;
      if (script.pace.count() > 0 || script.before_chunk) {
        stream->feeder = std::thread([sender = std::move(sender), script] {
          // Every chunk is sent, also after the stop, as a capture hands over what it had.
          for (size_t i = 0; i < script.chunks.size(); ++i) {
            if (script.before_chunk) script.before_chunk(i);
            std::this_thread::sleep_for(script.pace);
            sender.send(script.chunks[i]);
            ++*script.sent;
          }
          if (script.close_by_itself) return;
          script.closed->wait();
        });
      } else {
        for (const auto &chunk : script.chunks) sender.send(chunk);
        if (!script.close_by_itself) stream->sender = std::move(sender);
      }
      return OpenedMicrophone{std::move(stream), script.rate};
    };
  }
};

}  // namespace brenvik::testing
