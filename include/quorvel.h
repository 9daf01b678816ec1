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

/* Linkage of the exports. On Windows a host that links quorvel.dll (through
 * quorvel.lib or libquorvel.dll.a) sees them as dllimport; a host that links
 * the static library defines QV_STATIC. MSVC-style compilers take the
 * __declspec spelling, GCC-style ones the attribute. */
#if defined(_WIN32) || defined(__CYGWIN__)
#if defined(QV_STATIC)
#define QV_API
#elif defined(_MSC_VER) || !defined(__GNUC__)
#if defined(QV_BUILDING_LIBRARY)
#define QV_API __declspec(dllexport)
#else
#define QV_API __declspec(dllimport)
#endif
#elif defined(QV_BUILDING_LIBRARY)
#define QV_API __attribute__((dllexport))
#else
#define QV_API __attribute__((dllimport))
#endif
#elif defined(QV_BUILDING_LIBRARY)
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
typedef struct QvHubo QvHubo;       /* a spin polynomial of any order with its own spins */

/* ---- Graph builder ------------------------------------------------------ */

/* New builder for n spins (fields 0, no couplings); null when n = 0 or a Sim of n spins could not be held. */
QV_API QvBuilder *qv_builder_new(uint32_t n);
/* h_i += h; 1, or 0 when b is null, h is not finite or i >= n. */
QV_API uint32_t qv_builder_bias(QvBuilder *b, uint32_t i, double h);
/* Appends coupling (i, j, J); 1, or 0 (builder unchanged) when b is null, i = j, J not finite, an index >= n, or the Sim could not be built with one more coupling. */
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
/* Logical processors this process may run on (its affinity mask), else the machine's count; 1 when unknown. */
QV_API uint32_t qv_hardware_threads(void);
/* The calling thread's scratch buffer of at least n bytes; null (buffer unchanged) when n bytes cannot be held. */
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
/* Anneals along a geometric beta ladder, keeping the best state; its energy, or NaN (unchanged) for null, bad arguments or a ladder of rungs too long to hold. Leaves the Sim's beta at beta_end: call qv_set_beta before sampling (qv_sweep, qv_collect) at another beta. */
QV_API double qv_anneal(QvSim *s, double beta_start, double beta_end, uint32_t rungs, uint32_t sweeps);

/* ---- Samples and certificate -------------------------------------------- */

/* (section: samples) */

/* Draws samples states of the Sim's chain (burn_in sweeps, then thin apart) and certifies them; 1, or 0 (nothing changed) for null, samples < 16 or too large to hold, counting per draw 96 bytes and per spin 2 for the state and 4 for the certificate's pseudo-likelihood pair, 9 when the doubled local fields of all states can take more than 4096 values. */
QV_API uint32_t qv_collect(QvSim *s, uint32_t burn_in, uint32_t samples, uint32_t thin);
/* qv_collect(s, 0, samples, thin); 1, or 0 as qv_collect. */
QV_API uint32_t qv_certify(QvSim *s, uint32_t samples, uint32_t thin);
/* Number of collected states; 0 for null or no samples. */
QV_API uint32_t qv_samples_len(QvSim *s);
/* Copy-out of collected state i; 0 for null, no samples or i >= qv_samples_len. */
QV_API uint64_t qv_samples_state(QvSim *s, uint32_t i, int8_t *dst, uint32_t cap);
/* Lowest collected energy (first minimum); NaN for null, no samples or an empty set. */
QV_API double qv_samples_best_energy(QvSim *s);
/* Integrated autocorrelation time of the collected chain: the larger of the energy's and the magnetisation's, +inf when either never changes; NaN for null or no samples. It sees only the moves the chain makes, so a chain that never leaves one valley has a short tau. */
QV_API double qv_samples_chain_tau(QvSim *s);

/* The standard errors of the four estimates below take the draws for one
 * chain in equilibrium: tau is the larger of the series' own integrated
 * autocorrelation time and qv_samples_chain_tau, the effective size is
 * N / (2 tau) (1 when tau is infinite) and the error sqrt(sample variance /
 * effective size). They hold only when the chain explores the whole
 * distribution. A chain that stays in one valley sees only that valley's
 * fluctuations and reports errors far too small, which more draws do not
 * mend: qv_ising2d_new(4, 1.0, 1.0, 5000) then qv_collect(s, 1000, 10000, 1)
 * gives m = 0.99928 +- 1.09e-4 (effective size 8945, tau 0.56) where the
 * exact value is 0, and with a field of 0.1 at beta 1, 40 of 100 chains stayed
 * in the sector against the field and none had even the energy within 2
 * errors. Check by comparing chains from different seeds: where chains were
 * trapped, 29 or 30 of 50 pairs of seeds differed in m by more than 3
 * combined errors; where they mixed, no pair did. */

/* Writes the energy's mean, standard error, effective size, tau to out[0..4); 1, or 0 (nothing written) for null, no samples or null out. The tau and effective size are those of the error, so for the energy they are qv_samples_chain_tau's, not the energy's own. Each draw's energy is computed from its state as qv_energy computes it, and the mean is their sum in draw order over N: draws that all share one energy that is not a whole number can give a mean off by rounding and an error of that size, not 0 (qv_ising2d_new(4, 0.95, 3.0, 1) then qv_collect(s, 1000, 10000, 1): 10^4 draws of one state of energy -30.399999999999984 give -30.399999999999661 +- 3.2e-13). */
QV_API uint32_t qv_samples_mean_energy(QvSim *s, double *out);
/* As qv_samples_mean_energy for the per-state magnetisation; 1, or 0. Without fields the exact value is 0 by symmetry, so a mean near +-1 with a small error marks a chain held in one valley (the 4 x 4 ferromagnet at beta 1: 100 of 100 runs of 10^4 draws, their errors about 10^4 times too small). */
QV_API uint32_t qv_samples_magnetization(QvSim *s, double *out);
/* As qv_samples_mean_energy for spin i; 1, or 0 (also when i >= width). A spin that never flipped gives +-1 with an error of exactly 0 (effective size 1, tau +inf), as on the 4 x 4 ferromagnet at beta 2 in 100 of 100 runs, where the exact value is 0. */
QV_API uint32_t qv_samples_mean_spin(QvSim *s, uint32_t i, double *out);
/* As qv_samples_mean_energy for s_i * s_j; 1, or 0 (also when i or j >= width). Taken with the chain's tau, the error of an observable that changes faster than the chain, as the energy and neighbour correlations do near a critical beta, is conservative: up to 7 times its spread in the runs measured. */
QV_API uint32_t qv_samples_correlation(QvSim *s, uint32_t i, uint32_t j, double *out);
/* Number of distinct collected states; 0 for null or no samples. */
QV_API uint32_t qv_samples_distinct(QvSim *s);
/* Distinct states with energy <= lowest + tol (tol <= 0 or NaN counts as 0); 0 for null or no samples. */
QV_API uint32_t qv_samples_degeneracy(QvSim *s, double tol);

