// Time and peak resident memory of one read of a large configuration file and of
// writing its record back, for the shapes that cost the reader most per byte.
//
//   config_load_probe keys 400000     {"unknown_0000001": 1, ...} with that many keys
//   config_load_probe empties 4194000 {"x": [[],[],...]} of about that many bytes
//   config_load_probe strings 4194000 {"x": ["","",...]}
//   config_load_probe zeros 4194000   {"x": [0,0,...]}
//
// With a third argument `text`, the file's text is taken into memory first and
// read from there, past the file's size limit, to time the reader on texts the
// load would refuse.
//
// Prints one line: the shape, the file's bytes, the outcome of the read, the
// seconds of the read and of the write-back text, and the process's peak RSS.
// One shape per process, so the peak belongs to that shape alone.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "global_config/config_file.h"
#include "mock_fs/directories.h"
#include "mock_fs/file_system.h"

namespace {

namespace fs = std::filesystem;
using namespace quorent;

// Written in pieces, so that making the file does not raise the peak itself.
std::size_t write_shape(const fs::path& path, std::string_view shape, std::size_t amount) {
  std::ofstream out(path, std::ios::binary);
  std::string piece;
  std::size_t written = 0;
  auto flush = [&] {
    out << piece;
    written += piece.size();
    piece.clear();
  };
  if (shape == "keys") {
    piece = "{";
    char member[64];
    for (std::size_t i = 0; i < amount; ++i) {
      std::snprintf(member, sizeof member, "%s\"unknown_%07zu\": %zu", i == 0 ? "" : ",", i, i);
      piece += member;
      if (piece.size() > 65536) flush();
    }
    piece += "}";
  } else {
    const std::string_view element = shape == "empties" ? "[]" : shape == "strings" ? "\"\"" : "0";
    piece = "{\"x\": [";
    for (std::size_t i = 0; written + piece.size() + element.size() + 3 < amount; ++i) {
      if (i != 0) piece += ",";
      piece += element;
      if (piece.size() > 65536) flush();
    }
    piece += "]}";
  }
  flush();
  return written;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && std::string_view(argv[3]) == "text")) {
    std::fprintf(stderr, "usage: %s keys|empties|strings|zeros AMOUNT [text]\n", argv[0]);
    return 2;
  }
  const std::string_view shape = argv[1];
  const auto amount = static_cast<std::size_t>(std::strtoull(argv[2], nullptr, 10));
  const fs::path dir = fs::temp_directory_path() / ("config_load_probe." + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::size_t bytes = write_shape(dir / mock_fs::kConfigFileName, shape, amount);
  const mock_fs::OverridableFileSystem files(std::nullopt, dir);

  std::string text;
  if (argc == 4) {
    std::ifstream in(dir / mock_fs::kConfigFileName, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto start = std::chrono::steady_clock::now();
  auto document = argc == 4 ? global_config::config_document_from_text(std::move(text))
                            : global_config::read_config_document(files);
  const double read_seconds = seconds_since(start);
  double write_seconds = 0;
  std::string outcome = "read";
  if (!document) {
    outcome = document.error().debug();
  } else {
    start = std::chrono::steady_clock::now();
    auto text = global_config::config_file_text(document->config);
    write_seconds = seconds_since(start);
    outcome = text ? "read, written back " + std::to_string(text->size()) + " bytes" : text.error().debug();
  }
  fs::remove_all(dir);

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("%.*s %zu bytes: %s; read %.2f s, write-back %.2f s, peak RSS %.1f MB\n", static_cast<int>(shape.size()),
              shape.data(), bytes, outcome.c_str(), read_seconds, write_seconds,
              static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
