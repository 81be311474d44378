/*
 * Creates a uniquely named directory under the system temporary directory with mkdtemp, which
 * fills in the XXXXXX in place. The destructor removes it recursively and ignores any error. write
 * creates or truncates a file there and throws if the stream failed.
 */
#include "https_test_kit/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace quorent::https_test_kit {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorent-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(std::string_view name, std::string_view content) const {
  const std::filesystem::path file = path_ / name;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
  return file;
}

}  // namespace quorent::https_test_kit