/* The certificate runs tests on the draws, and qv_cert_passed means only
 * that none raised a finding. The interval of the fitted beta is honest: it
 * held the requested beta in 93 to 100% of runs, trapped chains included.
 * The total variation is judged against its floor 0.5 sqrt(2^n / ESS): a
 * distance below the floor goes unseen, and a floor of 1 or more raises the
 * too-few finding instead, so (ESS being at most the draw count) no run of n
 * spins with 2^(n-2) draws or fewer can pass; at 16 spins and 10^4 draws all
 * 100 runs got it, well-mixed ones included. At 9 spins a chain stuck in one
 * valley can pass: qv_ising2d_new(3, 1.0, 1.0, 1016) then qv_collect(s, 100,
 * 1000, 1) passes with tv 0.5011 under the floor 0.6592, while
 * m = -0.998 +- 0.0016 and the exact value is 0. The autocorrelation finding
 * sees only the moves a chain makes, so a chain that never crosses between
 * valleys looks well mixed: it was raised on 6 of 200 such runs of 9 spins
 * and on none of 200 of 16 spins. */

/* Fitted effective beta of the collected draws; NaN for null, no certificate or no fit. */
QV_API double qv_cert_beta_eff(QvSim *s);
/* Lower end of its 95% interval (1.96 standard errors of the fit, times sqrt(2 tau) when tau is finite and above 0.5); NaN for null or no certificate. */
QV_API double qv_cert_beta_lo(QvSim *s);
/* Upper end of its 95% interval; NaN for null or no certificate. */
QV_API double qv_cert_beta_hi(QvSim *s);
/* Integrated autocorrelation time judged, the same as qv_samples_chain_tau; NaN for null or no certificate. */
QV_API double qv_cert_tau(QvSim *s);
/* Effective sample size N / (2 tau), 1 when tau is infinite; NaN for null or no certificate. */
QV_API double qv_cert_ess(QvSim *s);
/* Total variation to the exact distribution (n <= 20); NaN for null, no certificate or not computed. */
QV_API double qv_cert_tv(QvSim *s);
/* Sampling-noise floor 0.5 sqrt(2^n / max(ESS, 1)) of that total variation: a larger distance raises a finding, a floor of 1 or more the too-few finding; NaN for null, no certificate or not computed. */
QV_API double qv_cert_floor(QvSim *s);
/* Number of findings; 0 for null or no certificate. */
QV_API uint32_t qv_cert_findings(QvSim *s);
/* Copy-out of the text of finding i; 0 for null, no certificate or i >= qv_cert_findings. */
QV_API uint64_t qv_cert_finding(QvSim *s, uint32_t i, uint8_t *dst, uint32_t cap);
/* 1 when a certificate exists and has no finding; 0 otherwise and for null. No finding does not prove the draws good: a chain stuck in one valley can pass (see above). */
QV_API uint32_t qv_cert_passed(QvSim *s);

/* ---- Lattice and planted instances, GPU layout and shader --------------- */

/* (section: instances) */

/* New L x L torus (spins x + L*y) with coupling J to right and lower
 * neighbours; null when L >= 65536 or its L*L spins and 2*L*L couplings
 * cannot be held (L = 0 gives a Sim with 0 spins). */
QV_API QvSim *qv_ising2d_new(uint32_t L, double J, double beta, uint64_t seed);
/* New planted frustrated-loop instance on an L x L torus with known ground
 * energy -2*loops; null unless 3 <= L < 65536 and loops >= 1, or when its
 * L*L spins and 4*loops couplings cannot be held. */
QV_API QvSim *qv_planted_frustrated(uint32_t L, uint32_t loops, uint64_t seed, double beta);
/* New planted Wishart instance of n spins with round(alpha*n) columns and known
 * ground energy; null unless n >= 3 and alpha is positive and finite, or when
 * its n*round(alpha*n) Gaussian entries with its n(n-1)/2 couplings cannot be held. */
QV_API QvSim *qv_planted_wishart(uint32_t n, double alpha, uint64_t seed, double beta);
/* Spontaneous magnetisation of the square-lattice ferromagnet (J = 1) at beta,
 * which depends on |beta| only; 0.0 for |beta| at or below the critical beta,
 * NaN for NaN. */
QV_API double qv_onsager(double beta);
/* Neighbour table, n*k entries (padding slots point at their own row), valid
 * until qv_free; null for null or when the layout exceeds u32 indexing or
 * cannot be held. */
QV_API const uint32_t *qv_gpu_nbr(QvSim *s);
/* Couplings as f32, n*k entries (0 in padding), valid until qv_free; null for
 * null or when the layout exceeds u32 indexing or
 * cannot be held. */
QV_API const float *qv_gpu_w(QvSim *s);
/* Fields as f32, n entries, valid until qv_free; null for null or when the
 * layout exceeds u32 indexing or cannot be held. */
QV_API const float *qv_gpu_h(QvSim *s);
/* Row width k of the GPU layout (largest degree, at least 1); 0 for null or
 * when the layout exceeds u32 indexing or
 * cannot be held. */
QV_API uint32_t qv_gpu_k(QvSim *s);
/* Number of colour classes; 0 for null or when the layout exceeds u32 indexing or
 * cannot be held. */
QV_API uint32_t qv_gpu_classes(QvSim *s);
/* Size of colour class c; 0 for null, c out of range, or a layout beyond u32 indexing or too large to hold. */
QV_API uint32_t qv_gpu_class_len(QvSim *s, uint32_t c);
/* The vertices of colour class c, ascending, valid until qv_free; null for
 * null, c out of range, or a layout beyond u32 indexing or too large to hold. */
QV_API const uint32_t *qv_gpu_class_ptr(QvSim *s, uint32_t c);
/* The WGSL block-Gibbs compute shader, UTF-8, not terminated, valid until the
 * library is unloaded; never null. */
QV_API const uint8_t *qv_shader(void);
/* Length in bytes of the text at qv_shader. */
QV_API uint32_t qv_shader_len(void);

/* ---- Constrained models -------------------------------------------------- */

/* (section: model builder) */

/* New empty model (penalty 2.0, automatic); null only if allocation fails. */
QV_API QvModel *qv_model_new(void);
/* Releases the model and everything in it; null accepted. */
QV_API void qv_model_free(QvModel *m);
/* Copy-out of the model's message; 0 for null. Only the refusals marked (message) in a comment set it; the others, and every reader, leave the text as it was, so it may describe an older call. A success leaves it too, except that a successful qv_model_equal, qv_model_not_equal, qv_model_fix, qv_model_compile or qv_model_solve_by empties it. */
QV_API uint32_t qv_model_error(QvModel *m, uint8_t *dst, uint32_t cap);
/* The penalty weight in force; NaN for null. */
QV_API double qv_model_penalty(QvModel *m);
/* Fixes the penalty weight to p (positive, finite); 1, or 0 for null or a refused p (message). The automatic weight, 2 x the largest merged objective coefficient, is too weak when a variable takes part in many objective terms (a max-cut written with one-hot binaries, say): answers then come back undecoded (qv_model_feasible 0, values INT64_MIN), and no caveat warns of it. A first guess is p above the largest total |coefficient| of the objective terms a single variable takes part in; it is not a bound, so raise p until answers decode (see the README for a model whose answer decodes only from 4.5, where that guess gives 3.5). */
QV_API uint32_t qv_model_fixed_penalty(QvModel *m, double p);

