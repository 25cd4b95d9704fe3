#include "platform/python/python_runtime.h"

#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <pybind11/embed.h>

namespace brenvik {

namespace {

std::mutex start_mutex;
std::optional<Result<void>> start_outcome;  // set by the first start, then fixed
std::filesystem::path start_env;            // likewise

Result<void> start_from(const std::filesystem::path &env) {
  const auto python = env / "bin" / "python";
  std::error_code ec;
  if (!std::filesystem::exists(python, ec) || !std::filesystem::exists(env / "pyvenv.cfg", ec))
    return fail(fmt::format("the Python environment for translation is missing at {}", env.string()));

  PyConfig config;
  // Isolated: PYTHON* variables and the user's site folder of whoever runs the program
  // cannot change which packages the translator imports.
  PyConfig_InitIsolatedConfig(&config);
  config.install_signal_handlers = 0;  // the application owns its signals
  config.parse_argv = 0;
  // The environment's own python as the executable: the start-up reads pyvenv.cfg next
  // to it, so sys.prefix and site-packages are those of the environment.
  PyStatus status = PyConfig_SetBytesString(&config, &config.executable, python.c_str());
  if (PyStatus_Exception(status)) {
    PyConfig_Clear(&config);
    return fail("couldn't configure the Python runtime");
  }
  try {
    // Takes ownership of the config and clears it.
    pybind11::initialize_interpreter(&config, 0, nullptr, false);
  } catch (const std::exception &e) {
    return fail(Error("couldn't start the Python runtime", {e.what()}));
  }
  // Give up the interpreter lock for good: every caller takes it per call. The main
  // thread state stays allocated because the interpreter is never finalised.
  PyEval_SaveThread();
  return {};
}

}  // namespace

std::filesystem::path python_env_beside(const std::filesystem::path &executable) {
  const auto dir = executable.parent_path();
  std::error_code ec;
  // A link, not the folder it names: a dangling one still says where the environment
  // was expected.
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(dir / "brenvik-python", ec)))
    return dir / "brenvik-python";
  return (dir / ".." / "lib" / "brenvik-translator" / "python").lexically_normal();
}

std::filesystem::path default_python_env() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without /proc the program cannot place itself; the start then reports the
  // environment as missing at this relative path.
  if (ec) return "lib/brenvik-translator/python";
  return python_env_beside(self);
}

Result<void> start_python_runtime(const std::filesystem::path &env) {
  std::lock_guard lock(start_mutex);
  if (!start_outcome) {
    start_env = env;
    start_outcome = start_from(env);
  }
  return *start_outcome;
}

Result<void> python_runtime_status() {
  std::lock_guard lock(start_mutex);
  if (!start_outcome) return fail("the Python runtime was not started");
  return *start_outcome;
}

std::filesystem::path python_runtime_env() {
  std::lock_guard lock(start_mutex);
  return start_env;
}

}  // namespace brenvik
