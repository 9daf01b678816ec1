// Writes what the WGSL check needs from the library, through the public C
// interface only: "shader FILE" writes the shader text, "layout FILE" writes
// the GPU buffers of a small problem as JSON.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "quorvel.h"

namespace {

// A problem with a triangle (three colour classes), uneven degrees (so some
// rows carry padding) and fields.
QvSim* small_problem() {
  struct Edge {
    std::uint32_t i, j;
    double J;
  };
  const Edge edges[] = {{0, 1, 0.8}, {1, 2, -0.6}, {0, 2, 0.5}, {2, 3, 1.1}, {3, 4, -0.4},
                        {4, 5, 0.3}, {5, 0, -1.2}, {2, 6, 0.1}, {6, 4, 0.7}};
  const double h[] = {0.3, -0.2, 0.0, 0.5, -0.1, 0.25, 0.05};
  QvBuilder* b = qv_builder_new(7);
  for (const Edge& e : edges) qv_builder_couple(b, e.i, e.j, e.J);
  for (std::uint32_t i = 0; i < 7; ++i) qv_builder_bias(b, i, h[i]);
  return qv_builder_build(b, 0.7, 5);
}

template <class T>
void array(std::FILE* f, const char* name, const T* v, std::uint64_t len, const char* fmt) {
  std::fprintf(f, "\"%s\":[", name);
  for (std::uint64_t i = 0; i < len; ++i) {
    if (i) std::fputc(',', f);
    std::fprintf(f, fmt, v[i]);
  }
  std::fprintf(f, "]");
}

void layout(std::FILE* f) {
  QvSim* s = small_problem();
  const std::uint32_t n = qv_len(s), k = qv_gpu_k(s);
  std::fprintf(f, "{\"n\":%u,\"k\":%u,\"beta\":0.7,", n, k);
  array(f, "nbr", qv_gpu_nbr(s), std::uint64_t{n} * k, "%u");
  std::fputc(',', f);
  array(f, "w", qv_gpu_w(s), std::uint64_t{n} * k, "%.9g");
  std::fputc(',', f);
  array(f, "h", qv_gpu_h(s), n, "%.9g");
  std::fputc(',', f);
  const std::int8_t* spins = qv_spins(s);
  std::fprintf(f, "\"spins\":[");
  for (std::uint32_t i = 0; i < n; ++i) std::fprintf(f, i ? ",%d" : "%d", spins[i]);
  std::fprintf(f, "],\"classes\":[");
  for (std::uint32_t c = 0; c < qv_gpu_classes(s); ++c) {
    if (c) std::fputc(',', f);
    std::fputc('[', f);
    const std::uint32_t* v = qv_gpu_class_ptr(s, c);
    for (std::uint32_t t = 0; t < qv_gpu_class_len(s, c); ++t) std::fprintf(f, t ? ",%u" : "%u", v[t]);
    std::fputc(']', f);
  }
  std::fprintf(f, "]}\n");
  qv_free(s);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: wgsl_dump shader|layout FILE\n");
    return 2;
  }
  std::FILE* f = std::fopen(argv[2], "wb");
  if (!f) {
    std::perror(argv[2]);
    return 1;
  }
  if (std::strcmp(argv[1], "shader") == 0) {
    std::fwrite(qv_shader(), 1, qv_shader_len(), f);
  } else if (std::strcmp(argv[1], "layout") == 0) {
    layout(f);
  } else {
    std::fclose(f);
    return 2;
  }
  return std::fclose(f) == 0 ? 0 : 1;
}
