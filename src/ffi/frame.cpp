// The frame's shared pieces and the exports of the builder and the Sim basics.
#include "ffi/ffi.h"

#include <cstdint>
#include <memory>
#include <thread>

#include "base/system.h"
#include "gibbs/gibbs.h"
#include "quorvel.h"

namespace quorvel::ffi {

// Consumes the graph and returns an owned Sim that qv_free deletes. graph.n is read for the spin
// draw before the graph is moved into the Sim, so these steps cannot be swapped. The first spins
// come from the chain stream of the same seed the Sim keeps.
QvSim* new_sim(graph::Graph&& graph, double beta, std::uint64_t seed) {
  auto s = std::make_unique<QvSim>();
  gibbs::chain_stream(seed, graph.n, &s->spins);
  // A Sim of no spins still hands out a non-null (unreadable) spin pointer,
  // which the host must not mistake for the null handle's empty value.
  if (s->spins.capacity() == 0) s->spins.reserve(1);
  s->graph = std::move(graph);
  s->beta = beta;
  s->seed = seed;
  return s.release();
}

namespace {

// Per-thread state: the two error texts and the scratch buffer, each paired with a flag that
// Borrow sets while that field is in use.
struct ThreadSlots {
  std::string ommx_error;
  std::string ebm_error;
  std::vector<std::uint8_t> scratch;
  bool ommx_borrowed = false;
  bool ebm_borrowed = false;
  bool scratch_borrowed = false;
  ~ThreadSlots();
};

// 0: not yet created on this thread, 1: alive, 2: torn down.
thread_local int slots_state = 0;

// Marks the thread's record as destroyed, so a later slots() on this thread stops at the fatal
// check instead of touching a dead object.
ThreadSlots::~ThreadSlots() { slots_state = 2; }

// Checks the state before naming the thread_local, because the record may already be destroyed
// during thread exit. The first call on a thread constructs the record and moves the state from 0
// to 1.
ThreadSlots& slots() {
  if (slots_state == 2) QV_FATAL("per-thread slots used while the thread is being torn down");
  thread_local ThreadSlots record;
  slots_state = 1;
  return record;
}

// Scoped borrow of one per-thread field; a nested borrow is an internal fault.
template <class T>
class Borrow {
 public:
  // The flag stays set until the destructor, so a second borrow of the same field while the first
  // is alive is fatal.
  Borrow(T& value, bool& flag) : value_(value), flag_(flag) {
    if (flag_) QV_FATAL("per-thread slot borrowed twice");
    flag_ = true;
  }
  ~Borrow() { flag_ = false; }
  T& operator*() { return value_; }
  T* operator->() { return &value_; }

 private:
  T& value_;
  bool& flag_;
};

// The Borrow is returned as a prvalue, so only one object exists and the flag is cleared once,
// when the caller's Borrow dies.
Borrow<std::string> ebm() {
  ThreadSlots& t = slots();
  return Borrow<std::string>(t.ebm_error, t.ebm_borrowed);
}
Borrow<std::string> ommx() {
  ThreadSlots& t = slots();
  return Borrow<std::string>(t.ommx_error, t.ommx_borrowed);
}

}  // namespace

// The temporary Borrow lives to the end of the statement, so each setter holds the field only for
// its single call.
void set_ebm_error(std::string_view text) { ebm()->assign(text); }
void clear_ebm_error() { ebm()->clear(); }
// The named Borrow keeps the text borrowed for the whole copy and releases it on return.
std::uint32_t copy_ebm_error(std::uint8_t* dst, std::uint32_t cap) {
  auto b = ebm();
  return copy_text32(*b, dst, cap);
}
void set_ommx_error(std::string_view text) { ommx()->assign(text); }
void clear_ommx_error() { ommx()->clear(); }
std::uint32_t copy_ommx_error(std::uint8_t* dst, std::uint32_t cap) {
  auto b = ommx();
  return copy_text32(*b, dst, cap);
}

// Grows and never shrinks, so repeated calls reuse one allocation. The pointer outlives the borrow
// and stays usable until a later call with a larger n reallocates the buffer. The buffer is shared
// by every caller on this thread.
std::uint8_t* scratch(std::uint32_t n) {
  ThreadSlots& t = slots();
  Borrow<std::vector<std::uint8_t>> buf(t.scratch, t.scratch_borrowed);
  if (buf->size() < n) buf->resize(n, 0);
  if (buf->empty()) buf->reserve(1);  // a non-null pointer even for an empty buffer
  return buf->data();
}

}  // namespace quorvel::ffi

using namespace quorvel;
using ffi::kNaN;