/* New binary variable (one-hot); its index, or 0xFFFFFFFF for null. */
QV_API uint32_t qv_model_binary(QvModel *m);
/* New categorical variable of k values (one-hot); its index, or 0xFFFFFFFF for null or k < 2 (no message). */
QV_API uint32_t qv_model_categorical(QvModel *m, uint32_t k);
/* The same with encoding 0 one-hot, 1 binary, 2 domain-wall; 0xFFFFFFFF for null, a bad encoding (message) or k < 2 (no message). Where each may appear, checked at compile: one-hot anywhere; domain-wall only in qv_model_equal, qv_model_not_equal and qv_model_fix; binary nowhere (it can only be declared, whatever the compile error's advice says), except in an equal or not_equal with a variable that shares none of its values, which adds no term. That error names encoding 0 Encoding::OneHot. */
QV_API uint32_t qv_model_categorical_as(QvModel *m, uint32_t k, uint32_t encoding);
/* New integer variable lo..=hi (one-hot); its index, or 0xFFFFFFFF for null or lo >= hi (no message). */
QV_API uint32_t qv_model_integer(QvModel *m, int64_t lo, int64_t hi);
/* The same with an encoding, which may appear where qv_model_categorical_as says; 0xFFFFFFFF for null, a bad encoding (message) or lo >= hi (no message). */
QV_API uint32_t qv_model_integer_as(QvModel *m, int64_t lo, int64_t hi, uint32_t encoding);
/* Renames variable var to the UTF-8 bytes; 1, or 0 for null, an unknown var or null bytes (no message), bad UTF-8 or a taken name (message). */
QV_API uint32_t qv_model_name(QvModel *m, uint32_t var, const uint8_t *bytes, uint32_t len);

/* Appends the pending literal (var = value) with weight 1; 1, or 0 for null, an unknown var (no message) or a value outside its domain (message). */
QV_API uint32_t qv_model_lit(QvModel *m, uint32_t var, int64_t value);
/* Appends the pending literal (var = value) with weight w; 1, or 0 for null, a non-finite w (message), an unknown var (no message) or a value outside its domain (message). */
QV_API uint32_t qv_model_lit_weighted(QvModel *m, uint32_t var, int64_t value, double w);
/* Appends (var = its smallest value) with weight 1; 1, or 0 for null or an unknown var (message). */
QV_API uint32_t qv_model_var(QvModel *m, uint32_t var);
/* Number of pending literals; 0 for null. */
QV_API uint32_t qv_model_lits(QvModel *m);
/* Empties the pending literals and weights; 1, or 0 for null. */
QV_API uint32_t qv_model_lits_clear(QvModel *m);

/* Hard constraint: a and b take the same value (repeated or in cycles as well; its lowering shifts every valid assignment's energy, with ancillas at their best, by one constant that grows with the reduction where a domain-wall variable takes part, see the README). Between variables that share no value it adds no term, compiles whatever the encodings and never holds. 1 (message emptied), or 0 for null, a = b or an unknown variable (message). */
QV_API uint32_t qv_model_equal(QvModel *m, uint32_t a, uint32_t b);
/* Hard constraint: a and b take different values (between variables that share no value it adds no term and compiles whatever the encodings); 1 (message emptied), or 0 for null, a = b or an unknown variable (message). */
QV_API uint32_t qv_model_not_equal(QvModel *m, uint32_t a, uint32_t b);
/* Hard constraint: var takes value; 1 (message emptied), or 0 for null, an unknown var or a value outside its domain (message). */
QV_API uint32_t qv_model_fix(QvModel *m, uint32_t var, int64_t value);
/* Hard: exactly k of the first min(count, 4) literals (a..d = value) hold; 1, or 0 for null, a value outside a variable's domain (message), an unknown variable, fewer than 2 literals or k above their number (no message). */
QV_API uint32_t qv_model_cardinality(QvModel *m, uint32_t count, uint32_t k, int64_t value, uint32_t a, uint32_t b, uint32_t c, uint32_t d);
/* Hard: at most k of those literals hold; 1, or 0 as qv_model_cardinality. */
QV_API uint32_t qv_model_at_most(QvModel *m, uint32_t count, uint32_t k, int64_t value, uint32_t a, uint32_t b, uint32_t c, uint32_t d);
/* Hard: at least k of those literals hold; 1, or 0 as qv_model_cardinality. */
QV_API uint32_t qv_model_at_least(QvModel *m, uint32_t count, uint32_t k, int64_t value, uint32_t a, uint32_t b, uint32_t c, uint32_t d);
/* Hard counting constraint over the pending literals (consumed): kind 0 exactly k hold, 1 at most k, 2 at least k, 3 exactly one, 4 at most one, 5 all different (over the literals' variables, each once; values not used); k is ignored for kinds 3 to 5. 1, or 0 for null or a refusal (message). */
QV_API uint32_t qv_model_close(QvModel *m, uint32_t kind, uint32_t k);
/* The same, soft with a positive price; kinds as qv_model_close; 1, or 0 for null or a refusal (message). A broken one is charged price x amount^2, except at most one (price x c(c - 1) for c literals holding) and all different (2 x price per pair that take one value): see qv_model_soft_cost. */
QV_API uint32_t qv_model_close_soft(QvModel *m, uint32_t kind, uint32_t k, double price);
/* Hard weighted row (0 <=, 1 >=, 2 =) over the pending literals (consumed); 1, or 0 for null or a refusal (message). */
QV_API uint32_t qv_model_close_linear(QvModel *m, uint32_t relation, double rhs);
/* The same, soft with a positive price; 1, or 0 for null or a refusal (message). A broken row is charged price x amount^2 in the row's own units. A soft row that no assignment keeps (x >= 2 over a binary, 2x + 2y = 3) compiles all the same, as price x (its miss)^2, with a caveat that says so and, where the row's range shows it, the least such cost; made hard it is refused at compile. */
QV_API uint32_t qv_model_close_linear_soft(QvModel *m, uint32_t relation, double rhs, double price);
/* Makes the last constraint soft with a positive price; 1, or 0 for null, a bad price or no constraint (message). What a broken soft constraint is charged depends on its kind: see qv_model_soft_cost. */
QV_API uint32_t qv_model_soften_last(QvModel *m, double price);

/* Objective term coef * [var = value] (maximised when maximise != 0); 1, or 0 for null, a non-finite coef or an unknown var (no message), or a value outside its domain (message). */
QV_API uint32_t qv_model_objective_term(QvModel *m, uint32_t maximise, double coef, uint32_t var, int64_t value);
/* Objective term coef * [var_a = value_a][var_b = value_b]; 1, or 0 for null or refused arguments (message). */
QV_API uint32_t qv_model_objective_pair(QvModel *m, uint32_t maximise, double coef, uint32_t var_a, int64_t value_a, uint32_t var_b, int64_t value_b);
/* Objective term coef * product of the pending literals (consumed); 1, or 0 for null, no pending literal or a non-finite coef (message). */
QV_API uint32_t qv_model_objective_product(QvModel *m, uint32_t maximise, double coef);
/* 1 when the current answer carries an objective value; 0 for null or no answer. */
QV_API uint32_t qv_model_has_objective(QvModel *m);
/* The current answer's objective value; NaN for null, no answer or no objective. */
QV_API double qv_model_objective(QvModel *m);

/* ---- Compiling, answers and solving ------------------------------------- */

/* (section: model solving) */

