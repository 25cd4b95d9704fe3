// The run paths of a program or library as the loader reads them, DT_RPATH and DT_RUNPATH
// from the dynamic section found through the program headers (a stripped program keeps
// those), and the elements of them that the loader would take from the current folder.
#pragma once

#include <elf.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace brenvik::testing {

// One run path entry: "RPATH" or "RUNPATH", and its text.
struct RunPath {
  std::string tag, value;
};

namespace run_path_detail {

// Reads pieces of a file at given offsets.
class Pieces {
 public:
  explicit Pieces(const std::filesystem::path &path) : in_(path, std::ios::binary) {}
  template <class T>
  bool at(T &out, uint64_t offset) {
    in_.clear();
    return in_.seekg(static_cast<std::streamoff>(offset)) &&
           in_.read(reinterpret_cast<char *>(&out), sizeof out);
  }
  // The NUL-ended text at `offset`, or nothing.
  std::optional<std::string> text(uint64_t offset) {
    in_.clear();
    std::string out;
    if (!in_.seekg(static_cast<std::streamoff>(offset)) || !std::getline(in_, out, '\0') ||
        in_.eof())
      return std::nullopt;
    return out;
  }

 private:
  std::ifstream in_;
};

template <class Ehdr, class Phdr, class Dyn>
std::optional<std::vector<RunPath>> read_dynamic(Pieces &file) {
  Ehdr eh;
  if (!file.at(eh, 0)) return std::nullopt;
  std::vector<RunPath> found;
  if (eh.e_type != ET_EXEC && eh.e_type != ET_DYN) return found;  // an object file
  if (eh.e_phentsize != sizeof(Phdr)) return std::nullopt;
  std::vector<Phdr> segments;
  for (uint64_t i = 0; i < eh.e_phnum; ++i) {
    Phdr ph;
    if (!file.at(ph, eh.e_phoff + i * sizeof ph)) return std::nullopt;
    segments.push_back(ph);
  }
  const Phdr *dynamic = nullptr;
  for (const auto &ph : segments)
    if (ph.p_type == PT_DYNAMIC) dynamic = &ph;
  if (!dynamic) return found;  // static: nothing is searched
  // The string table is named by its address; the loaded segment that holds it says where
  // that is in the file.
  auto file_offset = [&](uint64_t address) -> std::optional<uint64_t> {
    for (const auto &ph : segments)
      if (ph.p_type == PT_LOAD && address >= ph.p_vaddr && address - ph.p_vaddr < ph.p_filesz)
        return ph.p_offset + (address - ph.p_vaddr);
    return std::nullopt;
  };
  std::vector<std::pair<int64_t, uint64_t>> entries;
  std::optional<uint64_t> strtab;
  for (uint64_t off = 0; off + sizeof(Dyn) <= dynamic->p_filesz; off += sizeof(Dyn)) {
    Dyn d;
    if (!file.at(d, dynamic->p_offset + off)) return std::nullopt;
    if (d.d_tag == DT_NULL) break;
    if (d.d_tag == DT_STRTAB) strtab = file_offset(d.d_un.d_ptr);
    if (d.d_tag == DT_RPATH || d.d_tag == DT_RUNPATH) entries.emplace_back(d.d_tag, d.d_un.d_val);
  }
  if (!entries.empty() && !strtab) return std::nullopt;
  for (const auto &[tag, index] : entries) {
    auto value = file.text(*strtab + index);
    if (!value) return std::nullopt;
    found.push_back({tag == DT_RPATH ? "RPATH" : "RUNPATH", *value});
  }
  return found;
}

}  // namespace run_path_detail

// The run path entries of the ELF file at `path` (none for an object file or a static
// program); nothing when it is not an ELF file that can be read.
inline std::optional<std::vector<RunPath>> run_paths(const std::filesystem::path &path) {
  run_path_detail::Pieces file(path);
  unsigned char ident[EI_NIDENT];
  if (!file.at(ident, 0) || std::memcmp(ident, ELFMAG, SELFMAG) != 0 ||
      ident[EI_DATA] != ELFDATA2LSB)
    return std::nullopt;
  if (ident[EI_CLASS] == ELFCLASS64)
    return run_path_detail::read_dynamic<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(file);
  if (ident[EI_CLASS] == ELFCLASS32)
    return run_path_detail::read_dynamic<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>(file);
  return std::nullopt;
}

// The elements of a colon-separated run path that the loader takes relative to the
// current folder: an empty one, "." and any other that is not absolute. Those starting
// with $ORIGIN are relative to the program's own folder, which is sound. ($LIB and
// $PLATFORM expand to relative names, so they count as relative.)
inline std::vector<std::string> relative_elements(const std::string &run_path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t colon = run_path.find(':', start);
    const std::string element = run_path.substr(start, colon - start);
    const bool origin = element == "$ORIGIN" || element == "${ORIGIN}" ||
                        element.starts_with("$ORIGIN/") || element.starts_with("${ORIGIN}/");
    if (!origin && !element.starts_with('/')) out.push_back(element.empty() ? "(empty)" : element);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

}  // namespace brenvik::testing
