/*
 * Makes a uniquely named folder for one test, reads and writes whole files in it byte for byte,
 * and deletes the tree on destruction.
 */
#include "TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zv-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so tmpl then holds the real name.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl + "/";
}

TempDir::~TempDir() {
  // Errors go into ec and are ignored, since a destructor must not throw.
  std::error_code ec;
  // Read-only folders made by a test must not leave the tree behind.
  for (auto& entry : std::filesystem::recursive_directory_iterator(path_, ec)) {
    // The iterator enters a folder only on its next step, after this has made it readable.
    std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  // The loop visits only what is inside; deleting that needs write permission on the folder
  // itself.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(const std::string& name, const std::string& bytes) const {
  std::ofstream out(File(name), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + File(name));
}

std::string TempDir::Read(const std::string& name) const {
  std::ifstream in(File(name), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + File(name));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool TempDir::Exists(const std::string& name) const {
  return std::filesystem::exists(File(name));
}