/* Compiles the model; the spin count (ancillas included), or 0 for null or a refusal (message), among them a problem whose compile could not be held; a success empties the message. Drops earlier answers; a refusal also drops the earlier compile. Hard constraints and encodings get the penalty weight of qv_model_penalty; when every answer comes back undecoded or infeasible, that weight is too weak for the model: see qv_model_fixed_penalty. */
QV_API uint32_t qv_model_compile(QvModel *m);
/* Number of caveats of the compiled model; 0 for null or not compiled. */
QV_API uint32_t qv_model_caveats(QvModel *m);
/* Copy-out of caveat i; 0 for null, not compiled or i out of range. */
QV_API uint64_t qv_model_caveat(QvModel *m, uint32_t i, uint8_t *dst, uint32_t cap);
/* Ancilla spins added by the higher-order reduction; 0 for null or not compiled. */
QV_API uint32_t qv_model_ancillas(QvModel *m);
/* Copy-out of the compiled problem's qvp text; 0 for null or not compiled. Its stage lines are the compile's ladder (80 rungs from beta 0.05 to 6, 40 sweeps), not the one qv_model_solve runs. */
QV_API uint64_t qv_model_qvp(QvModel *m, uint8_t *dst, uint32_t cap);

/* max(runs, 1) anneals along the default ladder (120 rungs from beta 0.05 to 8, 40 sweeps; seeds 0, 1, ...); 1, or 0 (answers unchanged, no message) for null, not compiled or more answers than can be held. The ladder is in absolute beta, whatever the compiled couplings: when they are large (objective coefficients, slack penalties of linear rows) the chain is frozen from its first rung. Then start qv_model_solve_with's ladder below 1 / the largest |coupling| (the factor weights of qv_model_qvp), or use qv_model_solve_by. */
QV_API uint32_t qv_model_solve(QvModel *m, uint32_t runs);
/* The same along a geometric ladder (0 picks 0.05, 8.0, 120 rungs, 40 sweeps); 1, or 0 (no message) for null, not compiled, a refused ladder or more answers than can be held. */
QV_API uint32_t qv_model_solve_with(QvModel *m, uint32_t runs, double beta_min, double beta_max, uint32_t rungs, uint32_t sweeps);

/* Energy of the current answer in the compiled problem; NaN for null or no answer. */
QV_API double qv_model_energy(QvModel *m);
/* 1 when the current answer decodes fully and breaks no hard constraint; 0 otherwise or with no answer. */
QV_API uint32_t qv_model_feasible(QvModel *m);
/* The current answer's value of variable var; INT64_MIN for null, no answer, an unknown var or a variable renamed since the compile. */
QV_API int64_t qv_model_value(QvModel *m, uint32_t var);
/* Number of broken constraints of the current answer; 0 for null or no answer. */
QV_API uint32_t qv_model_violations(QvModel *m);
/* Copy-out of the text of violation i; 0 for null, no answer or i out of range. */
QV_API uint64_t qv_model_violation(QvModel *m, uint32_t i, uint8_t *dst, uint32_t cap);
/* How far violation i misses its constraint; NaN for null, no answer or i out of range. */
QV_API double qv_model_violation_amount(QvModel *m, uint32_t i);
/* 1 when violation i is of a hard constraint, 0 when soft; 1 for null, no answer or i out of range. */
QV_API uint32_t qv_model_violation_is_hard(QvModel *m, uint32_t i);
/* Sum of the soft violations' costs (price x amount^2); 0.0 for null, no answer or none. This is the report's measure, not always what the compiled problem charges, and answers are ranked by the compiled charge (their energy): a broken soft linear row, exactly_one, exactly, at_most or at_least is charged price x amount^2 and a not_equal its price, as reported; a broken equal or fix is charged its price whatever the amount; an at_most_one with c literals holding price x c(c - 1), not price x (c - 1)^2; an all_different 2 x price for each pair of its variables that take one value. So the best answer can differ from the assignment of least objective + soft cost (a soft fix(x, 3) at price 1 on an integer 0..3 with the objective -1.5 [x = 0] gives x = 0 at soft cost 9). */
QV_API double qv_model_soft_cost(QvModel *m);
/* Spin updates of the solve behind the current answer; 0 for null or no answer. */
QV_API uint64_t qv_model_cost_samples(QvModel *m);
/* State reads (in spins) of that solve; 0 for null or no answer. */
QV_API uint64_t qv_model_cost_reads(QvModel *m);
/* State writes of that solve; 0 for null or no answer. */
QV_API uint64_t qv_model_cost_writes(QvModel *m);
/* Those counters priced in joules per operation; NaN for null, no answer, or a non-finite price on a non-zero counter. */
QV_API double qv_model_joules(QvModel *m, double e_sample, double e_read, double e_write);

/* Number of answers of the last solve; 0 for null. */
QV_API uint32_t qv_model_answers(QvModel *m);
/* Answers that agree with the current one (same class, same energy); 0 for null or no answer. */
QV_API uint32_t qv_model_agreed(QvModel *m);
/* Answers compared for the current one; 0 for null or no answer. */
QV_API uint32_t qv_model_tries(QvModel *m);
/* 1 when the current answer's state is proved optimal (qv_model_solve_by method 3); 0 otherwise, for null or no answer. The proof is about the compiled spin problem, penalties included: it implies an optimal model answer only when that answer is feasible (qv_model_feasible). A proved answer that is infeasible or undecoded means the penalty is too weak for the model; raise it with qv_model_fixed_penalty and compile again. */
QV_API uint32_t qv_model_proved(QvModel *m);
/* Number of distinct clean assignments within tol of the best clean energy; 0 for null. */
QV_API uint32_t qv_model_optima(QvModel *m, double tol);
/* Makes optimum i (by energy, then assignment) the current answer; 1, or 0 for null or i out of range. */
QV_API uint32_t qv_model_select_optimum(QvModel *m, uint32_t i, double tol);

/* ---- ln Z by annealed importance sampling ---- */

/* AIS estimate of ln Z(beta) over rungs (below 2: 64) linear rungs from 0, sweeps (0: 2) per rung, chains (0: 128) runs, seeded by the Sim's seed; kept in the Sim and returned. NaN for null, beta not positive and finite, a beta whose ladder does not increase strictly, or rungs and chains too many to hold; the stored estimate is then unchanged. */
QV_API double qv_ln_z_ais(QvSim *s, double beta, uint32_t rungs, uint32_t sweeps, uint32_t chains);
/* Kish effective sample size (between 1 and the chains) of the stored AIS estimate; NaN for null or none stored. */
QV_API double qv_ln_z_ais_ess(QvSim *s);
/* Lower bound on ln Z holding with probability at least 1 - delta: the stored estimate minus ln(1/delta), rounded down; NaN for null, none stored, or delta not strictly between 0 and 1. */
QV_API double qv_ln_z_ais_lower(QvSim *s, double delta);

/* ---- Exact bucket elimination ---- */

