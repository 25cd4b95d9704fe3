// Seeds of fuzz_pack_install: valid packs in each compression method, and the archives
// that must be refused (names that climb out, links, stray entries, Deflate64).
#include "tests/fuzz/seeds/seed_registry.h"
#include "tests/pipeline/support/zip_fixture.h"

namespace {

using namespace brenvik::testing;

const brenvik::fuzzing::SeedWriter seeds("fuzz_pack_install", [](const std::filesystem::path &dir) {
  using brenvik::fuzzing::write_seed_file;
  // The target unpacks into a folder en_es, so the valid packs carry that name.
  write_seed_file(dir, "stored", make_pack_zip("en_es", ZIP_STORED));
  write_seed_file(dir, "deflate", make_pack_zip("en_es", ZIP_DEFLATE));
  write_seed_file(dir, "bzip2", make_pack_zip("en_es", ZIP_BZIP2));
  write_seed_file(dir, "xz", make_pack_zip("en_es", ZIP_XZ));
  write_seed_file(dir, "zstd", make_pack_zip("en_es", ZIP_ZSTD));
  // Counted from the packs folder, ../x would land beside it, where the target looks for
  // unexpected entries.
  write_seed_file(dir, "dotdot", make_zip({zip_folder("en_es/model/"), zip_file("../x", "x")}));
  write_seed_file(dir, "absolute", make_zip({zip_file("/tmp/x", "x")}));
  // 0120777 is the Unix mode of a symbolic link (0120000) with permissions 0777; the entry's
  // content is the link's destination, here the parent folder.
  write_seed_file(dir, "symlink", make_zip({zip_folder("en_es/"),
                                            zip_file("en_es/model", "..", ZIP_STORED, 0120777)}));
  write_seed_file(dir, "stray", make_zip({zip_folder("en_es/model/"), zip_file("x", "x")}));
  write_seed_file(dir, "deflate64", make_zip({zip_folder("en_es/model/"),
                                              zip_file("en_es/model/m", "m", ZIP_DEFLATE64)}));
  // 043777 is a folder (040000) with set-group-ID, sticky and 0777; 0106777 is a regular file
  // (0100000) with set-user-ID, set-group-ID and 0777.
  write_seed_file(dir, "setid", make_zip({zip_folder("en_es/model/", 043777),
                                          zip_file("en_es/model/m", "m", ZIP_STORED, 0106777)}));
});

}  // namespace
