// The pack archive install path on arbitrary bytes: the bytes are a downloaded archive in
// a fresh models folder, unpacked into its pack folder. Whatever they hold, the process
// must not crash, nothing may appear outside the packs folder, no link may be made, and
// no temporary name may stay behind.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "pipeline/models/install.h"

namespace {

namespace fs = std::filesystem;

const fs::path &base() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "fuzz-pack-install-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) abort();
    return fs::path(pattern);
  }();
  return dir;
}

void require(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_pack_install: %s\n", what);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const fs::path models = base() / "models";
  const fs::path packs = models / "packs";
  const fs::path archive = packs / ".en_es.partial";
  const fs::path pack = packs / "en_es";
  std::error_code ec;
  fs::create_directories(packs, ec);
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
  }

  auto result = brenvik::unpack_pack(archive, pack);

  for (const auto &e : fs::directory_iterator(base())) require(e.path() == models, "entry beside the models folder");
  for (const auto &e : fs::directory_iterator(models)) require(e.path() == packs, "entry beside the packs folder");
  for (const auto &e : fs::directory_iterator(packs))
    require(e.path() == pack, "archive or temporary folder left behind");
  if (result) {
    require(fs::is_directory(fs::symlink_status(pack / "model")), "installed pack without model");
  } else {
    require(!fs::exists(fs::symlink_status(pack)), "a failed unpack left a pack folder");
  }
  if (fs::exists(fs::symlink_status(pack))) {
    for (auto it = fs::recursive_directory_iterator(pack); it != fs::end(it); ++it) {
      auto kind = it->symlink_status().type();
      require(kind == fs::file_type::regular || kind == fs::file_type::directory,
              "something other than a file or folder was made");
    }
  }
  fs::remove_all(models, ec);
  return 0;
}