/* Ground energy by min-sum elimination; NaN for null, or when the order's width passes width_limit or its tables cannot be held. */
QV_API double qv_exact_ground(QvSim *s, uint32_t width_limit);
/* Writes one ground state (n spins, ties resolved to -1) to dst[len]; 1, or 0 for null, dst null, len != n or too wide (dst untouched). */
QV_API uint32_t qv_exact_ground_state(QvSim *s, uint32_t width_limit, int8_t *dst, uint32_t len);
/* ln Z at beta (any beta) by sum-product elimination; NaN for null or too wide. */
QV_API double qv_exact_log_z(QvSim *s, double beta, uint32_t width_limit);
/* Writes P(s_i = +1) at beta for all n spins to dst[len]; 1, or 0 for null, dst null, beta not finite, len != n or too wide (dst untouched). Each of the 2n graphs with one spin clamped takes its own order, and too wide means one of those passes width_limit: it can be wider than qv_exact_width's (a 22-spin graph of width 6 needs limit 7 here). */
QV_API uint32_t qv_exact_marginals(QvSim *s, double beta, uint32_t width_limit, double *dst, uint32_t len);
/* Width of the elimination order chosen for the Sim's graph (low 32 bits); 0 for null. Every stored coupling counts as an edge, one of 0 included: K_100 with every J = 0 has width 99. */
QV_API uint32_t qv_exact_width(QvSim *s);

/* ---- Boltzmann machines ----------------------------------------------- */
/* Every qv_ebm_* export but qv_ebm_error empties this thread's EBM error text on entry and leaves its message there when it refuses. */
/* Restricted machine: visible units 0..visible-1, hidden after them, a zero coupling between every visible and every hidden unit; null when visible = 0 or the machine cannot be held. */
QV_API QvSim *qv_ebm_rbm(uint32_t visible, uint32_t hidden, double beta, uint64_t seed);
/* Deep machine: visible units, then nlayers layers (sizes in layers[0..nlayers)), zero couplings between adjacent layers only; null when visible = 0, layers is null, nlayers = 0 or the machine cannot be held. */
QV_API QvSim *qv_ebm_dbm(uint32_t visible, const uint32_t *layers, uint32_t nlayers, double beta, uint64_t seed);
/* Number of bars-and-stripes rows (2^(side+1) - 2) of side*side spins; out null writes nothing, else writes every row back to back; 0 when side is outside 1..8 or cap < rows*side*side. */
QV_API uint32_t qv_ebm_bars_and_stripes(uint32_t side, int8_t *out, uint32_t cap);
/* Copy-out of this thread's EBM error text (not emptied); its length when dst is null. */
QV_API uint32_t qv_ebm_error(uint8_t *dst, uint32_t cap);
/* Exact average log-likelihood of rows rows of cols spins (data holds rows*cols bytes) with the hidden units summed out, at beta 1; NaN when s or data is null, rows or cols is 0, a row is not +-1, cols > spins or spins > 22. */
QV_API double qv_ebm_log_likelihood(QvSim *s, uint32_t rows, const int8_t *data, uint32_t cols);
/* Trains the Sim's weights on rows*cols data bytes by contrastive divergence (0 gives the defaults 300 epochs, 5 free and 5 clamped sweeps, rate 0.05, batch 8) and replaces its Graph; empties the ground energy, the certificate, the GPU layout (whose qv_gpu_* pointers then dangle) and the last tabu, breakout, branch and bound, hyperplane rounding, population annealing, planar cut, toroidal bound, ICM and HFS results; keeps the spins, beta, seed, sweep count, ledger, threads used, samples, AIS estimate, embedding, qubit map and sparsification copies and offset (the kept samples, AIS estimate and offset describe the weights before training: the offset is still the chain sum the problem was built with, and qv_sparsify_offset's energy relation holds for those weights); 1, or 0 with the Sim unchanged when s or data is null, rows or cols is 0, a row is not +-1, cols > spins, the rate is not finite or a weight overflows. */
QV_API uint32_t qv_ebm_train(QvSim *s, uint32_t rows, const int8_t *data, uint32_t cols, uint32_t epochs, uint32_t free_sweeps, uint32_t clamped_sweeps, double rate, uint32_t batch, uint64_t seed);

/* ---- Model certificate -------------------------------------------------- */

/* Gibbs chain on the compiled problem at beta (seed 1, burn-in 200, draws draws, thinning max(thin, 1)) judged by the sample certificate, kept in the model; 1, or 0 (slot unchanged, no message) for null, not compiled, draws < 16, beta not both finite and positive, or too large to hold as qv_collect counts it over the compiled spins. The certificate is kept across a recompile and then still describes the problem it was made for. */
QV_API uint32_t qv_model_certify(QvModel *m, double beta, uint32_t draws, uint32_t thin);
/* Effective beta of the model's certificate; NaN for null or no certificate. */
QV_API double qv_model_cert_beta(QvModel *m);
/* Effective sample size of the model's certificate; NaN for null or no certificate. */
QV_API double qv_model_cert_ess(QvModel *m);
/* Autocorrelation time of the model's certificate; NaN for null or no certificate. */
QV_API double qv_model_cert_tau(QvModel *m);
/* Total variation to the exact distribution (problems of at most 20 spins); NaN for null, no certificate or none computed. */
QV_API double qv_model_cert_tv(QvModel *m);
/* Sampling-noise floor of that total variation; NaN for null, no certificate or none computed. */
QV_API double qv_model_cert_floor(QvModel *m);
/* Number of findings of the model's certificate; 0 for null or no certificate. */
QV_API uint32_t qv_model_cert_findings(QvModel *m);
/* Copy-out of the text of finding i; 0 for null, no certificate or i out of range. */
QV_API uint64_t qv_model_cert_finding(QvModel *m, uint32_t i, uint8_t *dst, uint32_t cap);

/* ---- Higher-order problems (Hubo) ---------------------------------------- */
/* E(s) = -sum_t w_t prod_{i in t} s_i over the terms. Messages: qv_hubo_error. */

