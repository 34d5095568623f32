// Reading a file under a size limit: the exact bytes when they fit, nothing when they do not.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/os/files.hpp"

// The file each input is written to, removed when the run ends.
struct Scratch {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("kiv-fuzz-read-" + std::to_string(::getpid()));
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Scratch scratch;
  const std::filesystem::path& path = scratch.path;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  } else {
    return 0;
  }
  const auto whole = kiv::os::read_file(path, size);
  if (!whole || *whole != bytes) __builtin_trap();
  if (size > 0 && kiv::os::read_file(path, size - 1)) __builtin_trap();
  return 0;
}
