// Reading back what a meeting wrote: the one file in its folder, and its entries.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/pipeline/support/temp_dir.h"

namespace brenvik::testing {

// The one file in `folder`; the test fails when there are more or none.
inline std::filesystem::path only_file(const std::filesystem::path &folder) {
  std::vector<std::filesystem::path> files;
  for (const auto &entry : std::filesystem::directory_iterator(folder))
    files.push_back(entry.path());
  EXPECT_EQ(files.size(), 1u);
  return files.empty() ? std::filesystem::path() : files[0];
}

// The entries of a meeting file translated into German: what follows its header.
inline std::string entries_of(const std::filesystem::path &file) {
  const std::string text = read_file(file);
  const std::string header_end = "Translated into: German.\n\n";
  const auto at = text.find(header_end);
  EXPECT_NE(at, std::string::npos) << text;
  return at == std::string::npos ? text : text.substr(at + header_end.size());
}

}  // namespace brenvik::testing