/* New handle of n spins, all +1, no terms; null when n = 0 or it cannot be held. Free with qv_hubo_free. */
QV_API QvHubo *qv_hubo_new(uint32_t n);
/* New handle from the Sim's fields (non-zero ones) and couplings (zero ones too) as one- and two-spin terms, with a copy of its spins; null for null or a non-finite field or coupling. */
QV_API QvHubo *qv_hubo_from_sim(QvSim *s);
/* Releases the handle; null is ignored. */
QV_API void qv_hubo_free(QvHubo *h);
/* Appends variable v to the pending term; 1, or 0 for null, v >= n or v already pending (message). */
QV_API uint32_t qv_hubo_var(QvHubo *h, uint32_t v);
/* Number of pending variables; 0 for null. */
QV_API uint32_t qv_hubo_vars(QvHubo *h);
/* Empties the pending term, leaving the error text; 1, or 0 for null. */
QV_API uint32_t qv_hubo_vars_clear(QvHubo *h);
/* Adds the pending variables as a term of this weight and empties the pending list either way; 1, or 0 for null, no pending variable or a non-finite weight (message). */
QV_API uint32_t qv_hubo_add(QvHubo *h, double weight);
/* Adds the term on the first arity of a, b, c, d (arity 1 to 4; discards earlier pending variables); 1, or 0 for null or a refusal (message; a bad arity leaves the pending list). */
QV_API uint32_t qv_hubo_term(QvHubo *h, uint32_t arity, double weight, uint32_t a, uint32_t b, uint32_t c, uint32_t d);
/* Number of terms; 0 for null. */
QV_API uint32_t qv_hubo_terms(QvHubo *h);
/* Number of spins n; 0 for null. */
QV_API uint32_t qv_hubo_len(QvHubo *h);
/* Largest number of variables in a term; 0 for null or no terms. */
QV_API uint64_t qv_hubo_max_arity(QvHubo *h);
/* Sum over the terms of max(arity - 2, 0), the ancillas a pairwise reduction would add; 0 for null. */
QV_API uint64_t qv_hubo_ancillas_avoided(QvHubo *h);
/* Energy of the current spins; NaN for null. */
QV_API double qv_hubo_energy(QvHubo *h);
/* Energy change of flipping spin i; NaN for null or i >= n. */
QV_API double qv_hubo_delta(QvHubo *h, uint32_t i);
/* Pointer to the n current spins, valid until the handle is freed or its spins are replaced; null for null or n = 0. */
QV_API const int8_t *qv_hubo_spins(QvHubo *h);
/* Copies the n current spins to dst (len must be n); 1, or 0 for null, a null dst or len != n. */
QV_API uint32_t qv_hubo_read(QvHubo *h, int8_t *dst, uint32_t len);
/* Replaces the spins with src[0..len) (len must be n, every value -1 or +1); 1, or 0 (spins unchanged, message) for null or a bad array. */
QV_API uint32_t qv_hubo_set_spins(QvHubo *h, const int8_t *src, uint32_t len);
/* Joules of the handle's ledger at the Q7_SPICE prices (only anneals count updates); NaN for null. */
QV_API double qv_hubo_joules_q7(QvHubo *h);
/* Copy-out of the last error text; 0 for null or no error. */
QV_API uint32_t qv_hubo_error(QvHubo *h, uint8_t *dst, uint32_t cap);
/* Metropolis anneal from a random state along a geometric ladder (0 picks 0.05, 8.0, 200 rungs, 8 sweeps); the spins become the best state met; its energy, or NaN for null or a refused ladder (message). */
QV_API double qv_hubo_anneal(QvHubo *h, double beta_min, double beta_max, uint32_t rungs, uint32_t sweeps, uint64_t seed);
/* Moves proposed by the last anneal (n per sweep); 0 for null or no anneal. */
QV_API uint64_t qv_hubo_proposals(QvHubo *h);
/* Moves accepted by the last anneal; 0 for null or no anneal. */
QV_API uint64_t qv_hubo_accepted(QvHubo *h);

/* ---- Tabu search and breakout local search ------------------------------ */

/* Tabu search from the Sim's spins for max(iterations, 1) iterations (tenure 0: max(10, n/10); stall 0: no stall restarts, and on +-1 problems the search can then circle among zero-gain moves for as long as it runs: give a stall of a few hundred iterations); moves the spins to the best state and returns its energy; NaN for null. */
QV_API double qv_tabu(QvSim *s, uint32_t iterations, uint32_t tenure, uint32_t stall);
/* Iterations of the last qv_tabu on this Sim; 0 for null or none run. */
QV_API uint64_t qv_tabu_iterations(QvSim *s);
/* Breakout local search from the Sim's spins for a budget of max(iterations, 1) flips; moves the spins to the best state and returns its energy; NaN for null. */
QV_API double qv_bls(QvSim *s, uint32_t iterations);
/* Descents of the last qv_bls on this Sim; 0 for null or none run. */
QV_API uint64_t qv_bls_descents(QvSim *s);
/* Flips of the last qv_bls on this Sim; 0 for null or none run. */
QV_API uint64_t qv_bls_iterations(QvSim *s);
/* Largest perturbation length of the last qv_bls (low 32 bits); 0 for null or none run. */
QV_API uint32_t qv_bls_max_jump(QvSim *s);

/* ---- Sparsification ----------------------------------------------------- */

/* A new Sim (source beta and seed) in which no spin has more than k neighbours: high-degree variables become chains of copies; null for null, k <= 2 or no memory. */
QV_API QvSim *qv_sparsify(QvSim *s, uint32_t k);
/* Copy-out of the node indices of source variable v's copies (count with null dst); 0 for null or v >= qv_sparsify_variables. */
QV_API uint64_t qv_sparsify_copies(QvSim *s, uint32_t v, uint32_t *dst, uint32_t cap);
/* Sum of the chain couplers the Sim was built with: source energy = this Sim's energy + offset when every chain agrees, for those weights (qv_ebm_train keeps the offset, like the samples and AIS estimate, for the weights before training); 0.0 for null or a Sim not made by qv_sparsify. */
QV_API double qv_sparsify_offset(QvSim *s);
/* Number of source variables (copy lists); 0 for null or a Sim not made by qv_sparsify. */
QV_API uint32_t qv_sparsify_variables(QvSim *s);
/* Writes the majority spin of each source variable's copies (ties +1) to out[0..variables); the number of variables whose copies disagree, or 0xFFFFFFFF (nothing written) for null s or out, no copy lists, or cap < variables. */
QV_API uint32_t qv_sparsify_project(QvSim *s, int8_t *out, uint32_t cap);

/* ---- OMMX instances ------------------------------------------------------ */

/* A new Sim from length bytes of a serialised ommx.v1.Instance over binary variables in [0, 1] with an objective of degree <= 2 (spins in ascending id order, s = 2x - 1); writes to out_offset (when not null) the offset with g * objective(x) = energy(s) + offset, g = -1 when maximising, else 1. Null, out_offset untouched and a message in qv_ommx_error for null bytes, malformed bytes, constraints, dependent (decision_variable_dependency) or substituted variables, no variables, a kind other than binary, bounds other than [0, 1], a repeated or undeclared id, a polynomial objective, or non-finite values or sums. */
QV_API QvSim *qv_ommx_read(const uint8_t *bytes, uint32_t length, double beta, uint64_t seed, double *out_offset);
/* Copy-out of this thread's message of the last failed qv_ommx_read (length with null dst); 0 after a success. In the message on constraints, quorvel::model and `solve` mean the qv_model_* family and its solve calls. */
QV_API uint32_t qv_ommx_error(uint8_t *dst, uint32_t cap);
/* Copy-out of the compiled problem as a serialised ommx.v1.Instance (one binary variable per spin, objective at x = spin energy at 2x - 1); 0 for null or not compiled. A short buffer receives a prefix. */
QV_API uint64_t qv_model_ommx(QvModel *m, uint8_t *dst, uint32_t cap);
/* The constant term of that objective; 0.0 for null or not compiled. */
QV_API double qv_model_ommx_constant(QvModel *m);

/* ---- Hardware graphs and embedding -------------------------------------- */

