// A speech model bound from fuzz input, for the targets that run the network on
// whatever binds. Owns the image the model's views point into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/model/binding.h"
#include "engine/model/engine_model.h"

struct FuzzSpeechModel {
  std::vector<uint8_t> image;
  std::unique_ptr<velmor::EngineModel> model = std::make_unique<velmor::EngineModel>();
  bool bound = false;

  FuzzSpeechModel(const uint8_t *data, size_t size) : image(data, data + size) {
    velmor::init_speech_model(*model);
    bound = velmor::bind_speech_model(*model, image.data(), image.size());
  }
  FuzzSpeechModel(const FuzzSpeechModel &) = delete;
  FuzzSpeechModel &operator=(const FuzzSpeechModel &) = delete;
};
