/*
 * Lays out one discrete variable as a block of spins starting at index first, with a length set by
 * its encoding. encode writes a value index into the block as +1/-1 spins, decode reads it back or
 * reports an invalid code, and add_penalty adds couplings and fields that penalise invalid codes.
 * Every method but display calls width first, which stops on fewer than 2 values.
 */
#include "encode/encode.h"

#include <bit>

#include "base/fault.h"
#include "base/text.h"

namespace quorvel::encode {

std::string_view display(Encoding e) {
  switch (e) {
    case Encoding::OneHot:
      return "OneHot";
    case Encoding::Binary:
      return "Binary";
    case Encoding::DomainWall:
      return "DomainWall";
  }
  return "OneHot";
}

namespace {

void require_values(std::uint64_t k) {
  if (k < 2) QV_FATAL("a variable with fewer than 2 values is a constant");
}

}  // namespace

std::uint64_t VarLayout::width() const {
  require_values(k);
  switch (encoding) {
    case Encoding::OneHot:
      return k;
    case Encoding::Binary:
      // Enough bits to count 0 .. k-1: k = 5 gives bit_width(4) = 3 spins.
      return static_cast<std::uint64_t>(std::bit_width(k - 1));
    case Encoding::DomainWall:
      return k - 1;
  }
  QV_FATAL("unknown encoding");
}

void VarLayout::encode(std::uint64_t v, std::vector<std::int8_t>& spins) const {
  const std::uint64_t w = width();
  if (v >= k) QV_FATAL(text::fill("value {} out of range for a {}-valued variable", {v, k}));
  // Written as a subtraction so that first + w cannot overflow.
  QV_ASSERT(spins.size() >= first && spins.size() - first >= w, "spin buffer too short for a block");
  std::int8_t* s = spins.data() + first;
  // For k = 4, v = 2: one-hot writes -1 -1 +1 -1, binary writes -1 +1 (low bit first), domain wall
  // writes +1 +1 -1.
  for (std::uint64_t j = 0; j < w; ++j) {
    bool up = false;
    switch (encoding) {
      case Encoding::OneHot:
        up = j == v;
        break;
      case Encoding::Binary:
        up = ((v >> j) & 1u) != 0;
        break;
      case Encoding::DomainWall:
        up = j < v;
        break;
    }
    s[j] = up ? 1 : -1;
  }
}

std::optional<std::uint64_t> VarLayout::decode(const std::int8_t* spins, std::uint64_t len) const {
  const std::uint64_t w = width();
  QV_ASSERT(len >= first && len - first >= w, "spin buffer too short for a block");
  const std::int8_t* s = spins + first;
  switch (encoding) {
    case Encoding::OneHot: {
      std::optional<std::uint64_t> found;
      for (std::uint64_t j = 0; j < w; ++j) {
        if (s[j] > 0) {
          // A second +1 spin makes the code invalid; all -1 leaves found empty, also invalid.
          if (found) return std::nullopt;
          found = j;
        }
      }
      return found;
    }
    case Encoding::Binary: {
      std::uint64_t v = 0;
      for (std::uint64_t j = 0; j < w; ++j)
        if (s[j] > 0) v |= std::uint64_t{1} << j;
      // When k is not a power of two, codes k .. 2^w - 1 are spare and decode to nothing.
      if (v < k) return v;
      return std::nullopt;
    }
    case Encoding::DomainWall: {
      std::uint64_t v = 0;
      while (v < w && s[v] > 0) ++v;
      for (std::uint64_t j = v; j < w; ++j)
        if (s[j] > 0) return std::nullopt;
      return v;
    }
  }
  return std::nullopt;
}

bool VarLayout::add_penalty(graph::GraphBuilder& builder, double x) const {
  const std::uint64_t w = width();
  switch (encoding) {
    case Encoding::OneHot: {
      // x (m - 1)^2 with m the number of +1 spins, up to a constant.
      const double J = -x / 2;
      const double h = (static_cast<double>(k) - 2.0) * x * -0.5;
      for (std::uint64_t g = 0; g < k; ++g) {
        for (std::uint64_t j = g + 1; j < k; ++j) builder.couple(first + g, first + j, J);
        builder.add_field(first + g, h);
      }
      return true;
    }
    case Encoding::DomainWall: {
      // A ferromagnetic chain pinned up at its start and down at its end: the
      // valid codewords have exactly one wall.
      for (std::uint64_t i = 0; i + 1 < w; ++i) builder.couple(first + i, first + i + 1, x);
      builder.add_field(first, x);
      // With k = 2 the chain has no couplings and both fields go to the same spin.
      builder.add_field(first + w - 1, -x);
      return true;
    }
    case Encoding::Binary:
      // Adds no terms; true only when every code of width spins is a valid value, as for k = 4 but
      // not k = 5.
      return std::has_single_bit(k);
  }
  return true;
}

}  // namespace quorvel::encode
