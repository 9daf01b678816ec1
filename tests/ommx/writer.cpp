// The OMMX writer: the exact bytes of the one-spin instance, the objective's
// terms for small graphs, round trips through the reader, and the exports on
// compiled and uncompiled models.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ising/support.h"
#include "model/model.h"
#include "ommx/ommx.h"
#include "quorvel.h"
#include "rng/rng.h"

namespace {

namespace ommx = quorvel::ommx;
using quorvel::graph::Graph;
using quorvel::graph::GraphBuilder;
using Buf = std::vector<std::uint8_t>;

// Reports a decode error as a non-fatal failure carrying the reader's message.
std::vector<ommx::WireField> fields(ommx::Bytes b) {
  auto r = ommx::split_fields(b);
  if (auto* e = std::get_if<ommx::DecodeError>(&r)) ADD_FAILURE() << e->message();
  return std::get<std::vector<ommx::WireField>>(r);
}

// The Linear message inside the written Function's Quadratic, and the Quadratic's fields.
struct Parts {
  // quadratic holds every field of the Quadratic message; linear holds the fields of the Linear
  // nested as its last field, number 4.
  std::vector<ommx::WireField> quadratic, linear;
};
// Top-level field 3 is taken as the objective Function, which must hold exactly one field whose
// payload is the Quadratic.
Parts parts(const Buf& bytes) {
  Parts p;
  for (const auto& f : fields(bytes))
    if (f.number == 3) {
      const auto fn = fields(f.payload);
      EXPECT_EQ(fn.size(), 1u);
      p.quadratic = fields(fn.at(0).payload);
      EXPECT_EQ(p.quadratic.back().number, 4u);
      p.linear = fields(p.quadratic.back().payload);
    }
  return p;
}

struct Term {
  std::uint64_t id;
  double c;
  bool operator==(const Term&) const = default;
};
// Each Linear field 1 is a term of exactly two fields: the variable id, then the coefficient as
// fixed64. Field 2 is the constant. The constant starts at 0, so a Linear without field 2 reads as
// 0, as the field-free cases expect.
std::vector<Term> terms(const std::vector<ommx::WireField>& linear, double* constant) {
  std::vector<Term> out;
  *constant = 0.0;
  for (const auto& f : linear) {
    if (f.number == 2) *constant = f.as_f64();
    if (f.number != 1) continue;
    const auto t = fields(f.payload);
    EXPECT_EQ(t.size(), 2u);
    out.push_back({t.at(0).value, t.at(1).as_f64()});
  }
  return out;
}

// Spins at or beyond h.size() get no add_field call.
Graph graph(std::uint32_t n, std::vector<quorvel::graph::Coupling> couplings, std::vector<double> h) {
  GraphBuilder b(n);
  for (auto c : couplings) b.couple(c.i, c.j, c.J);
  for (std::uint32_t i = 0; i < h.size(); ++i) b.add_field(i, h[i]);
  return Graph::from_builder(std::move(b));
}

}  // namespace

TEST(OmmxWrite, OneSpinInstanceByteForByte) {
  // Field 2 (28 bytes) is variable 0 of kind 1 with a fixed64 pair 0.0 and 1.0. Field 3 (26 bytes)
  // nests Function, Quadratic and Linear field 4, holding one term, id 0 with -1.0, and constant
  // 0.5. Field 5 is varint 1. With s = 1 - 2x, 0.5 * s = 0.5 - x, giving those numbers.
  const Buf expect = {0x12, 0x1c, 0x08, 0x00, 0x10, 0x01, 0x1a, 0x12, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                      0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf0, 0x3f, 0x22, 0x02, 0x73, 0x30,
                      0x1a, 0x1a, 0x1a, 0x18, 0x22, 0x16, 0x0a, 0x0b, 0x08, 0x00, 0x11, 0x00, 0x00, 0x00, 0x00,
                      0x00, 0x00, 0xf0, 0xbf, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xe0, 0x3f, 0x28, 0x01};
  const auto out = ommx::write(graph(1, {}, {0.5}));
  EXPECT_EQ(out.bytes, expect);
  EXPECT_EQ(out.constant, 0.5);
}

