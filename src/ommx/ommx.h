// OMMX instances (the ommx.v1.Instance protocol-buffer message): the wire
// layer shared by the reader and the writer, the reader that turns an
// unconstrained binary quadratic instance into a pairwise spin problem with an
// energy offset, and the writer of a Graph as such an instance.
//
// The change of variables is x = (1 + s) / 2 both ways: the reader's Graph
// satisfies g * objective(x) = energy(s) + offset (g = -1 when the instance
// maximises), and the writer's objective at x is the spin energy at s itself.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "graph/graph.h"

namespace quorvel::ommx {

using Bytes = std::span<const std::uint8_t>;

// The visitor of the error variants' message texts.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// ---------------------------------------------------------------------------
// Wire format.

enum class WireKind { Varint, Fixed64, Fixed32, Bytes };

struct WireField {
  WireKind kind = WireKind::Varint;
  std::uint32_t number = 0;
  std::uint64_t value = 0;  // Varint, Fixed64 (the 8 bytes little-endian), Fixed32
  Bytes payload;            // Bytes: a view into the message being read

  double as_f64() const;
};

// Every `at` is an offset into the byte string being decoded (a nested message
// reports offsets within itself).
struct Truncated {
  std::uint64_t at, missing;
};
struct LongVarint {
  std::uint64_t at;
};
struct LengthPrefix {
  std::uint64_t at, len;
};
struct GroupWireType {
  std::uint32_t field;
  std::uint64_t at;
};
struct UnknownWireType {
  std::uint32_t wire;
  std::uint64_t at;
};
struct FieldNumberZero {
  std::uint64_t at;
};
// Field numbers stop at 2^29 - 1; a larger key would alias a smaller number.
struct FieldNumberRange {
  std::uint64_t number, at;
};

struct DecodeError {
  std::variant<Truncated, LongVarint, LengthPrefix, GroupWireType, UnknownWireType,
               FieldNumberZero, FieldNumberRange>
      error;
  std::string message() const;
};

template <class T>
using Decoded = std::variant<T, DecodeError>;

inline constexpr std::uint64_t kMaxFieldNumber = (std::uint64_t{1} << 29) - 1;

// The varint at `pos`: (value, bytes used).
Decoded<std::pair<std::uint64_t, std::uint64_t>> read_varint(Bytes bytes, std::uint64_t pos);

// A cursor over one message's fields.
struct Cursor {
  Bytes message;
  std::uint64_t pos = 0;
};
// The next field (the cursor moves past it), nullopt at the end of the message.
Decoded<std::optional<WireField>> read_field(Cursor& cursor);

// All fields in wire order, or the first error.
Decoded<std::vector<WireField>> split_fields(Bytes message);

Decoded<std::vector<double>> read_packed_f64(Bytes payload);
Decoded<std::vector<std::uint64_t>> read_packed_varint(Bytes payload);
// Number of varints in a packed payload, checking each; the same errors as
// read_packed_varint, without materialising the values.
Decoded<std::uint64_t> count_packed_varint(Bytes payload);

void write_varint(std::vector<std::uint8_t>& out, std::uint64_t v);
void write_len_field(std::vector<std::uint8_t>& out, std::uint32_t field, Bytes bytes);

// ---------------------------------------------------------------------------
// Reader.

struct Kind {
  std::uint64_t id;
  std::string name;
  std::uint64_t kind;
};
struct Bounds {
  std::uint64_t id;
  std::string name;
  double lower, upper;
};
struct Constraints {
  std::uint64_t count;
};
struct Polynomial {};
struct IllFormed {
  std::string text;
};
struct NoVariables {};
// A variable the instance has already replaced by a value.
struct Substituted {
  std::uint64_t id;
  std::string name;
};
// A variable the instance defines through other variables.
struct Dependent {
  std::uint64_t id;
};
// A value or a sum that is not a finite real.
struct NonFinite {
  std::string text;
};

struct OmmxError {
  std::variant<DecodeError, Kind, Bounds, Constraints, Polynomial, IllFormed, NoVariables,
               Substituted, Dependent, NonFinite>
      error;
  std::string message() const;
};

struct Read {
  graph::Graph graph;
  double offset = 0.0;
};

std::variant<Read, OmmxError> read(Bytes bytes);

// Text with every ill-formed UTF-8 sequence replaced by U+FFFD (one per
// maximal ill-formed subpart).
std::string lossy_utf8(Bytes bytes);

// ---------------------------------------------------------------------------
// Writer.

// The objective of a Graph over x = (1 + s) / 2: constant + sum lin_j x_j +
// sum value_k x_row x_column, equal to the spin energy.
struct Objective {
  std::vector<std::uint64_t> rows, columns;
  std::vector<double> values;
  std::vector<double> linear;  // one per spin
  double constant = 0.0;
};
Objective objective_of(const graph::Graph& g);

struct OmmxBytes {
  std::vector<std::uint8_t> bytes;
  double constant = 0.0;
};
OmmxBytes write(const graph::Graph& g);

}  // namespace quorvel::ommx
