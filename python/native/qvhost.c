/*
 * qvhost: loops over libquorvel's exports for the Python package, where a
 * Python-level loop over array elements would cost a microsecond per element.
 * A host like the examples: it calls only the functions of quorvel.h and adds
 * nothing to libquorvel. Its own functions are prefixed qvh_.
 */
#include <stddef.h>
#include <stdint.h>

#include "quorvel.h"

#if defined(_WIN32) || defined(__CYGWIN__)
#define QVH_API __declspec(dllexport)
#else
#define QVH_API __attribute__((visibility("default")))
#endif

/* Appends m couplings (i[k], j[k], w[k]) in order; the number appended before
 * the first refusal (m when all were taken). */
QVH_API uint64_t qvh_couple(QvBuilder *b, uint64_t m, const uint32_t *i, const uint32_t *j,
                            const double *w) {
  for (uint64_t k = 0; k < m; ++k) {
    if (!qv_builder_couple(b, i[k], j[k], w[k])) {
      return k;
    }
  }
  return m;
}

/* Adds field h[k] to spin k for the n spins, skipping zeros (adding 0 changes
 * nothing); the number of spins done before the first refusal (n when all). */
QVH_API uint32_t qvh_bias(QvBuilder *b, uint32_t n, const double *h) {
  for (uint32_t k = 0; k < n; ++k) {
    if (h[k] != 0.0 && !qv_builder_bias(b, k, h[k])) {
      return k;
    }
  }
  return n;
}

/* Copies collected states first .. first+count-1, n spins each, into
 * out[count*n]; the number of states copied before one came back short. */
QVH_API uint32_t qvh_states(QvSim *s, uint32_t first, uint32_t count, uint32_t n, int8_t *out) {
  for (uint32_t k = 0; k < count; ++k) {
    if (qv_samples_state(s, first + k, out + (size_t)k * n, n) != n) {
      return k;
    }
  }
  return count;
}

/* Energies of count states of n spins each (states[count*n]) under the Hubo's
 * terms, written to out[count]; the Hubo's spins are left at the last state.
 * The number of states done before one was refused. */
QVH_API uint32_t qvh_hubo_energies(QvHubo *h, uint32_t count, uint32_t n, const int8_t *states,
                                   double *out) {
  for (uint32_t k = 0; k < count; ++k) {
    if (!qv_hubo_set_spins(h, states + (size_t)k * n, n)) {
      return k;
    }
    out[k] = qv_hubo_energy(h);
  }
  return count;
}
