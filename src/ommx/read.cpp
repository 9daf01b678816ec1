// The OMMX instance reader: an unconstrained objective of degree at most two
// over binary variables becomes a pairwise spin problem with x = (1 + s) / 2.
// With g = -1 for maximise and 1 otherwise,
//   g * q x_i x_j = g q (1 + s_i + s_j + s_i s_j) / 4,   g * l x = g l (1 + s) / 2,
// so a term adds -Q/4 to the coupling, -Q/4 to both fields and Q/4 to the
// offset (Q = g q), and a linear term -L to the field and L to the offset
// (L = g l / 2); then g * objective(x) = energy(s) + offset.
//
// Nothing is materialised from a length or count the input states: lists are
// counted by walking the bytes that hold them, so every allocation is bounded
// by a small multiple of the input's own size.
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/text.h"
#include "ommx/ommx.h"

namespace quorvel::ommx {

namespace {

// Instance fields.
constexpr std::uint32_t kDecisionVariables = 2, kObjective = 3, kConstraints = 4, kSense = 5,
                        kDependency = 9;
// DecisionVariable fields.
constexpr std::uint32_t kId = 1, kKind = 2, kBound = 3, kName = 4, kSubstituted = 8;
constexpr std::uint64_t kBinary = 1, kMaximise = 2;

struct Declared {
  std::uint64_t id = 0, kind = 0;
  double lower = 0.0, upper = 1.0;
  Bytes name;
  bool bound_seen = false;
  bool substituted = false;
};

using Failure = std::optional<OmmxError>;

OmmxError decode(const DecodeError& e) { return OmmxError{e}; }
OmmxError ill(std::string text) { return OmmxError{IllFormed{std::move(text)}}; }
OmmxError non_finite(std::string text) { return OmmxError{NonFinite{std::move(text)}}; }

// Calls f(field) for each field of msg in wire order; the first decode error,
// or the first failure f returns, ends the walk.
template <class F>
Failure each_field(Bytes msg, F&& f) {
  Cursor c{msg};
  for (;;) {
    auto r = read_field(c);
    if (auto* e = std::get_if<DecodeError>(&r)) return decode(*e);
    const auto& field = std::get<0>(r);
    if (!field) return std::nullopt;
    if (Failure fail = f(*field)) return fail;
  }
}

// The whole message splits into fields.
Failure well_formed(Bytes msg) {
  return each_field(msg, [](const WireField&) { return Failure{}; });
}

Failure read_bound(Bytes msg, Declared& v) {
  // A Bound message that is present starts from the schema's defaults of 0
  // for both fields: a writer omits a zero upper bound, so an absent upper
  // field inside a present Bound is 0, not 1.
  if (!v.bound_seen) {
    v.bound_seen = true;
    v.lower = 0.0;
    v.upper = 0.0;
  }
  return each_field(msg, [&](const WireField& f) -> Failure {
    if (f.kind != WireKind::Fixed64) return std::nullopt;
    if (f.number == 1) v.lower = f.as_f64();
    if (f.number == 2) v.upper = f.as_f64();
    return std::nullopt;
  });
}

Failure read_variable(Bytes msg, Declared& v) {
  if (Failure fail = well_formed(msg)) return fail;
  return each_field(msg, [&](const WireField& f) -> Failure {
    switch (f.kind) {
      case WireKind::Varint:
        if (f.number == kId) v.id = f.value;
        if (f.number == kKind) v.kind = f.value;
        return std::nullopt;
      case WireKind::Bytes:
        if (f.number == kBound) return read_bound(f.payload, v);
        if (f.number == kName) v.name = f.payload;
        return std::nullopt;
      case WireKind::Fixed64:
        if (f.number == kSubstituted) v.substituted = true;
        return std::nullopt;
      default:
        return std::nullopt;
    }
  });
}

// The key of a dependency map entry (field 1, default 0).
std::variant<std::uint64_t, OmmxError> dependency_key(Bytes entry) {
  std::uint64_t key = 0;
  Failure fail = each_field(entry, [&](const WireField& f) -> Failure {
    if (f.number == 1 && f.kind == WireKind::Varint) key = f.value;
    return std::nullopt;
  });
  if (fail) return *fail;
  return key;
}

// Ascending ids with spin lookup; contiguous ids are found by subtraction.
struct Numbering {
  std::vector<std::uint64_t> ids;
  bool contiguous = false;

