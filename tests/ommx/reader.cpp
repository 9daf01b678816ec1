// The OMMX reader: the spin problem and offset of small instances, the energy
// relation g * objective(x) = energy(2x - 1) + offset checked by enumeration
// against the instance's own terms, every refusal with its message and its
// precedence, and the export with its per-thread message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "ising/support.h"
#include "ommx/ommx.h"
#include "ommx/support.h"
#include "quorvel.h"
#include "rng/rng.h"

namespace {

namespace ommx = quorvel::ommx;
using instances_test::coupling;
using instances_test::SimPtr;
using ommx_test::binary;
using ommx_test::Buf;
using ommx_test::Msg;

// Instance fields.
constexpr int kVar = 2, kObjective = 3, kConstraint = 4, kSense = 5;
// Function fields.
constexpr int kConstant = 1, kLinear = 2, kQuadratic = 3, kPolynomial = 4;

// Non-finite inputs for the refusal cases and for the beta passed through the export.
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A linear Term message: field 1 is the id (varint) and field 2 the coefficient (double).
Msg term(std::uint64_t id, double c) { return Msg().varint(1, id).f64(2, c); }

// A successful read yields "(read)", so a case that expected a refusal fails with that visible
// text.
std::string read_error(const Buf& b) {
  auto r = ommx::read(ommx::Bytes(b.data(), b.size()));
  const auto* e = std::get_if<ommx::OmmxError>(&r);
  return e ? e->message() : "(read)";
}

// The failure is recorded first; std::get then throws for an error, and gtest reports that as a
// failure of the test.
const ommx::Read& ok(const std::variant<ommx::Read, ommx::OmmxError>& r) {
  if (const auto* e = std::get_if<ommx::OmmxError>(&r)) ADD_FAILURE() << e->message();
  return std::get<ommx::Read>(r);
}

// The Read is copied out of the temporary variant before that variant is destroyed.
ommx::Read read_ok(const Buf& b) { return ok(ommx::read(ommx::Bytes(b.data(), b.size()))); }

// Same two-call pattern as in the interop tests: query the length with a null buffer, then fill
// the buffer.
std::string last_error() {
  std::string s(qv_ommx_error(nullptr, 0), '\0');
  qv_ommx_error(reinterpret_cast<std::uint8_t*>(s.data()), static_cast<std::uint32_t>(s.size()));
  return s;
}

}  // namespace

