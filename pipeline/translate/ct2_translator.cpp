#include "pipeline/translate/ct2_translator.h"

#include <fmt/format.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include "core/json_text.h"
#include "platform/python/python_runtime.h"

namespace py = pybind11;

namespace brenvik {

namespace {

// The interpreter lock for the calling thread, through the C API's thread-state
// bookkeeping. CTranslate2's own extension takes the lock with PyGILState_Ensure; a
// thread state made any other way is invisible to it, and it would wait for a lock this
// thread already holds.
//
// Each thread keeps the one thread state its first hold made until it ends. A state
// made and dropped per hold would be freed under pybind11, which records the state of
// the thread where its internals are first set up and takes the lock with that record
// later (the release of a caught Python exception does, under a hold): once the record
// names a freed state rather than this hold's, the thread waits for a lock it already
// holds, or locks freed memory. With one lasting state per thread, both sides always
// find the same, live state. The state of a thread that ends is never freed: there are
// as many as threads that ever translated, and freeing one would need the lock at
// thread exit, which a process that is ending may never give.
class GilHold {
 public:
  GilHold() {
    thread_local bool state_kept = false;
    if (!state_kept) {
      PyGILState_Ensure();  // this reference is never given back
      PyEval_SaveThread();
      state_kept = true;
    }
    state_ = PyGILState_Ensure();
  }
  ~GilHold() { PyGILState_Release(state_); }
  GilHold(const GilHold &) = delete;
  GilHold &operator=(const GilHold &) = delete;

 private:
  PyGILState_STATE state_;
};

// The text of the Python exception being handled: its message, or its type's name when
// the message is empty. Called under the interpreter lock.
std::string python_error_text(py::error_already_set &e) {
  try {
    std::string text = py::str(e.value());
    if (!text.empty()) return text;
    return py::str(e.type().attr("__name__"));
  } catch (...) {
    return e.what();
  }
}

// The ctranslate2 module, imported once and kept for the life of the process (the
// interpreter is never finalised, so the reference is never dropped). Only touched
// under the interpreter lock.
PyObject *ctranslate2_module = nullptr;

Result<PyObject *> import_ctranslate2() {
  if (ctranslate2_module) return ctranslate2_module;
  try {
    ctranslate2_module = py::module_::import("ctranslate2").release().ptr();
    return ctranslate2_module;
  } catch (py::error_already_set &e) {
    return fail(Error("translation is not available",
                      {fmt::format("couldn't load CTranslate2 from the Python environment at {}",
                                   python_runtime_env().string()),
                       python_error_text(e)}));
  }
}

}  // namespace

struct Ct2Translator::Impl {
  PyObject *translator = nullptr;  // owned reference, dropped under the lock
  ~Impl() {
    if (!translator) return;
    GilHold gil;
    Py_DECREF(translator);
  }
};

Ct2Translator::Ct2Translator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Ct2Translator::~Ct2Translator() = default;

Result<void> Ct2Translator::translation_runtime_ready() {
  if (auto runtime = python_runtime_status(); !runtime)
    return fail(runtime.error().context("translation is not available"));
  GilHold gil;
  auto module = import_ctranslate2();
  if (!module) return fail(module.error());
  return {};
}

Result<std::unique_ptr<Ct2Translator>> Ct2Translator::load(const std::filesystem::path &model_dir) {
  if (auto ready = translation_runtime_ready(); !ready) return fail(ready.error());
  const std::string path = model_dir.string();
  if (to_valid_utf8(path) != path) return fail(fmt::format("invalid path: {}", to_valid_utf8(path)));

  GilHold gil;
  try {
    using namespace py::literals;
    py::handle module(ctranslate2_module);
    py::object translator = module.attr("Translator")(
        path, "device"_a = "cpu", "device_index"_a = std::vector<int>{0},
        "compute_type"_a = "default", "inter_threads"_a = 1, "intra_threads"_a = 0,
        "max_queued_batches"_a = 0, "tensor_parallel"_a = false);
    auto impl = std::make_unique<Impl>();
    impl->translator = translator.release().ptr();
    return std::unique_ptr<Ct2Translator>(new Ct2Translator(std::move(impl)));
  } catch (py::error_already_set &e) {
    return fail(python_error_text(e));
  } catch (const std::exception &e) {
    return fail(e.what());
  }
}

Result<Ct2Translator::Hypotheses> Ct2Translator::translate_batch(
    const std::vector<std::vector<std::string>> &batch) {
  GilHold gil;
  try {
    using namespace py::literals;
    py::list source;
    for (const auto &tokens : batch) {
      py::list row;
      for (const auto &token : tokens) row.append(py::str(token));
      source.append(std::move(row));
    }
    // The library gives up the interpreter lock while it decodes.
    py::object results = py::handle(impl_->translator)
                             .attr("translate_batch")(
                                 source, py::none(), "max_batch_size"_a = 0,
                                 "batch_type"_a = "examples", "asynchronous"_a = false,
                                 "beam_size"_a = 4, "patience"_a = 1.0, "num_hypotheses"_a = 1,
                                 "length_penalty"_a = 1.0, "coverage_penalty"_a = 0.0,
                                 "repetition_penalty"_a = 1.0, "no_repeat_ngram_size"_a = 0,
                                 "disable_unk"_a = false, "suppress_sequences"_a = py::none(),
                                 "end_token"_a = py::none(), "return_end_token"_a = false,
                                 "prefix_bias_beta"_a = 0.0, "max_input_length"_a = 1024,
                                 "max_decoding_length"_a = 256, "min_decoding_length"_a = 1,
                                 "use_vmap"_a = false, "return_scores"_a = false,
                                 "return_attention"_a = false, "return_alternatives"_a = false,
                                 "sampling_topk"_a = 1, "sampling_topp"_a = 1.0,
                                 "sampling_temperature"_a = 1.0, "replace_unknowns"_a = false,
                                 "callback"_a = py::none());
    Hypotheses out;
    for (py::handle result : results) {
      py::list hypotheses = result.attr("hypotheses");
      if (hypotheses.empty()) {
        out.emplace_back(std::nullopt);
        continue;
      }
      std::vector<std::string> tokens;
      for (py::handle token : hypotheses[0]) tokens.push_back(token.cast<std::string>());
      out.emplace_back(std::move(tokens));
    }
    return out;
  } catch (py::error_already_set &e) {
    return fail(python_error_text(e));
  } catch (const std::exception &e) {
    return fail(e.what());
  }
}

}  // namespace brenvik
