// Spin blocks of discrete variables: one-hot, binary and domain-wall codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "graph/graph.h"

namespace quorvel::encode {

enum class Encoding : std::uint8_t { OneHot = 0, Binary = 1, DomainWall = 2 };

// "OneHot", "Binary", "DomainWall".
std::string_view display(Encoding e);

// The spin block of one variable: spins first .. first + width - 1.
struct VarLayout {
  std::uint64_t first = 0;
  std::uint64_t k = 2;  // number of values, at least 2
  Encoding encoding = Encoding::OneHot;

  std::uint64_t width() const;
  // Writes the code of value index v into spins[first .. first + width).
  void encode(std::uint64_t v, std::vector<std::int8_t>& spins) const;
  // Reads the block back: the value index, or nothing for an invalid code.
  std::optional<std::uint64_t> decode(const std::int8_t* spins, std::uint64_t len) const;
  // Adds the validity penalty with weight x; false when spare codewords remain.
  bool add_penalty(graph::GraphBuilder& builder, double x) const;

  friend bool operator==(const VarLayout&, const VarLayout&) = default;
};

}  // namespace quorvel::encode