TEST(OmmxRead, SmallInstancesGiveTheirFieldsCouplingsAndOffset) {
  struct Case {
    const char* name;
    Msg instance;
    std::vector<double> h;
    double J01;  // NaN when spins 0 and 1 are not coupled
    double offset;
  };
  // Worked through the code: for 2x, x = (1 + s)/2 gives s + 1, stored as field -1 and offset 1;
  // maximised, -2x gives field 1 and offset -1. 4 x0 x1 = 1 + s0 + s1 + s0 s1 gives fields -1, -1,
  // coupling -1 and offset 1. 3 x0 x0 = 3 x0 gives field -1.5 and offset 1.5. Repeated constants
  // add (1.5 + 0.25), while a sense other than 2 minimises.
  const Case cases[] = {
      {"one variable, no objective", Msg().msg(kVar, binary(7)), {0.0}, kNaN, 0.0},
      {"2 x", Msg().msg(kVar, binary(0)).msg(kObjective, Msg().msg(kLinear, Msg().msg(1, term(0, 2)))),
       {-1.0}, kNaN, 1.0},
      {"2 x maximised",
       Msg().msg(kVar, binary(0)).msg(kObjective, Msg().msg(kLinear, Msg().msg(1, term(0, 2)))).varint(kSense, 2),
       {1.0}, kNaN, -1.0},
      {"ids 10 and 3: spin 1 is id 10",
       Msg().msg(kVar, binary(10)).msg(kVar, binary(3)).msg(kObjective, Msg().msg(kLinear, Msg().msg(1, term(10, 2)))),
       {0.0, -1.0}, kNaN, 1.0},
      {"4 x0 x1",
       Msg().msg(kVar, binary(0)).msg(kVar, binary(1)).msg(
           kObjective, Msg().msg(kQuadratic, Msg().packed_ids(1, {0}).packed_ids(2, {1}).packed_f64(3, {4.0}))),
       {-1.0, -1.0}, -1.0, 1.0},
      {"3 x0 x0 is linear",
       Msg().msg(kVar, binary(0)).msg(kVar, binary(1)).msg(
           kObjective, Msg().msg(kQuadratic, Msg().varint(1, 0).varint(2, 0).f64(3, 3.0))),
       {-1.5, 0.0}, kNaN, 1.5},
      {"Bound carrying only upper 1",
       Msg().msg(kVar, binary(0).msg(3, Msg().f64(2, 1.0))), {0.0}, kNaN, 0.0},
      {"a second Bound overrides only what it carries",
       Msg().msg(kVar, binary(0).msg(3, Msg().f64(1, 0.0).f64(2, 1.0)).msg(3, Msg())), {0.0}, kNaN, 0.0},
      {"other wire kinds of known fields are skipped",
       Msg().msg(kVar, binary(0).f64(1, 9.0).f64(2, 9.0).varint(3, 9).varint(8, 1)).text(kSense, "x")
           .msg(kObjective, Msg().varint(kConstant, 4).f64(kLinear, 1.0).f32(kPolynomial, 1)),
       {0.0}, kNaN, 0.0},
      {"the last sense wins", Msg().msg(kVar, binary(0)).varint(kSense, 2).varint(kSense, 7)
           .msg(kObjective, Msg().f64(kConstant, 1.5).f64(kConstant, 0.25)),
       {0.0}, kNaN, 1.75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ommx::Read r = read_ok(c.instance.b);
    ASSERT_EQ(r.graph.n, c.h.size());
    EXPECT_EQ(r.graph.h, c.h);
    // Spins 0 and 1 are checked only when both exist. coupling() gives NaN for an uncoupled pair.
    if (c.h.size() > 1) {
      const double J = coupling(r.graph, 0, 1);
      if (std::isnan(c.J01)) EXPECT_TRUE(std::isnan(J)) << J;
      else EXPECT_EQ(J, c.J01);
    }
    EXPECT_EQ(r.offset, c.offset);
  }
}

// Random instances spread over every encoding the reader accepts: packed and
// single rows, columns and values across several fields, repeated constants,
// and linear parts in Function and Quadratic (the last one in wire order
// counts). The truth is the objective evaluated from the generated terms.
TEST(OmmxRead, EnergyPlusOffsetIsTheObjectiveAtEveryAssignment) {
  // A fixed seed keeps the 40 instances reproducible.
  quorvel::Pcg32 r(42, 1);
  auto pick = [&](std::uint32_t n) { return r.next_u32() % n; };
  // Multiples of 1/8 in [-2.5, 2.5]: pick(41) - 20 gives -20..20. These stay exact, so
  // EXPECT_DOUBLE_EQ holds despite the order of summation.
  auto dyadic = [&] { return static_cast<double>(static_cast<int>(pick(41)) - 20) / 8.0; };
  for (int t = 0; t < 40; ++t) {
    // n is 1..9, so at most 512 assignments are enumerated.
    const std::uint32_t n = 1 + pick(9);
    std::vector<std::uint64_t> ids;
    while (ids.size() < n) {
      // Every third instance uses ids 0..n-1. The others use multiples of 1000003, with repeats
      // rejected, which terminates because 50 candidates exceed the 9 needed.
      const std::uint64_t id = t % 3 == 0 ? ids.size() : pick(50) * 1000003ull;
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    Msg inst;
    for (std::uint64_t id : ids) inst.msg(kVar, binary(id));
    std::vector<std::uint64_t> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    // A variable's spin index is the rank of its id among the sorted ids.
    auto rank = [&](std::uint64_t id) { return std::lower_bound(sorted.begin(), sorted.end(), id) - sorted.begin(); };

    struct Term {
      std::uint64_t a, b;
      double q;
    };
    std::vector<Term> quad;
    std::vector<std::pair<std::uint64_t, double>> linear;
    double constant = 0.0;
    Msg fn;
    // Two constants in the Function; the reader must add them.
    for (int k = 0; k < 2; ++k) {
      const double c = dyadic();
      fn.f64(kConstant, c);
      constant += c;
    }
    // Replaces into with the 0..4 terms it writes. Ids may repeat, so coefficients of one variable
    // must add.
    auto linear_msg = [&](std::vector<std::pair<std::uint64_t, double>>& into) {
      Msg lin;
      into.clear();
      for (std::uint32_t k = pick(5); k > 0; --k) {
        const std::uint64_t id = ids[pick(n)];
        const double c = dyadic();
        lin.msg(1, term(id, c));
        into.push_back({id, c});
      }
      return lin;
    };
    // The slot holds only the most recently written linear part, whether in Function or in a
    // Quadratic. Each fill overwrites it, matching a reader that keeps the last in wire order. Its
    // constant adds to the Function constants; if no fill happens, both stay empty and zero.
    std::vector<std::pair<std::uint64_t, double>> slot;
    double slot_constant = 0.0;
    auto fill_slot = [&](Msg& where, int field) {
      Msg lin = linear_msg(slot);
      slot_constant = dyadic();
      // Field 2 of the linear message is its constant.
      lin.f64(2, slot_constant);
      where.msg(field, lin);
    };
    if (pick(2)) fill_slot(fn, kLinear);
    for (std::uint32_t qs = pick(3); qs > 0; --qs) {
      Msg q;
      std::vector<std::uint64_t> rows, cols;
      std::vector<double> vals;
      for (std::uint32_t k = pick(7); k > 0; --k) {
        rows.push_back(ids[pick(n)]);
        cols.push_back(ids[pick(n)]);
        vals.push_back(dyadic());
        quad.push_back({rows.back(), cols.back(), vals.back()});
      }
      // Split each list at a random point: one part packed, the other single values.
      const std::size_t cut = rows.empty() ? 0 : pick(static_cast<std::uint32_t>(rows.size() + 1));
      q.packed_ids(1, std::vector<std::uint64_t>(rows.begin(), rows.begin() + cut));
      for (std::size_t k = cut; k < rows.size(); ++k) q.varint(1, rows[k]);
      for (std::size_t k = 0; k < cut; ++k) q.varint(2, cols[k]);
      q.packed_ids(2, std::vector<std::uint64_t>(cols.begin() + cut, cols.end()));
      q.packed_f64(3, std::vector<double>(vals.begin(), vals.begin() + cut));
      for (std::size_t k = cut; k < vals.size(); ++k) q.f64(3, vals[k]);
      // Field 4 of Quadratic holds its linear part, which competes for the slot.
      if (pick(2)) fill_slot(q, 4);
      fn.msg(kQuadratic, q);
    }
    if (pick(3) == 0) fill_slot(fn, kLinear);
    linear = slot;
    constant += slot_constant;
    inst.msg(kObjective, fn);
    const bool maximise = pick(2);
    if (maximise) inst.varint(kSense, 2);

    const ommx::Read got = read_ok(inst.b);
    ASSERT_EQ(got.graph.n, n);
    // g is -1 when maximising, matching the reader's negation of the objective.
    const double g = maximise ? -1.0 : 1.0;
    for (std::uint64_t k = 0; k < (1ull << n); ++k) {
      // Bit rank(id) of k is the value of that variable, the same bit state(k, n) uses for its
      // spin.
      auto x = [&](std::uint64_t id) { return static_cast<double>((k >> rank(id)) & 1); };
      double objective = constant;
      for (auto [id, c] : linear) objective += c * x(id);
      for (const Term& q : quad) objective += q.q * x(q.a) * x(q.b);
      EXPECT_DOUBLE_EQ(got.graph.energy(instances_test::state(k, n)) + got.offset, g * objective)
          << "instance " << t << " assignment " << k;
    }
  }
}

// The messages are compared as prefixes, so a case lists only as much text as it pins down.
TEST(OmmxRead, RefusalsAndTheirMessages) {
  const std::string decode = "not a valid protobuf message: ";
  const std::string ill = "not a well-formed ommx.v1.Instance: ";
  const std::string finite = "this objective is not a finite spin problem: ";
  const std::string polynomial =
      "this objective has degree three or higher. quorvel::reduce lowers such a model onto pairwise "
      "hardware with one ancilla per substituted pair -- run it explicitly, so the ancilla count is "
      "visible rather than paid silently here.";
  // Builds the full bound refusal for an "id ('name')" pair and the bounds as printed.
  auto bounds = [](const std::string& id_name, const std::string& lo, const std::string& hi) {
    return "decision variable " + id_name + " is bounded [" + lo + ", " + hi +
           "] rather than [0, 1]. A binary variable with other bounds is a different variable.";
  };
  // Declares ids 0 and 1 so that objective refusals are not preempted by variable checks.
  auto with_objective = [](const Msg& fn) {
    return Msg().msg(kVar, binary(0)).msg(kVar, binary(1)).msg(kObjective, fn);
  };
  // Both terms name variable 0, so their coefficients add. Two values of 1e308 sum past the
  // largest double, giving field -inf.
  auto linear = [](double c0, double c1) {
    return Msg().msg(kLinear, Msg().msg(1, term(0, c0)).msg(1, term(0, c1)));
  };
  // A present but empty Bound reads as [0, 0], unlike an absent Bound, which is accepted.
  const Msg empty_bound = Msg().msg(kVar, binary(3).text(4, "w").msg(3, Msg()));
  struct Case {
    const char* name;
    Msg instance;
    std::string message;
  };
  // The order of the cases fixes precedence: a decode error anywhere comes first, then
  // constraints, then declared variables (none, kind, bounds, duplicates, substitution,
  // dependency), then the objective. Within the objective, polynomial is found before quadratic
  // checks, and the linear slot is read last.
  const Case cases[] = {
      {"no bytes", Msg(), "this instance declares no decision variables"},
      {"kind 3", Msg().msg(kVar, Msg().varint(1, 5).varint(2, 3).text(4, "c")),
       "decision variable 5 ('c') has kind 3; quorvel samples spins, so only KIND_BINARY (1) can be "
       "read directly. A continuous variable has no spin encoding at any width; a general integer "
       "needs one the caller must choose, and guessing it would silently change the problem."},
      {"kind absent is 0", Msg().msg(kVar, Msg().varint(1, 5)), "decision variable 5 ('') has kind 0;"},
      {"bounds [0, 2]", Msg().msg(kVar, binary(1).msg(3, Msg().f64(2, 2.0))), bounds("1 ('')", "0", "2")},
      {"NaN lower bound", Msg().msg(kVar, binary(1).msg(3, Msg().f64(1, kNaN).f64(2, 1.0))), bounds("1 ('')", "NaN", "1")},
      {"a present Bound without upper is [0, 0]", empty_bound, bounds("3 ('w')", "0", "0")},
      {"Bound pieces combine", Msg().msg(kVar, binary(1).msg(3, Msg().f64(2, 1.0)).msg(3, Msg().f64(1, 0.5))),
       bounds("1 ('')", "0.5", "1")},
      {"invalid UTF-8 in the name",
       Msg().msg(kVar, Msg().varint(1, 2).varint(2, 2).bytes(4, {'a', 0xC3, 'b', 0xE2, 0x82, 0xF0, 0x9F, 0x98, 0x80})),
       "decision variable 2 ('a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xF0\x9F\x98\x80') has kind 2;"},
      {"constraints before the empty-variable check", Msg().msg(kConstraint, Msg()),
       "this instance carries 1 constraint(s), and quorvel expresses"},
      {"constraints of any wire kind are counted",
       Msg().msg(kVar, binary(0)).varint(kConstraint, 1).msg(kConstraint, Msg()).f64(kConstraint, 1),
       "this instance carries 3 constraint(s)"},
      {"a decode error in a variable comes before the constraints",
       Msg().msg(kConstraint, Msg()).bytes(kVar, {0x08, 0x01, 0x10}),
       decode + "truncated at byte 3: 1 more byte(s) were needed"},
      {"a truncated Bound reports its own offset",
       Msg().msg(kVar, binary(0).bytes(3, {0x11, 0x00, 0x00})), decode + "truncated at byte 1: 6 more byte(s) were needed"},
      {"a decode error of the Instance comes before variables",
       Msg().msg(kVar, binary(0).key(9, 3)).key(1, 7), decode + "wire type 7 at byte 7 is not one the format defines"},
      {"field number beyond 2^29 - 1", Msg().msg(kVar, binary(0)).varint(std::uint64_t{1} << 29, 1),
       decode + "field number 536870912 at byte 6 is above 536870911, the largest the wire format allows"},
      {"duplicate ids", Msg().msg(kVar, binary(4)).msg(kVar, binary(2)).msg(kVar, binary(4)),
       ill + "decision variable id 4 is declared more than once"},
      {"substituted value", Msg().msg(kVar, binary(9).text(4, "s").f64(8, 1.0)),
       "decision variable 9 ('s') has a substituted value (substituted_value); substituted and "
       "dependent variables are not supported"},
      {"dependency entry", Msg().msg(kVar, binary(0)).msg(9, Msg().varint(1, 12).msg(2, Msg())),
       "decision variable 12 is defined through other variables (decision_variable_dependency)"},
      {"variable checks before the objective",
       Msg().msg(kVar, binary(0)).msg(kVar, Msg().varint(1, 1).varint(2, 2)).msg(kObjective, Msg().msg(kPolynomial, Msg())),
       "decision variable 1 ('') has kind 2;"},
      {"an empty polynomial", with_objective(Msg().msg(kPolynomial, Msg())), polynomial},
      {"polynomial met before a bad quadratic",
       with_objective(Msg().msg(kPolynomial, Msg()).msg(kQuadratic, Msg().varint(1, 0))), polynomial},
      {"quadratic list lengths",
       with_objective(Msg().msg(kQuadratic, Msg().packed_ids(1, {0, 1}).varint(2, 1).packed_f64(3, {1.0, 2.0}))),
       ill + "quadratic has 2 rows, 1 columns and 2 values"},
      {"quadratic term undeclared",
       with_objective(Msg().msg(kQuadratic, Msg().varint(1, 1).varint(2, 8).f64(3, 1.0))),
       ill + "quadratic term names variable 1 or 8, which is not declared"},
      {"packed doubles cut short",
       with_objective(Msg().msg(kQuadratic, Msg().varint(1, 1).varint(2, 0).bytes(3, Buf(12, 0)))),
       decode + "truncated at byte 8: 4 more byte(s) were needed"},
      {"linear term without id names id 0",
       Msg().msg(kVar, binary(5)).msg(kObjective, Msg().msg(kLinear, Msg().msg(1, Msg().f64(2, 1.0))))
       , ill + "linear term names variable 0, which is not declared"},
      {"the linear slot is read last",
       with_objective(Msg().msg(kLinear, Msg().msg(1, term(7, 1.0))).msg(kPolynomial, Msg())), polynomial},
      {"infinite constant", with_objective(Msg().f64(kConstant, kInf)), finite + "the objective's constant is inf"},
      {"NaN linear coefficient", with_objective(linear(1.0, kNaN)), finite + "the linear coefficient of variable 0 is NaN"},
      {"infinite quadratic value",
       with_objective(Msg().msg(kQuadratic, Msg().varint(1, 0).varint(2, 1).f64(3, -kInf))),
       finite + "the quadratic term of variables 0 and 1 is -inf"},
      {"linear sum overflows", with_objective(linear(1e308, 1e308)),
       finite + "the terms of variable 0 sum to the spin field -inf"},
      {"offset overflows",
       with_objective(Msg().msg(kLinear, Msg().msg(1, term(0, 1.5e308)).f64(2, 1.5e308))),
       finite + "the energy offset sums to inf"},
  };
  for (const Case& c : cases) {
    const std::string got = read_error(c.instance.b);
    // The name appears in the failure text along with the full message received.
    EXPECT_EQ(got.substr(0, c.message.size()), c.message) << c.name << "\n got: " << got;
  }
}

TEST(OmmxRead, CouplingOverflowWithFiniteFieldsIsRefused) {
  // Around the square 0-1-3-2 the four terms' field contributions cancel
  // exactly in every round, so fields and offset stay 0 while the couplings
  // 0-1 and 2-3 grow by 4e307 a round and overflow in the fifth.
  const double q = 1.6e308;
  std::vector<std::uint64_t> rows, cols;
  std::vector<double> vals;
  for (int round = 0; round < 5; ++round) {
    rows.insert(rows.end(), {0, 0, 1, 2});
    cols.insert(cols.end(), {1, 2, 3, 3});
    // Each round adds 4e307 (q/4) in magnitude to couplings 0-1 and 2-3. After four rounds they
    // stand at 1.6e308, and the fifth gives 2e308, above the largest double, so the coupling
    // becomes -inf.
    vals.insert(vals.end(), {q, -q, -q, q});
  }
  Msg inst;
  for (std::uint64_t id = 0; id < 4; ++id) inst.msg(kVar, binary(id));
  inst.msg(kObjective, Msg().msg(kQuadratic, Msg().packed_ids(1, rows).packed_ids(2, cols).packed_f64(3, vals)));
  EXPECT_EQ(read_error(inst.b),
            "this objective is not a finite spin problem: the terms of variables 0 and 1 sum to the coupling -inf");
}

TEST(OmmxRead, TheWritersOneSpinMessageReadsBack) {
  const Buf sixty = {0x12, 0x1c, 0x08, 0x00, 0x10, 0x01, 0x1a, 0x12, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                     0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf0, 0x3f, 0x22, 0x02, 0x73, 0x30,
                     0x1a, 0x1a, 0x1a, 0x18, 0x22, 0x16, 0x0a, 0x0b, 0x08, 0x00, 0x11, 0x00, 0x00, 0x00, 0x00,
                     0x00, 0x00, 0xf0, 0xbf, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xe0, 0x3f, 0x28, 0x01};
  // The size check catches accidental edits to the literal.
  ASSERT_EQ(sixty.size(), 60u);
  // The fixed message must yield one spin with field 0.5 and zero offset.
  const ommx::Read r = read_ok(sixty);
  ASSERT_EQ(r.graph.n, 1u);
  EXPECT_EQ(r.graph.h[0], 0.5);
  EXPECT_EQ(r.offset, 0.0);
}

TEST(OmmxReadExport, MessagesOffsetAndSim) {
  double offset = 77.0;
  // A null pointer with a nonzero length is refused with its own message rather than read as
  // empty.
  EXPECT_EQ(qv_ommx_read(nullptr, 10, 1.0, 0, &offset), nullptr);
  EXPECT_EQ(last_error(), "no bytes were given");
  const std::uint8_t none = 0;
  EXPECT_EQ(qv_ommx_read(&none, 0, 1.0, 0, &offset), nullptr);
  EXPECT_EQ(last_error(), "this instance declares no decision variables");
  // Both refusals leave offset untouched.
  EXPECT_EQ(offset, 77.0);
  std::uint8_t small[4] = {9, 9, 9, 9};
  // A buffer shorter than the message receives a prefix with no terminator; the return value is
  // the count written, here 4.
  EXPECT_EQ(qv_ommx_error(small, 4), 4u);
  EXPECT_EQ(std::string(small, small + 4), "this");

  const Msg inst = Msg().msg(kVar, binary(0)).msg(kObjective, Msg().msg(kLinear, Msg().msg(1, term(0, 2))));
  // Beta and seed pass through to the Sim unchecked; NaN is kept as given.
  SimPtr sim(qv_ommx_read(inst.b.data(), static_cast<std::uint32_t>(inst.b.size()), kNaN, 31, &offset));
  ASSERT_NE(sim, nullptr);
  EXPECT_EQ(offset, 1.0);
  // A successful read clears the thread's message, so its length is 0.
  EXPECT_EQ(qv_ommx_error(nullptr, 0), 0u);
  const auto& s = static_cast<const quorvel::ffi::Sim&>(*sim);
  EXPECT_TRUE(std::isnan(s.beta));
  EXPECT_EQ(s.seed, 31u);
  EXPECT_EQ(qv_len(sim.get()), 1u);
  // A null offset is accepted; only the Sim is returned.
  SimPtr again(qv_ommx_read(inst.b.data(), static_cast<std::uint32_t>(inst.b.size()), 1.0, 31, nullptr));
  ASSERT_NE(again, nullptr);
  // The same seed gives the same start.
  EXPECT_EQ(qv_spins(again.get())[0], qv_spins(sim.get())[0]);
}

// Each thread keeps its own last message, so a success or failure on one thread leaves the other's
// untouched.
TEST(OmmxReadExport, MessagesArePerThread) {
  const std::uint8_t none = 0;
  ASSERT_EQ(qv_ommx_read(&none, 0, 1.0, 0, nullptr), nullptr);
  std::string other;
  std::thread t([&] {
    const Msg inst = Msg().msg(kVar, binary(0));
    // qv_free takes the returned Sim, so the success leaves no handle behind before the message is
    // checked.
    qv_free(qv_ommx_read(inst.b.data(), static_cast<std::uint32_t>(inst.b.size()), 1.0, 0, nullptr));
    other = last_error();
    // This failure happens after other was captured and must not reach the main thread.
    EXPECT_EQ(qv_ommx_read(nullptr, 0, 1.0, 0, nullptr), nullptr);
  });
  t.join();
  EXPECT_EQ(other, "");
  // The main thread still sees its own refusal from before the other thread ran.
  EXPECT_EQ(last_error(), "this instance declares no decision variables");
}
