// One CTranslate2 translator for one model folder. This class is the only place where
// translation meets the embedded Python interpreter; nothing of Python shows here.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace brenvik {

class Ct2Translator {
 public:
  // Fails with the library's text when the model folder is unusable, or with
  // "translation is not available" and the reason when Python or CTranslate2 is missing
  // (see translation_runtime_ready).
  static Result<std::unique_ptr<Ct2Translator>> load(const std::filesystem::path &model_dir);

  // Whether the embedded interpreter runs and CTranslate2 imports; the failure names why.
  static Result<void> translation_runtime_ready();

  ~Ct2Translator();
  Ct2Translator(const Ct2Translator &) = delete;
  Ct2Translator &operator=(const Ct2Translator &) = delete;

  // One beam-search call over the whole batch; per example the tokens of its first
  // hypothesis, or nothing when the library returned no hypothesis.
  using Hypotheses = std::vector<std::optional<std::vector<std::string>>>;
  Result<Hypotheses> translate_batch(const std::vector<std::vector<std::string>> &batch);

 private:
  struct Impl;
  explicit Ct2Translator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brenvik