  std::optional<std::uint32_t> spin(std::uint64_t id) const {
    if (contiguous) {
      if (id < ids.front() || id - ids.front() >= ids.size()) return std::nullopt;
      return static_cast<std::uint32_t>(id - ids.front());
    }
    auto it = std::lower_bound(ids.begin(), ids.end(), id);
    if (it == ids.end() || *it != id) return std::nullopt;
    return static_cast<std::uint32_t>(it - ids.begin());
  }
};

struct Collected {
  std::vector<double> linear;  // per spin
  std::vector<graph::Coupling> pairs;
  double constant = 0.0;
  Bytes linear_slot;
  bool has_linear = false;
};

Failure add_constant(Collected& c, double v, const char* where) {
  if (!std::isfinite(v)) return non_finite(text::fill("{} is {}", {where, v}));
  c.constant += v;
  return std::nullopt;
}

Failure read_quadratic(Bytes msg, const Numbering& num, Collected& c) {
  if (Failure fail = well_formed(msg)) return fail;
  std::uint64_t rows = 0, columns = 0, values = 0;
  Failure fail = each_field(msg, [&](const WireField& f) -> Failure {
    if (f.number == 1 || f.number == 2) {
      std::uint64_t& count = f.number == 1 ? rows : columns;
      if (f.kind == WireKind::Varint) ++count;
      if (f.kind == WireKind::Bytes) {
        auto n = count_packed_varint(f.payload);
        if (auto* e = std::get_if<DecodeError>(&n)) return decode(*e);
        count += std::get<0>(n);
      }
    } else if (f.number == 3) {
      if (f.kind == WireKind::Fixed64) ++values;
      if (f.kind == WireKind::Bytes) {
        if (f.payload.size() % 8 != 0) return decode(std::get<DecodeError>(read_packed_f64(f.payload)));
        values += f.payload.size() / 8;
      }
    } else if (f.number == 4 && f.kind == WireKind::Bytes) {
      c.linear_slot = f.payload;
      c.has_linear = true;
    }
    return std::nullopt;
  });
  if (fail) return fail;
  if (rows != columns || rows != values)
    return ill(text::fill("quadratic has {} rows, {} columns and {} values", {rows, columns, values}));

  std::vector<std::uint64_t> row, column;
  std::vector<double> value;
  row.reserve(rows);
  column.reserve(rows);
  value.reserve(rows);
  // The payloads were checked by the counting walk above.
  each_field(msg, [&](const WireField& f) -> Failure {
    if (f.number == 1 || f.number == 2) {
      auto& list = f.number == 1 ? row : column;
      if (f.kind == WireKind::Varint) list.push_back(f.value);
      if (f.kind == WireKind::Bytes) {
        auto packed = std::get<0>(read_packed_varint(f.payload));
        list.insert(list.end(), packed.begin(), packed.end());
      }
    } else if (f.number == 3) {
      if (f.kind == WireKind::Fixed64) value.push_back(f.as_f64());
      if (f.kind == WireKind::Bytes) {
        auto packed = std::get<0>(read_packed_f64(f.payload));
        value.insert(value.end(), packed.begin(), packed.end());
      }
    }
    return std::nullopt;
  });
  for (std::uint64_t k = 0; k < rows; ++k) {
    const auto i = num.spin(row[k]);
    const auto j = num.spin(column[k]);
    if (!i || !j)
      return ill(text::fill("quadratic term names variable {} or {}, which is not declared",
                            {row[k], column[k]}));
    if (!std::isfinite(value[k]))
      return non_finite(text::fill("the quadratic term of variables {} and {} is {}",
                                   {row[k], column[k], value[k]}));
    // x * x = x for a binary variable: a diagonal term is linear.
    if (*i == *j) c.linear[*i] += value[k];
    else c.pairs.push_back({*i, *j, value[k]});
  }
  return std::nullopt;
}

Failure read_linear(Bytes msg, const Numbering& num, Collected& c) {
  if (Failure fail = well_formed(msg)) return fail;
  return each_field(msg, [&](const WireField& f) -> Failure {
    if (f.number == 2 && f.kind == WireKind::Fixed64)
      return add_constant(c, f.as_f64(), "the linear part's constant");
    if (f.number != 1 || f.kind != WireKind::Bytes) return std::nullopt;
    std::uint64_t id = 0;
    double coefficient = 0.0;
    if (Failure fail = well_formed(f.payload)) return fail;
    each_field(f.payload, [&](const WireField& t) -> Failure {
      if (t.number == 1 && t.kind == WireKind::Varint) id = t.value;
      if (t.number == 2 && t.kind == WireKind::Fixed64) coefficient = t.as_f64();
      return std::nullopt;
    });
    const auto s = num.spin(id);
    if (!s) return ill(text::fill("linear term names variable {}, which is not declared", {id}));
    if (!std::isfinite(coefficient))
      return non_finite(text::fill("the linear coefficient of variable {} is {}", {id, coefficient}));
    c.linear[*s] += coefficient;
    return std::nullopt;
  });
}

Failure read_objective(Bytes msg, const Numbering& num, Collected& c) {
  if (Failure fail = well_formed(msg)) return fail;
  Failure fail = each_field(msg, [&](const WireField& f) -> Failure {
    if (f.number == 1 && f.kind == WireKind::Fixed64)
      return add_constant(c, f.as_f64(), "the objective's constant");
    if (f.kind != WireKind::Bytes) return std::nullopt;
    if (f.number == 2) {
      c.linear_slot = f.payload;
      c.has_linear = true;
    }
    if (f.number == 3) return read_quadratic(f.payload, num, c);
    if (f.number == 4) return OmmxError{Polynomial{}};
    return std::nullopt;
  });
  if (fail) return fail;
  if (c.has_linear) return read_linear(c.linear_slot, num, c);
  return std::nullopt;
}

// The first field, coupling or offset of the result that is not finite.
Failure check_finite(const graph::Graph& g, const Numbering& num, double offset) {
  for (std::uint64_t i = 0; i < g.n; ++i) {
    if (!std::isfinite(g.h[i]))
      return non_finite(text::fill("the terms of variable {} sum to the spin field {}",
                                   {num.ids[i], g.h[i]}));
    for (std::uint64_t p = g.offsets[i]; p < g.offsets[i + 1]; ++p)
      if (!std::isfinite(g.couplings[p]))
        return non_finite(text::fill("the terms of variables {} and {} sum to the coupling {}",
                                     {num.ids[i], num.ids[g.ids[p]], g.couplings[p]}));
  }
  if (!std::isfinite(offset)) return non_finite(text::fill("the energy offset sums to {}", {offset}));
  return std::nullopt;
}

}  // namespace

std::string lossy_utf8(Bytes b) {
  std::string out;
  out.reserve(b.size());
  const std::size_t n = b.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = b[i];
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // The longest prefix that could still begin a valid sequence is replaced
    // by one U+FFFD; the byte that broke it starts the next attempt.
    std::size_t k = 1;
    for (; k <= need && i + k < n; ++k) {
      const std::uint8_t t = b[i + k];
      const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (t < l || t > h) break;
    }
    if (k == need + 1) out.append(reinterpret_cast<const char*>(b.data() + i), need + 1);
    else out += "\xEF\xBF\xBD";
    i += k;
  }
  return out;
}

