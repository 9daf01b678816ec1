/*
 * quorvel: numerical library for problems over +1/-1 spins.
 *
 * The one public header. Every function is a flat C export; handles are opaque.
 * Conventions shared by every export:
 *  - A null handle changes nothing and gives the empty value named in the
 *    comment (NaN for reals, 0 for counts and flags, null for pointers,
 *    0xFFFFFFFF for indices).
 *  - Copy-out: with a null destination the full length is returned; otherwise
 *    min(capacity, length) elements are copied and that number returned. No
 *    terminator is written.
 *  - A spin array passed in must have exactly the handle's spin count and hold
 *    only +1 and -1, else the call returns its empty value and changes nothing.
 *  - Energies follow E(s) = -sum_i h_i s_i - sum_{i<j} J_ij s_i s_j.
 */
#ifndef QUORVEL_H
#define QUORVEL_H

#include <stdint.h>

#if defined(QV_BUILDING_LIBRARY)
#define QV_API __attribute__((visibility("default")))
#else
#define QV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handles. */
typedef struct QvSim QvSim;         /* a pairwise spin problem with its state and results */
typedef struct QvBuilder QvBuilder; /* a coupling-graph builder */
typedef struct QvModel QvModel;     /* a constrained model */

/* ---- Graph builder ------------------------------------------------------ */

/* New builder for n spins (fields 0, no couplings); null when n = 0. */
QV_API QvBuilder *qv_builder_new(uint32_t n);
/* h_i += h; 1, or 0 when b is null, h is not finite or i >= n. */
QV_API uint32_t qv_builder_bias(QvBuilder *b, uint32_t i, double h);
/* Appends coupling (i, j, J); 1, or 0 when b is null, i = j, J not finite, or an index >= n. */
QV_API uint32_t qv_builder_couple(QvBuilder *b, uint32_t i, uint32_t j, double J);
/* Consumes the builder and returns a new Sim at beta with seed; null when b is null. */
QV_API QvSim *qv_builder_build(QvBuilder *b, double beta, uint64_t seed);
/* Releases a builder that was not built; null accepted. */
QV_API void qv_builder_free(QvBuilder *b);

/* ---- Sim basics ---------------------------------------------------------- */

/* Energy of the current spins; NaN for null. */
QV_API double qv_energy(QvSim *s);
/* Local field h_i + sum_j J_ij s_j; NaN for null or i >= n. */
QV_API double qv_field(QvSim *s, uint32_t i);
/* Mean spin; NaN for null (and for n = 0). */
QV_API double qv_magnetization(QvSim *s);
/* Spin count n; 0 for null. */
QV_API uint32_t qv_len(QvSim *s);
/* Spin count n (same as qv_len); 0 for null. */
QV_API uint32_t qv_nodes(QvSim *s);
/* Pointer to the n spin bytes, valid until qv_free; null for null. */
QV_API const int8_t *qv_spins(QvSim *s);
/* Copies len spins in; 1, or 0 (nothing changed) for null, len != n or a byte not +1/-1. */
QV_API uint32_t qv_set_spins(QvSim *s, const int8_t *src, uint32_t len);
/* Sets beta, unchecked; nothing for null. */
QV_API void qv_set_beta(QvSim *s, double beta);
/* Ground energy known by construction; NaN for null or unknown. */
QV_API double qv_ground_energy(QvSim *s);
/* Releases the Sim and all its results; null accepted. */
QV_API void qv_free(QvSim *s);
/* Workers used by the last qv_sweep_par; 0 for null or before the first. */
QV_API uint32_t qv_threads_used(QvSim *s);
/* Logical processors of the process; 1 when unknown. */
QV_API uint32_t qv_hardware_threads(void);
/* The calling thread's scratch buffer of at least n bytes; never null. */
QV_API uint8_t *qv_scratch(uint32_t n);

/* ---- Energy ledger and price table ------------------------------------- */

/* Spin updates counted by the Sim's ledger; 0 for null. */
QV_API uint64_t qv_ledger_updates(QvSim *s);
/* The ledger priced with the Q7 row in joules; 0.0 for null. */
QV_API double qv_ledger_joules_q7(QvSim *s);
/* Number of price rows (3). */
QV_API uint32_t qv_prices_count(void);
/* Copy-out of the row's name; 0 when row > 2. */
QV_API uint64_t qv_prices_name(uint32_t row, uint8_t *dst, uint32_t cap);
/* Copy-out of the row's source text; 0 when row > 2. */
QV_API uint64_t qv_prices_source(uint32_t row, uint8_t *dst, uint32_t cap);
/* Joules per spin update of the row; NaN when unstated or row > 2. */
QV_API double qv_prices_e_sample(uint32_t row);
/* Joules per read of the row; NaN when unstated or row > 2. */
QV_API double qv_prices_e_read(uint32_t row);
/* Joules per write of the row; NaN when unstated or row > 2. */
QV_API double qv_prices_e_write(uint32_t row);
/* Reflash-rate cap in Hz; NaN when absent or row > 2. */
QV_API double qv_prices_reflash_hz_cap(uint32_t row);

/* ---- Gibbs sweeps and annealing ----------------------------------------- */

/* (section: sampling) */

/* Runs n serial heat-bath sweeps continuing the chain at the Sim's beta; the new sweep count, 0 for null. */
QV_API uint64_t qv_sweep(QvSim *s, uint32_t n);
/* Runs n colour-class sweeps on up to `threads` workers (0: all processors); the new sweep count, 0 for null. */
QV_API uint64_t qv_sweep_par(QvSim *s, uint32_t n, uint32_t threads);
/* Anneals along a geometric beta ladder, keeping the best state; its energy, or NaN (unchanged) for null or bad arguments. */
QV_API double qv_anneal(QvSim *s, double beta_start, double beta_end, uint32_t rungs, uint32_t sweeps);

/* ---- Samples and certificate -------------------------------------------- */

/* (section: samples) */

/* ---- Lattice and planted instances, GPU layout and shader --------------- */

/* (section: instances) */

/* ---- Constrained models -------------------------------------------------- */

/* (section: model builder) */

/* ---- Compiling, answers and solving ------------------------------------- */

/* (section: model solving) */

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_H */
