// Exports of the energy ledger and the price table.
#include "ffi/ffi.h"
#include "quorvel.h"

using namespace quorvel;
using ffi::kNaN;

namespace {

// Every per-row number export goes through this lookup, so a row that prices::row rejects reads as
// NaN in all of them, and `pick` runs only on a row that exists.
template <class F>
double row_value(uint32_t row, F&& pick) {
  const prices::Price* p = prices::row(row);
  return p ? pick(*p) : kNaN;
}

}  // namespace

extern "C" {

uint64_t qv_ledger_updates(QvSim* s) {
  return ffi::with(s, uint64_t{0}, [](QvSim& sim) { return sim.ledger.updates; });
}

double qv_ledger_joules_q7(QvSim* s) {
  return ffi::with(s, 0.0, [](QvSim& sim) { return prices::joules_q7(sim.ledger); });
}

// This count takes no Sim. The row exports below give 0 bytes or NaN for any row that prices::row
// does not return.
uint32_t qv_prices_count(void) { return prices::kRows; }

// The result is what ffi::copy_text reports for the row's name. A row that prices::row rejects
// gives 0 and leaves dst untouched.
uint64_t qv_prices_name(uint32_t row, uint8_t* dst, uint32_t cap) {
  const prices::Price* p = prices::row(row);
  return p ? ffi::copy_text(p->name, dst, cap) : 0;
}

uint64_t qv_prices_source(uint32_t row, uint8_t* dst, uint32_t cap) {
  const prices::Price* p = prices::row(row);
  return p ? ffi::copy_text(p->source, dst, cap) : 0;
}

double qv_prices_e_sample(uint32_t row) {
  return row_value(row, [](const prices::Price& p) { return p.e_sample; });
}
double qv_prices_e_read(uint32_t row) {
  return row_value(row, [](const prices::Price& p) { return p.e_read; });
}
double qv_prices_e_write(uint32_t row) {
  return row_value(row, [](const prices::Price& p) { return p.e_write; });
}
// The cap is optional, so a row without one reads NaN, the same as a row that does not exist.
double qv_prices_reflash_hz_cap(uint32_t row) {
  return row_value(row, [](const prices::Price& p) { return p.reflash_hz_cap.value_or(kNaN); });
}

}  // extern "C"