std::string OmmxError::message() const {
  return std::visit(
      Overloaded{
          [](const DecodeError& e) { return "not a valid protobuf message: " + e.message(); },
          [](const Kind& e) {
            return text::fill(
                "decision variable {} ('{}') has kind {}; quorvel samples spins, so only KIND_BINARY "
                "(1) can be read directly. A continuous variable has no spin encoding at any width; a "
                "general integer needs one the caller must choose, and guessing it would silently "
                "change the problem.",
                {e.id, e.name, e.kind});
          },
          [](const Bounds& e) {
            return text::fill(
                "decision variable {} ('{}') is bounded [{}, {}] rather than [0, 1]. A binary "
                "variable with other bounds is a different variable.",
                {e.id, e.name, e.lower, e.upper});
          },
          [](const Constraints& e) {
            return text::fill(
                "this instance carries {} constraint(s), and quorvel expresses a constraint as a "
                "penalty whose weight changes the answer. Reading the objective alone would hand "
                "back the RELAXATION -- a different problem, with nothing to say so. State the model "
                "through quorvel::model (or the `solve` operation), where the penalty is explicit "
                "and `violated` reports what it bought.",
                {e.count});
          },
          [](const Polynomial&) {
            return std::string(
                "this objective has degree three or higher. quorvel::reduce lowers such a model onto "
                "pairwise hardware with one ancilla per substituted pair -- run it explicitly, so the "
                "ancilla count is visible rather than paid silently here.");
          },
          [](const IllFormed& e) { return "not a well-formed ommx.v1.Instance: " + e.text; },
          [](const NoVariables&) {
            return std::string("this instance declares no decision variables");
          },
          [](const Substituted& e) {
            return text::fill(
                "decision variable {} ('{}') has a substituted value (substituted_value); "
                "substituted and dependent variables are not supported, and reading it as a free "
                "spin would change the problem's energies.",
                {e.id, e.name});
          },
          [](const Dependent& e) {
            return text::fill(
                "decision variable {} is defined through other variables "
                "(decision_variable_dependency); substituted and dependent variables are not "
                "supported, and reading it as a free spin would change the problem's energies.",
                {e.id});
          },
          [](const NonFinite& e) {
            return "this objective is not a finite spin problem: " + e.text;
          },
      },
      error);
}