TEST(OmmxWrite, ObjectiveTermsOfSmallGraphs) {
  struct Case {
    const char* name;
    Graph g;
    std::vector<std::uint64_t> rows, columns;
    std::vector<double> values;
    std::vector<Term> linear;
    double constant;
  };
  // The values match -J * s0 * s1 with s = 1 - 2x: -(1 - 2x0 - 2x1 + 4x0x1) gives quadratic -4,
  // linear 2 and 2, constant -1. Adding field 1 on spin 0, which is 1 - 2x0, cancels x0's
  // coefficient and the constant, and the zero term is left out.
  const Case cases[] = {
      {"coupling 1", graph(2, {{0, 1, 1.0}}, {}), {0}, {1}, {-4.0}, {{0, 2.0}, {1, 2.0}}, -1.0},
      {"coupling and field cancel", graph(2, {{0, 1, 1.0}}, {1.0, 0.0}), {0}, {1}, {-4.0}, {{1, 2.0}}, 0.0},
      {"no couplings, no fields", graph(2, {}, {}), {}, {}, {}, {}, 0.0},
      {"NaN field is written", graph(1, {}, {std::nan("")}), {}, {}, {}, {}, std::nan("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = ommx::write(c.g);
    const Parts p = parts(out.bytes);
    std::vector<std::uint64_t> rows, columns;
    std::vector<double> values;
    for (const auto& f : p.quadratic) {
      ASSERT_EQ(f.kind, ommx::WireKind::Bytes);
      if (f.number == 1) rows = std::get<0>(ommx::read_packed_varint(f.payload));
      if (f.number == 2) columns = std::get<0>(ommx::read_packed_varint(f.payload));
      if (f.number == 3) values = std::get<0>(ommx::read_packed_f64(f.payload));
    }
    // With no couplings the Quadratic keeps only its Linear field; otherwise rows, columns, values
    // and Linear make four.
    EXPECT_EQ(p.quadratic.size(), c.rows.empty() ? 1u : 4u);
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(columns, c.columns);
    EXPECT_EQ(values, c.values);
    double constant = 0.0;
    const auto got = terms(p.linear, &constant);
    // NaN never equals itself, so this case checks with isnan. The NaN coefficient is still
    // written as a term, unlike a zero one.
    if (std::isnan(c.constant)) {
      EXPECT_TRUE(std::isnan(constant));
      ASSERT_EQ(got.size(), 1u);
      EXPECT_TRUE(std::isnan(got[0].c));
    } else {
      EXPECT_EQ(got, c.linear);
      EXPECT_EQ(constant, c.constant);
      EXPECT_EQ(out.constant, c.constant);
    }
  }
  // A Linear with nothing in it is still written: key and a zero length.
  const auto empty = ommx::write(graph(2, {}, {}));
  const Parts p = parts(empty.bytes);
  EXPECT_TRUE(p.linear.empty());
  // Field 3 of length 4 holds field 3 of length 2, which holds field 4 of length 0. The trailing
  // 0x28 0x01 is top-level field 5 set to 1.
  const Buf tail = {0x1a, 0x04, 0x1a, 0x02, 0x22, 0x00, 0x28, 0x01};
  ASSERT_GE(empty.bytes.size(), tail.size());
  EXPECT_EQ(Buf(empty.bytes.end() - 8, empty.bytes.end()), tail);
}

TEST(OmmxWrite, RoundTripThroughTheReader) {
  quorvel::Pcg32 r(9, 9);
  for (int t = 0; t < 12; ++t) {
    // Each graph has 1 to 40 spins and fields in [-1.5, 1.5). Each pair is coupled with
    // probability 0.2, by a value in [-2.5, 2.5).
    const std::uint32_t n = 1 + r.next_u32() % 40;
    GraphBuilder b(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      b.add_field(i, (r.next_f64() - 0.5) * 3.0);
      for (std::uint32_t j = i + 1; j < n; ++j)
        if (r.next_f64() < 0.2) b.couple(i, j, (r.next_f64() - 0.5) * 5.0);
    }
    const Graph g = Graph::from_builder(std::move(b));
    const auto out = ommx::write(g);
    auto back = ommx::read(ommx::Bytes(out.bytes.data(), out.bytes.size()));
    ASSERT_TRUE(std::holds_alternative<ommx::Read>(back)) << std::get<ommx::OmmxError>(back).message();
    const auto& rd = std::get<ommx::Read>(back);
    ASSERT_EQ(rd.graph.n, g.n);
    EXPECT_EQ(rd.graph.offsets, g.offsets);
    EXPECT_EQ(rd.graph.ids, g.ids);
    for (std::size_t k = 0; k < g.couplings.size(); ++k) EXPECT_NEAR(rd.graph.couplings[k], g.couplings[k], 1e-12);
    for (std::uint32_t i = 0; i < n; ++i) EXPECT_NEAR(rd.graph.h[i], g.h[i], 1e-12);
    // The offset from reading cancels the writer's constant. Its tolerance grows with m because
    // each coupling adds a term to that constant.
    EXPECT_NEAR(rd.offset, 0.0, 1e-12 * (1.0 + static_cast<double>(g.m)));
  }
}

TEST(OmmxWriteExport, CompiledModelAndEmptyValues) {
  // A null model yields 0 bytes and a constant of 0.0 rather than NaN.
  EXPECT_EQ(qv_model_ommx(nullptr, nullptr, 0), 0u);
  const double c0 = qv_model_ommx_constant(nullptr);
  EXPECT_EQ(c0, 0.0);
  EXPECT_FALSE(std::isnan(c0));

  QvModel* m = qv_model_new();
  const std::uint32_t a = qv_model_binary(m), b = qv_model_binary(m);
  qv_model_objective_pair(m, 0, 2.0, a, 1, b, 1);
  qv_model_objective_term(m, 1, 1.5, a, 1);
  EXPECT_EQ(qv_model_ommx(m, nullptr, 0), 0u);  // not compiled
  EXPECT_EQ(qv_model_ommx_constant(m), 0.0);
  ASSERT_GT(qv_model_compile(m), 0u);

  // The compiled graph is reached by casting the handle to Model, so the export can be compared
  // with ommx::write on the same graph.
  const Graph& g = static_cast<quorvel::model::Model&>(*m).compiled->graph;
  const auto direct = ommx::write(g);
  // With a null buffer the call only reports the full length.
  const std::uint64_t len = qv_model_ommx(m, nullptr, 0);
  EXPECT_EQ(len, direct.bytes.size());
  // Three 0xEE sentinels past len show that exactly len bytes are written and len, not the
  // capacity, is returned.
  Buf full(len + 3, 0xEE);
  EXPECT_EQ(qv_model_ommx(m, full.data(), static_cast<std::uint32_t>(full.size())), len);
  EXPECT_EQ(Buf(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(len)), direct.bytes);
  EXPECT_EQ(full[len], 0xEE);
  Buf prefix(5, 0xEE);
  // A capacity of 3 gets the first 3 bytes and a return of 3, with nothing written past them.
  EXPECT_EQ(qv_model_ommx(m, prefix.data(), 3), 3u);
  EXPECT_EQ(Buf(prefix.begin(), prefix.begin() + 3), Buf(direct.bytes.begin(), direct.bytes.begin() + 3));
  EXPECT_EQ(prefix[3], 0xEE);
  EXPECT_EQ(qv_model_ommx(m, prefix.data(), 0), 0u);
  EXPECT_EQ(qv_model_ommx_constant(m), direct.constant);

  // The written instance reads back as the compiled problem with offset ~0.
  double offset = 1.0;
  // offset starts at 1.0 so the check below shows the reader sets it.
  QvSim* sim = qv_ommx_read(direct.bytes.data(), static_cast<std::uint32_t>(len), 1.0, 0, &offset);
  ASSERT_NE(sim, nullptr);
  EXPECT_EQ(qv_len(sim), g.n);
  EXPECT_NEAR(offset, 0.0, 1e-9);
  // Every state is tried for up to 10 spins; larger graphs try only k below 1024.
  for (std::uint64_t k = 0; k < (1ull << std::min<std::uint64_t>(g.n, 10)); ++k) {
    auto s = instances_test::state(k, g.n);
    ASSERT_EQ(qv_set_spins(sim, s.data(), static_cast<std::uint32_t>(g.n)), 1u);
    EXPECT_NEAR(qv_energy(sim) + offset, g.energy(s), 1e-9);
  }
  qv_free(sim);
  qv_model_free(m);
}
