/*
 * Holds a fixed table of per-operation energy prices and turns a ledger of operation counts into
 * joules. Rows are looked up by index, and an index at or past kRows gives null instead of reading
 * beyond the table.
 */
#include "prices/prices.h"

#include <limits>

namespace quorvel::prices {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const Price kTable[kRows] = {
    {"UNSTATED", std::nullopt, "no published or measured per-operation energy for this machine",
     kNaN, kNaN, kNaN},
    {"Q7_SPICE", 1.0,
     "Q7-class SPICE estimates, Q7 device preprint Table IV \xE2\x80\x94 taped-out but "
     "uncharacterised silicon, not measured. Applies to that device model and to nothing else.",
     7.09e-15, 1.692e-12, 1.536e-10},
    {"KV260_MEASURED", std::nullopt,
     "MEASURED on a Kria KV260 (xck26), 2026-09-06: 1,024 p-bits at 100 MHz drew 0.5554 W above "
     "an idle PL on the SOM's INA260 (5 V rail, whole board), 23.1 sigma, over 51.2 flips/ns. "
     "Reads and writes were not exercised and are unstated, not zero.",
     0.5554 / 51.2e9, kNaN, kNaN},
};

}  // namespace

const Price* row(std::uint32_t index) { return index < kRows ? &kTable[index] : nullptr; }

// The Q7 figures are written out here instead of being read from row 1, so a change to that row
// has to be repeated here.
double joules_q7(const Ledger& ledger) {
  const double U = static_cast<double>(ledger.updates);
  const double R = static_cast<double>(ledger.reads);
  const double W = static_cast<double>(ledger.writes);
  return (R * 1.692e-12 + U * 7.09e-15) + W * 1.536e-10;
}

}  // namespace quorvel::prices