std::variant<Read, OmmxError> read(Bytes bytes) {
  // 1. The Instance splits into fields before anything inside it is read.
  if (Failure fail = well_formed(bytes)) return *fail;

  // 2. One pass in wire order.
  std::vector<Declared> vars;
  Bytes objective;
  bool has_objective = false;
  std::uint64_t constraints = 0, sense = 1;
  std::optional<Bytes> dependency;
  Failure fail = each_field(bytes, [&](const WireField& f) -> Failure {
    if (f.number == kConstraints) ++constraints;
    if (f.number == kSense && f.kind == WireKind::Varint) sense = f.value;
    if (f.kind != WireKind::Bytes) return std::nullopt;
    if (f.number == kDecisionVariables) {
      vars.emplace_back();
      return read_variable(f.payload, vars.back());
    }
    if (f.number == kObjective) {
      objective = f.payload;
      has_objective = true;
    }
    if (f.number == kDependency && !dependency) dependency = f.payload;
    return std::nullopt;
  });
  if (fail) return *fail;

  // 3. Constraints and dependent variables change the problem; neither can
  // be dropped silently.
  if (constraints > 0) return OmmxError{Constraints{constraints}};
  if (dependency) {
    auto key = dependency_key(*dependency);
    if (auto* e = std::get_if<OmmxError>(&key)) return *e;
    return OmmxError{Dependent{std::get<std::uint64_t>(key)}};
  }
  // 4.
  if (vars.empty()) return OmmxError{NoVariables{}};
  // 5.
  for (const Declared& v : vars) {
    if (v.kind != kBinary) return OmmxError{Kind{v.id, lossy_utf8(v.name), v.kind}};
    if (!(v.lower == 0.0) || !(v.upper == 1.0))
      return OmmxError{Bounds{v.id, lossy_utf8(v.name), v.lower, v.upper}};
    if (v.substituted) return OmmxError{Substituted{v.id, lossy_utf8(v.name)}};
  }
  if (vars.size() > std::numeric_limits<std::uint32_t>::max())
    return ill(text::fill("{} decision variables do not fit u32 spin indices", {vars.size()}));

  // 6. Spins in ascending id order; an id declared twice is ambiguous.
  Numbering num;
  num.ids.reserve(vars.size());
  for (const Declared& v : vars) num.ids.push_back(v.id);
  vars.clear();
  vars.shrink_to_fit();
  std::sort(num.ids.begin(), num.ids.end());
  for (std::size_t k = 1; k < num.ids.size(); ++k)
    if (num.ids[k] == num.ids[k - 1])
      return ill(text::fill("decision variable id {} is declared more than once", {num.ids[k]}));
  num.contiguous = num.ids.back() - num.ids.front() == num.ids.size() - 1;
  const std::uint64_t n = num.ids.size();

  // 7, 8.
  Collected c;
  c.linear.assign(n, 0.0);
  if (has_objective)
    if (Failure f = read_objective(objective, num, c)) return *f;

  // 9.
  const double g = sense == kMaximise ? -1.0 : 1.0;
  Read out;
  out.offset = g * c.constant;
  graph::GraphBuilder b(n);
  b.couplings.reserve(c.pairs.size());
  for (const graph::Coupling& t : c.pairs) {
    const double Q = t.J * g;
    b.couple(t.i, t.j, -Q / 4.0);
    b.h[t.i] -= Q / 4.0;
    b.h[t.j] -= Q / 4.0;
    out.offset += Q / 4.0;
  }
  c.pairs.clear();
  c.pairs.shrink_to_fit();
  for (std::uint64_t k = 0; k < n; ++k) {
    const double L = c.linear[k] * g / 2.0;
    b.h[k] -= L;
    out.offset += L;
  }
  out.graph = graph::Graph::from_builder(std::move(b));
  if (Failure f = check_finite(out.graph, num, out.offset)) return *f;
  return out;
}

}  // namespace quorvel::ommx