/* New Sim on the Zephyr graph Z(m, t), coupling J on every coupler, qubit map 0, 1, 2, ...; null when m = 0, t = 0 or 4tm(2m+1) >= 2^32. */
QV_API QvSim *qv_zephyr_new(uint32_t m, uint32_t t, double J, double beta, uint64_t seed);
/* New Sim on the Pegasus fabric P(m) (8(m-1)(3m-1) qubits), coupling J, with its qubit map; null when m < 2 or 24m(m-1) >= 2^32. */
QV_API QvSim *qv_pegasus_new(uint32_t m, double J, double beta, uint64_t seed);
/* New Sim on the width x height Q7 grid (node x + width*y), coupling J, field h on every site, no qubit map; null when width*height >= 2^32. */
QV_API QvSim *qv_q7_new(uint32_t width, uint32_t height, double J, double h, double beta, uint64_t seed);
/* Hardware qubit index of node i; 0xFFFFFFFF for null, no qubit map or i past it. */
QV_API uint32_t qv_qubit(QvSim *s, uint32_t i);
/* Lower bound on the sites any embedding of logical into hardware needs; 0 when either handle is null. */
QV_API uint64_t qv_site_lower_bound(QvSim *logical, QvSim *hardware);
/* Copy-out of the sites of chain i (low 32 bits of each); 0 for null, no embedding or i past the chains. */
QV_API uint32_t qv_embed_chain(QvSim *s, uint32_t i, uint32_t *dst, uint32_t cap);
/* Length of the longest chain; 0 for null, no embedding or no chains. */
QV_API uint64_t qv_embed_longest(QvSim *s);
/* Sum of all chain lengths; 0 for null or no embedding. */
QV_API uint64_t qv_embed_sites(QvSim *s);
/* Searches a minor embedding of logical into hardware (tries 0 = 10, max_steps 0 = 200000 path searches); 1 and the logical Sim's embedding replaced, or 0 (unchanged) on failure or a null handle. */
QV_API uint32_t qv_embed(QvSim *logical, QvSim *hardware, uint64_t seed, uint32_t tries, uint64_t max_steps);
/* Native clique embedding for a Zephyr Z(a, 4) or Pegasus P(a) hardware Sim (a <= 64); 1, the logical Sim's embedding replaced and the clique size written to *out_size (if not null); 0 (nothing written) for null, no qubit map or no fit. */
QV_API uint32_t qv_clique_embed(QvSim *logical, QvSim *hardware, int32_t *out_size);
/* New Sim on the hardware nodes: chains tied by couplers of chain_strength (4 max(|J|, |h|), or 2 when that is 0, unless positive and finite), J and h spread over the chains; keeps a copy of the embedding; beta and seed of logical; null for null, no embedding, fewer chains than spins, or an embedding that does not fit this hardware. */
QV_API QvSim *qv_embed_apply(QvSim *logical, QvSim *hardware, double chain_strength);
/* Writes one spin per chain (majority, ties +1) from the Sim's spins to out[0..chains) and returns the broken-chain count; -1 for null, null out, no embedding or cap below the chain count (nothing written). */
QV_API int32_t qv_unembed(QvSim *embedded, int8_t *out, uint32_t cap);

/* ---- Semidefinite bound and hyperplane rounding ------------------------- */
/* Verified lower bound on the ground energy from the max-cut SDP (max(sweeps, 1) mixing sweeps); 0 for no spins, NaN for null, non-finite couplings or fields, or a dimension whose working matrices cannot be held. Keeps nothing. */
QV_API double qv_bound_sdp(QvSim *sim, uint32_t sweeps, uint64_t seed);
/* Cut weight (sum of -J over cut edges) of the best of max(rounds, 1) hyperplane roundings of the SDP factors; writes its spins to the Sim and keeps the result; NaN for null or factors that cannot be held (nothing changed). */
QV_API double qv_gw_round(QvSim *sim, uint32_t rounds, uint64_t seed);
/* 1 when the last qv_gw_round ran on a plain max-cut instance (every coupling <= 0, no fields); 0 otherwise, before it, or for null. */
QV_API uint32_t qv_gw_guaranteed(QvSim *sim);

/* ---- ln Z by thermodynamic integration, BAR, mean field, Bethe and exact elimination ---- */

/* Midpoint of the thermodynamic-integration bracket of ln Z(beta) over rungs (below 2: 32) linear rungs from 0, sweeps (0: 200) burn-in sweeps and samples (below 4: 2000) draws per rung, seeded by the Sim's seed; writes the bracket widened by z (not positive and finite: 3) standard errors to *out_lower and *out_upper when not null (NaN when a rung's error is unknown: fewer than 16 draws, or a rung whose draws all have one energy, as once the top rungs are so cold that no draw leaves the ground state; with whole couplings and fields such a rung's error is 0/0, while other energies can leave a tiny finite error through rounding. qv_ising2d_new(4, 1.0, 2.0, 1) then qv_ln_z_ti(s, 2.0, 0, 0, 0, 1.0, &lo, &hi) returns 64.6612, the exact value being 64.6931, with lo = hi = NaN, as did 60 of 60 seeds at beta 2). A confidence bracket under equilibration, not a rigorous bound; where finite it was conservative: it held the exact ln Z in all 420 runs measured, its half-width 15 to 26 times the spread of the midpoint at z = 1 and 25 to 36 times at z = 3. NaN for null, beta not positive and finite, a ladder that does not increase strictly, or no memory; nothing is written then. */
QV_API double qv_ln_z_ti(QvSim *s, double beta, uint32_t rungs, uint32_t sweeps, uint32_t samples, double z, double *out_lower, double *out_upper);
/* ln Z(beta) by Bennett acceptance ratios chained along rungs (below 2: 32) linear rungs from 0, sweeps (0: 200) burn-in sweeps and samples (below 4: 2000) draws per rung, seeded by the Sim's seed; writes its standard error to *out_err when not null (NaN when unknown: fewer than 16 draws). The error is a lower estimate: it adds the steps' squared errors as if the steps were independent, but each inner rung's draws feed two adjacent steps, whose errors are positively correlated; on the 4 x 4 ferromagnet with 8 or 32 rungs at beta <= 2 the spread of the estimate was 1.3 to 1.7 times it. It holds only where every rung's chain equilibrates within its burn-in: with one step (rungs = 2) at beta >= 1.5, and at beta 3 on every ladder, the spread was 2.7 to 20 times the error, for some chains still sat in excited states (at beta 3, 31 of 200 chains of a 2-rung ladder, 28 of them in stripe states 16 above the ground energy). qv_ising2d_new(4, 1.0, 3.0, 10) then qv_ln_z_bar(s, 3.0, 0, 0, 0, &err) gives 92.7991 +- 0.0388, the exact value being 96.6931. NaN for null, beta not positive and finite, a ladder that does not increase strictly, or no memory; *out_err is then not written. */
QV_API double qv_ln_z_bar(QvSim *s, double beta, uint32_t rungs, uint32_t sweeps, uint32_t samples, double *out_err);
/* Naive mean-field ln Z(beta), a lower bound on ln Z at any magnetisations (2000 damped sweeps at most, converged or not); NaN for null or beta not finite or negative (-0 accepted). */
QV_API double qv_ln_z_mean_field(QvSim *s, double beta);
/* Bethe ln Z(beta) by belief propagation (exact on trees and forests; n ln 2, the exact value, at beta 0); NaN for null, beta not finite or negative (-0 accepted), or messages not converged within 2000 sweeps. */
QV_API double qv_ln_z_bethe(QvSim *s, double beta);
/* Exact ln Z(beta) by bucket elimination with width limit 24; NaN for null, beta not finite or negative (-0 accepted), or an elimination order wider than 24. */
QV_API double qv_ln_z_exact(QvSim *s, double beta);

/* ---- Population annealing ---- */

