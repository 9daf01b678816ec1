/* A Windows host that loads quorvel.dll at run time instead of linking an
 * import library: LoadLibraryA, GetProcAddress for the exports it calls,
 * a per-thread buffer of the library's (whose release runs when the thread
 * ends), FreeLibrary, and a clean exit after the DLL is gone. */
#include <math.h>
#include <stdio.h>
#include <windows.h>

#include "quorvel.h"

typedef QvBuilder *(*builder_new_fn)(uint32_t);
typedef uint32_t (*builder_couple_fn)(QvBuilder *, uint32_t, uint32_t, double);
typedef uint32_t (*builder_bias_fn)(QvBuilder *, uint32_t, double);
typedef QvSim *(*builder_build_fn)(QvBuilder *, double, uint64_t);
typedef uint32_t (*set_spins_fn)(QvSim *, const int8_t *, uint32_t);
typedef double (*energy_fn)(QvSim *);
typedef uint8_t *(*scratch_fn)(uint32_t);
typedef void (*free_fn)(QvSim *);

/* GetProcAddress gives a generic function pointer; the detour through
 * void (*)(void) converts it without a cast between unrelated types. */
#define QV_LOOKUP(dll, type, name) ((type)(void (*)(void))GetProcAddress((dll), (name)))

int main(void) {
  HMODULE dll = LoadLibraryA("quorvel.dll");
  builder_new_fn builder_new;
  builder_couple_fn builder_couple;
  builder_bias_fn builder_bias;
  builder_build_fn builder_build;
  set_spins_fn set_spins;
  energy_fn energy;
  scratch_fn scratch;
  free_fn sim_free;
  QvBuilder *b;
  QvSim *s;
  int8_t spins[2] = {1, -1};
  uint8_t *buffer;
  if (!dll) return 1;
  builder_new = QV_LOOKUP(dll, builder_new_fn, "qv_builder_new");
  builder_couple = QV_LOOKUP(dll, builder_couple_fn, "qv_builder_couple");
  builder_bias = QV_LOOKUP(dll, builder_bias_fn, "qv_builder_bias");
  builder_build = QV_LOOKUP(dll, builder_build_fn, "qv_builder_build");
  set_spins = QV_LOOKUP(dll, set_spins_fn, "qv_set_spins");
  energy = QV_LOOKUP(dll, energy_fn, "qv_energy");
  scratch = QV_LOOKUP(dll, scratch_fn, "qv_scratch");
  sim_free = QV_LOOKUP(dll, free_fn, "qv_free");
  if (!builder_new || !builder_couple || !builder_bias || !builder_build || !set_spins || !energy ||
      !scratch || !sim_free)
    return 2;
  b = builder_new(2);
  if (!b || builder_couple(b, 0, 1, 2.0) != 1 || builder_bias(b, 0, 0.5) != 1) return 4;
  s = builder_build(b, 1.0, 7);
  if (!s || set_spins(s, spins, 2) != 1) return 5;
  if (energy(s) != 1.5 || isnan(energy(NULL)) == 0) return 6;
  buffer = scratch(64);
  if (!buffer) return 7;
  buffer[63] = 1;
  sim_free(s);
  if (!FreeLibrary(dll)) return 8;
  puts("DLL loaded, called and released");
  return 0;
}
