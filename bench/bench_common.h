// Shared main for the benchmark programs. "--qv_smoke" asks for a quick run on
// small inputs (used by the smoke tests); every other flag goes to the library.
#pragma once

#include <benchmark/benchmark.h>

#include <cstring>

namespace qvbench {
inline bool smoke = false;
}

#define QV_BENCH_MAIN()                                                   \
  int main(int argc, char** argv) {                                       \
    int kept = 0;                                                         \
    for (int a = 0; a < argc; ++a) {                                      \
      if (std::strcmp(argv[a], "--qv_smoke") == 0) qvbench::smoke = true; \
      else argv[kept++] = argv[a];                                        \
    }                                                                     \
    argc = kept;                                                          \
    benchmark::Initialize(&argc, argv);                                   \
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;     \
    benchmark::RunSpecifiedBenchmarks();                                  \
    benchmark::Shutdown();                                                \
    return 0;                                                             \
  }
