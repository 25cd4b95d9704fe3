// The build tree's programs search no folder relative to where they are started: an
// empty run path element, "." or a relative name would load a library placed in whatever
// folder the user runs them from.
#include "tests/shell/install/run_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace brenvik {
namespace {

namespace fs = std::filesystem;

TEST(RunPath, TheElementsTakenFromTheCurrentFolderAreFound) {
  const struct {
    std::string run_path;
    std::vector<std::string> relative;
  } cases[] = {
      {"/usr/lib/x86_64-linux-gnu/openblas-openmp", {}},
      {"/usr/lib/x86_64-linux-gnu/openblas-openmp:", {"(empty)"}},
      {":/usr/lib", {"(empty)"}},
      {"/a::/b", {"(empty)"}},
      {"", {"(empty)"}},
      {".", {"."}},
      {"/a:./lib:lib:../lib", {"./lib", "lib", "../lib"}},
      {"$ORIGIN:$ORIGIN/../lib:${ORIGIN}/x:${ORIGIN}", {}},
      {"$ORIGINAL/lib:$LIB:$PLATFORM/x", {"$ORIGINAL/lib", "$LIB", "$PLATFORM/x"}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(testing::relative_elements(c.run_path), c.relative) << c.run_path;
}

// The ELF files under `dir` and their run paths, by their names relative to `root`. Links
// are not followed: the one to the development environment leads to the Python
// environment's own libraries, which are not ours. A folder that goes away meanwhile (a
// test that runs beside this one may remove its own) is passed over.
void read_tree(const fs::path &root, const fs::path &dir,
               std::map<std::string, std::vector<testing::RunPath>> &read) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto type = it->symlink_status(ec).type();
    if (type == fs::file_type::directory) read_tree(root, it->path(), read);
    if (type != fs::file_type::regular) continue;
    if (auto found = testing::run_paths(it->path()))
      read[fs::relative(it->path(), root).string()] = std::move(*found);
  }
}

// Every ELF program and library of the tree, the compilers' probes and the tests
// included.
TEST(RunPath, NoProgramOfTheBuildTreeSearchesTheCurrentFolder) {
  std::map<std::string, std::vector<testing::RunPath>> read;
  read_tree(BUILD_DIR, BUILD_DIR, read);
  std::vector<std::string> faults;
  for (const auto &[name, entries] : read)
    for (const auto &entry : entries)
      for (const auto &element : testing::relative_elements(entry.value))
        faults.push_back(name + ": " + entry.tag + " [" + entry.value + "] has " + element);
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
  // The two programs that also install were among them, and find OpenBLAS's OpenMP build
  // by their run path, and by nothing else.
  for (const char *program : {BRENVIK_PROGRAM, BRENVIK_COMMAND}) {
    const std::string name = fs::relative(program, BUILD_DIR).string();
    SCOPED_TRACE(name);
    ASSERT_TRUE(read.contains(name));
    ASSERT_EQ(read[name].size(), 1u);
    EXPECT_EQ(read[name][0].tag, "RUNPATH");
    EXPECT_EQ(read[name][0].value, BRENVIK_OPENBLAS_DIR);
  }
}

}  // namespace
}  // namespace brenvik