/* Anneals population (0: 1) replicas over rungs (0: 1) steps of the ladder j*beta/rungs, sweeps (0: 1) sweeps per replica per rung, seeded by the Sim's seed; keeps the result in the Sim, copies the lowest-energy state seen into the Sim's spins and returns its energy. NaN for null, beta not finite or negative (-0 accepted), or no memory; nothing changes then. */
QV_API double qv_popanneal(QvSim *s, uint32_t population, uint32_t sweeps, double beta, uint32_t rungs);
/* ln Z(beta) of the stored run; NaN for null, none stored, a problem without spins, or a run that stopped early on weights that could not be normalised. */
QV_API double qv_popanneal_ln_z(QvSim *s);
/* Jackknife standard error over families of the stored ln Z; NaN for null, none stored, fewer than 8 surviving families, or a run that stopped early. Meaningless once qv_popanneal_rho approaches the population size: a family that holds nearly the whole population leaves the jackknife almost no variance, and the estimate can then miss ln Z by many times this error. A small rho is necessary, not sufficient: an under-annealed run has a small rho and an error far too small. On the 4 x 4 ferromagnet at beta 2 with population 100, 1 sweep and 10 rungs, the runs whose rho was below 0.2 of the population were within 2 errors in at most 43% of cases (mean z -2.3 to -4.0); qv_ising2d_new(4, 1.0, 2.0, 101221) then qv_popanneal(s, 100, 1, 2.0, 10) gives 62.5607 +- 0.2378 at rho 7.68, the exact value being 64.6931. Adequate annealing is honest: with (population, sweeps, rungs) (200, 2, 50) or (1000, 5, 100) the spread was 0.86 to 1.15 times this error on every problem measured. Give enough sweeps and rungs, and check by repeating with more: the estimate should stay within its error. */
QV_API double qv_popanneal_ln_z_stderr(QvSim *s);
/* Largest family-concentration rho (at least 1) over the stored run's steps; NaN for null or none stored. Near the population size the population has collapsed onto few families, and neither ln Z nor its standard error is to be trusted. A rho small against the population is necessary, not sufficient: under-annealed runs have one too (see qv_popanneal_ln_z_stderr). */
QV_API double qv_popanneal_rho(QvSim *s);

/* ---- Lower bounds, exact planar max-cut and the toroidal bound ---------- */

/* Ground-energy lower bound with every field and coupling at its own minimum; 0 for no spins, NaN for null. The Sim is not changed. */
QV_API double qv_bound_decoupled(QvSim *s);
/* Forest lower bound: edge-disjoint forests solved exactly, field split tuned over `iterations` subgradient steps (0 allowed); NaN for null. */
QV_API double qv_bound_forest(QvSim *s, uint32_t iterations);
/* Decoupled bound raised by 2 min|J| per edge-disjoint frustrated cycle of at most max_len edges (max_len <= 2: the decoupled bound); NaN for null. One breadth-first search per edge, each of which may scan every edge: on dense problems, where max_len hardly limits it, that costs up to m^2 steps (minutes on K_1000). */
QV_API double qv_bound_odd_cycle(QvSim *s, uint32_t max_len);
/* Exact maximum cut (sum of -J over cut edges) of a field-free planar problem whose couplings times scale are whole, with |sum| below 2^50 (a NaN or infinite scale fails on the first edge, a negative scale negates every weight and gives the minimum cut, a scale of 0 is refused); copies the state into the spins; NaN for null or a refusal (see qv_planar_error), spins then unchanged. */
QV_API double qv_planar_cut(QvSim *s, double scale);
/* Copy-out (bytes, UTF-8, no terminator) of the last qv_planar_cut failure; 0 for null, no call yet, or a success. */
QV_API uint32_t qv_planar_error(QvSim *s, uint8_t *dst, uint32_t cap);
/* Faces of the embedding behind the last successful qv_planar_cut; 0 for null, no call or a failure. */
QV_API uint64_t qv_planar_faces(QvSim *s);
/* Odd faces (matched by the T-join) of the last successful qv_planar_cut; 0 for null, no call or a failure. */
QV_API uint64_t qv_planar_odd_faces(QvSim *s);
/* Upper bound on the maximum cut of a field-free periodic grid numbered row by row (the cut itself when attained; the state is then copied into the spins); NaN for null, not such a grid, or the refusals of qv_planar_cut. Under a negative scale it is a lower bound on the minimum cut. */
QV_API double qv_toroidal_bound(QvSim *s, double scale);
/* 1 when the last qv_toroidal_bound read a state off its T-join (its value is then the maximum cut); 0 otherwise or for null. */
QV_API uint32_t qv_toroidal_attained(QvSim *s);

/* ---- Cluster moves, Hamze-de Freitas-Selby, quantum annealing ----------- */
/* ICM with replica exchange on two ladders of max(rungs,2) geometric betas from beta_min to beta_max,
   max(rounds,1) rounds, from random spins; writes the best state to the Sim's spins and returns its
   energy; NaN (nothing changed) for null, a non-zero field, !(0 < beta_min < beta_max), or rungs
   whose samplers cannot be held. */
QV_API double qv_icm(QvSim *s, uint32_t rungs, uint32_t rounds, double beta_min, double beta_max);
/* Cluster moves that flipped a cluster in the last successful qv_icm; 0 for null or none. */
QV_API uint64_t qv_icm_moves(QvSim *s);
/* Hamze-de Freitas-Selby from the Sim's spins: max(rounds,1) rounds, each replacing a random tree
   of up to size (0: 64) spins by its exact minimum given the other spins; writes the final state
   to the Sim's spins and returns its energy; NaN for null. */
QV_API double qv_hfs(QvSim *s, uint32_t rounds, uint32_t size);
/* Subset minimisations applied by the last qv_hfs; 0 for null or none. */
QV_API uint64_t qv_hfs_moves(QvSim *s);
/* Of those, the moves that lowered the energy by more than 1e-12; 0 for null or none. */
QV_API uint64_t qv_hfs_improving(QvSim *s);
/* Simulated quantum annealing: max(slices,1) Trotter slices at beta, the transverse field falling
   geometrically from gamma_start to gamma_end over max(steps,1) steps of one sweep, from random
   spins; writes the best slice to the Sim's spins and returns its energy (0.0 for n = 0); NaN
   (nothing changed) for null, unless beta > 0 and gamma_start >= gamma_end >= 0 with
   gamma_start > 0, or when the slices cannot be held. */
QV_API double qv_sqa(QvSim *s, uint32_t slices, double beta, double gamma_start, double gamma_end,
                     uint32_t steps);

/* ---- Branch and bound ---------------------------------------------------- */

/* Branch and bound from the Sim's spins as first incumbent, stopping after max(node_budget, 1) nodes; moves the spins to the best state found and returns its energy; NaN for null. */
QV_API double qv_branch(QvSim *s, uint64_t node_budget);
/* Nodes entered by the last qv_branch on this Sim (the one past the budget included); 0 for null or none run. */
QV_API uint64_t qv_branch_nodes(QvSim *s);
/* 1 when the last qv_branch finished within its budget, proving its state optimal; 0 otherwise, for null or none run. */
QV_API uint32_t qv_branch_proved(QvSim *s);
/* One run on the compiled model by method 0 anneal, 1 tabu, 2 breakout or 3 anneal then branch and bound (budget: moves for 1 and 2, nodes for 3; 0 picks 50000 and 20000000; unused by 0); its answer becomes the current answer and the only entry of the list, the error text is emptied; 1, or 0 for null, not compiled or method > 3 (message). Method 3 starts from the anneal's values with slack and ancilla spins at -1, so with a budget too small to finish it can return a worse answer than the anneal alone. */
QV_API uint32_t qv_model_solve_by(QvModel *m, uint32_t method, uint64_t budget);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_H */
