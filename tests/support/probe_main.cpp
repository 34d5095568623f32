// A stand-in program for tests: records that it ran by creating "probe-ran" in its current
// folder, with its arguments, then exits 0.
#include <cstdio>

int main(int argc, char** argv) {
  std::FILE* f = std::fopen("probe-ran", "ab");
  if (f == nullptr) return 1;
  for (int i = 1; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
  std::fclose(f);
  return 0;
}
