// The energy ledger kept by Sims and Hubos, and the built-in price table.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel::prices {

// Operation counts; they wrap modulo 2^64.
struct Ledger {
  std::uint64_t updates = 0;
  std::uint64_t reads = 0;
  std::uint64_t writes = 0;
};

struct Price {
  std::string_view name;
  std::optional<double> reflash_hz_cap;
  std::string_view source;
  double e_sample;  // joules per spin update; NaN when not stated
  double e_read;    // joules per read of a whole state; NaN when not stated
  double e_write;   // joules per write; NaN when not stated
};

inline constexpr std::uint32_t kRows = 3;

// Row 0 "UNSTATED", row 1 "Q7_SPICE", row 2 "KV260_MEASURED"; null beyond.
const Price* row(std::uint32_t index);

// (R * e_read + U * e_sample) + W * e_write with the Q7 row's figures.
double joules_q7(const Ledger& ledger);

}  // namespace quorvel::prices
