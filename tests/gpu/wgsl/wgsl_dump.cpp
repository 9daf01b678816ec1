// Writes what the WGSL checks need from the library, through the public C
// interface only: "shader FILE" writes the shader text, "layout FILE" the GPU
// buffers of a small problem as JSON, and "gpu FILE" the shader, the buffers
// of a larger problem and the spins and fields that the CPU transcription of
// the shader reaches after a number of sweeps, as JSON for a GPU run.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel.h"
#include "shader_cpu.h"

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

// A 16 x 16 torus with uneven couplings and fields, and a diagonal in every
// fifth cell, so that it needs more than two colour classes, its rows carry
// padding and its classes span more than one workgroup of 64.
QvSim* larger_problem() {
  const std::uint32_t L = 16;
  QvBuilder* b = qv_builder_new(L * L);
  std::uint32_t x32 = 12345;
  auto next = [&] {  // a small LCG is enough to vary the values
    x32 = x32 * 1664525u + 1013904223u;
    return static_cast<double>(x32 >> 8) / 16777216.0 * 2.0 - 1.0;
  };
  for (std::uint32_t y = 0; y < L; ++y)
    for (std::uint32_t x = 0; x < L; ++x) {
      const std::uint32_t v = x + L * y;
      qv_builder_couple(b, v, (x + 1) % L + L * y, next());
      qv_builder_couple(b, v, x + L * ((y + 1) % L), next());
      if ((x + y) % 5 == 0) qv_builder_couple(b, v, (x + 1) % L + L * ((y + 1) % L), next());
      qv_builder_bias(b, v, 0.5 * next());
    }
  return qv_builder_build(b, 0.9, 31);
}

void text(std::FILE* f, const char* name, std::string_view s) {
  std::fprintf(f, "\"%s\":\"", name);
  for (char ch : s) {
    if (ch == '\n') std::fputs("\\n", f);
    else if (ch == '"' || ch == '\\') std::fprintf(f, "\\%c", ch);
    else std::fputc(ch, f);
  }
  std::fputc('"', f);
}

void buffers(std::FILE* f, QvSim* s, double beta) {
  const std::uint32_t n = qv_len(s), k = qv_gpu_k(s);
  std::fprintf(f, "\"n\":%u,\"k\":%u,\"beta\":%.17g,", n, k, beta);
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
  std::fprintf(f, "]");
}

void layout(std::FILE* f) {
  QvSim* s = small_problem();
  std::fputc('{', f);
  buffers(f, s, 0.7);
  std::fprintf(f, "}\n");
  qv_free(s);
}

// Runs `sweeps` sweeps of the transcription, one dispatch per class with
// step = the sweep index, and records the result for the GPU to match.
void gpu_run(std::FILE* f) {
  const double beta = 0.9;
  const std::uint32_t sweeps = 40;
  QvSim* s = larger_problem();
  const shader_cpu::Layout L = shader_cpu::read_layout(s);
  std::vector<std::int32_t> spin(qv_spins(s), qv_spins(s) + L.n);
  std::vector<float> dbg(L.n, 0.0f);
  for (std::uint32_t step = 0; step < sweeps; ++step)
    for (std::uint32_t c = 0; c < L.classes.size(); ++c)
      shader_cpu::dispatch(L, c, step, static_cast<float>(beta), spin, dbg);
  std::fputc('{', f);
  text(f, "shader", std::string_view(reinterpret_cast<const char*>(qv_shader()), qv_shader_len()));
  std::fprintf(f, ",\"sweeps\":%u,", sweeps);
  buffers(f, s, beta);
  std::fputc(',', f);
  array(f, "expected_spins", spin.data(), spin.size(), "%d");
  std::fputc(',', f);
  array(f, "expected_dbg", dbg.data(), dbg.size(), "%.9g");
  std::fprintf(f, "}\n");
  qv_free(s);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: wgsl_dump shader|layout|gpu FILE\n");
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
  } else if (std::strcmp(argv[1], "gpu") == 0) {
    gpu_run(f);
  } else {
    std::fclose(f);
    return 2;
  }
  return std::fclose(f) == 0 ? 0 : 1;
}