extern "C" {

// Refuses n = 0 and any size whose empty graph already fails build_bytes, so each builder handed
// out can still be built.
QvBuilder* qv_builder_new(uint32_t n) {
  // A builder is only worth making when the Sim it builds can be held.
  if (n == 0 || !graph::build_bytes(n, 0)) return nullptr;
  return ffi::guard([&]() -> QvBuilder* {
    QvBuilder* b = nullptr;
    if (!ffi::try_alloc([&] {
          b = new QvBuilder();
          b->h.assign(n, 0.0);
          b->n = n;
        })) {
      // If new itself failed, b is still null and the delete does nothing. If assign failed, this
      // frees the partly made builder.
      delete b;
      return nullptr;
    }
    return b;
  });
}

// Returns 1 when the field is applied and 0 when h is not finite or i is out of range. A refusal
// leaves the builder untouched.
uint32_t qv_builder_bias(QvBuilder* b, uint32_t i, double h) {
  return ffi::with(b, 0u, [&](QvBuilder& bb) -> uint32_t {
    if (!ffi::finite(h) || i >= bb.n) return 0;
    bb.add_field(i, h);
    return 1;
  });
}

// Self-couplings are refused. build_bytes is checked with one coupling more than is stored, so the
// coupling that would make the graph unholdable is refused before it is added.
uint32_t qv_builder_couple(QvBuilder* b, uint32_t i, uint32_t j, double J) {
  return ffi::with(b, 0u, [&](QvBuilder& bb) -> uint32_t {
    if (i == j || !ffi::finite(J) || i >= bb.n || j >= bb.n) return 0;
    if (!graph::build_bytes(bb.n, bb.couplings.size() + 1)) return 0;
    if (!ffi::try_alloc([&] { bb.couple(i, j, J); })) return 0;
    return 1;
  });
}

// Consumes the builder: the handle is deleted here, so the host must not call qv_builder_free on b
// afterwards.
QvSim* qv_builder_build(QvBuilder* b, double beta, uint64_t seed) {
  return ffi::with(b, static_cast<QvSim*>(nullptr), [&](QvBuilder& bb) -> QvSim* {
    // The GraphBuilder part is moved out before the handle is deleted, because bb no longer exists
    // after the delete.
    graph::GraphBuilder builder = std::move(static_cast<graph::GraphBuilder&>(bb));
    delete &bb;
    return ffi::new_sim(graph::Graph::from_builder(std::move(builder)), beta, seed);
  });
}

void qv_builder_free(QvBuilder* b) {
  ffi::with_void(b, [](QvBuilder& bb) { delete &bb; });
}

double qv_energy(QvSim* s) {
  return ffi::with(s, kNaN, [](QvSim& sim) { return sim.graph.energy(sim.spins); });
}

double qv_field(QvSim* s, uint32_t i) {
  return ffi::with(s, kNaN, [&](QvSim& sim) {
    // An index at or past n gives NaN rather than reading outside the spins.
    return i < sim.n() ? sim.graph.field(sim.spins, i) : kNaN;
  });
}

// The sum is kept in 64 bits and then divided by n. For example, spins {1, 1, -1, 1} sum to 2, and
// 2 / 4 gives 0.5.
double qv_magnetization(QvSim* s) {
  return ffi::with(s, kNaN, [](QvSim& sim) {
    std::int64_t sum = 0;
    for (auto v : sim.spins) sum += v;
    return static_cast<double>(sum) / static_cast<double>(sim.n());
  });
}

uint32_t qv_len(QvSim* s) {
  return ffi::with(s, 0u, [](QvSim& sim) { return static_cast<uint32_t>(sim.n()); });
}

// Same result as qv_len.
uint32_t qv_nodes(QvSim* s) { return qv_len(s); }

// Points into the Sim's own storage, which qv_set_spins overwrites in place. The host reads
// through it but must not free it.
const int8_t* qv_spins(QvSim* s) {
  return ffi::with(s, static_cast<const int8_t*>(nullptr),
                   [](QvSim& sim) -> const int8_t* { return sim.spins.data(); });
}

uint32_t qv_set_spins(QvSim* s, const int8_t* src, uint32_t len) {
  return ffi::with(s, 0u, [&](QvSim& sim) -> uint32_t {
    if (!ffi::valid_spins(src, len, sim.n())) return 0;
    // memcpy is skipped for len 0 because a null source is undefined even for zero bytes.
    if (len > 0) std::memcpy(sim.spins.data(), src, len);
    return 1;
  });
}

void qv_set_beta(QvSim* s, double beta) {
  ffi::with_void(s, [&](QvSim& sim) { sim.beta = beta; });
}

double qv_ground_energy(QvSim* s) {
  // Only planted_sim sets ground_energy. Any other Sim reports NaN.
  return ffi::with(s, kNaN, [](QvSim& sim) { return sim.ground_energy.value_or(kNaN); });
}

void qv_free(QvSim* s) {
  ffi::with_void(s, [](QvSim& sim) { delete &sim; });
}

uint32_t qv_threads_used(QvSim* s) {
  // Set by qv_sweep_par. It stays 0 until the first parallel sweep.
  return ffi::with(s, 0u, [](QvSim& sim) { return sim.threads_used; });
}

// Prefers usable_processors and falls back to hardware_concurrency. It never returns 0 and clamps
// to the u32 maximum.
uint32_t qv_hardware_threads(void) {
  std::uint64_t k = usable_processors();
  if (k == 0) k = std::thread::hardware_concurrency();
  if (k == 0) return 1u;
  return k > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(k);
}

// Returns null when the limit or the allocation fails. Otherwise it returns this thread's scratch
// buffer of at least n bytes.
uint8_t* qv_scratch(uint32_t n) {
  return ffi::guard([&]() -> uint8_t* {
    // Growing the buffer holds the old one beside the new one for a moment.
    if (!ffi::bytes_within_limit(n, 2)) return nullptr;
    uint8_t* p = nullptr;
    if (!ffi::try_alloc([&] { p = ffi::scratch(n); })) return nullptr;
    return p;
  });
}

}  // extern "C"
