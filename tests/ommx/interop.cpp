// Interop with protobuf itself: instances serialised by protoc's encoder (from
// text format, through tests/ommx/instance.proto) must read as written, and
// what the writer emits must parse with protobuf's Python runtime, whose
// evaluation of the objective at every x must equal the spin energy at
// s = 2x - 1. Skipped with a message where protoc or python3-protobuf is absent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ising/support.h"
#include "model/model.h"
#include "ommx/ommx.h"
#include "quorvel.h"
#include "rng/rng.h"

#ifndef QV_OMMX_TEST_DIR
#error "QV_OMMX_TEST_DIR must name the folder of instance.proto"
#endif

namespace {

namespace fs = std::filesystem;
using instances_test::SimPtr;
using quorvel::graph::Graph;
using quorvel::graph::GraphBuilder;

// The same interpreter both passes the google.protobuf import probe and runs evaluate.py, so a
// skip decision always matches the interpreter that is later used.
const char* kPython = "/usr/bin/python3";

// Result of the one-time probe: missing holds the skip reason; tmp is the scratch folder that
// holds the protoc-generated Python module and the per-call files of encode and evaluate.
struct Tools {
  std::string missing;  // empty when everything is there
  fs::path tmp;
};

// Removes the scratch folder when the program ends.
struct RemoveAtExit {
  fs::path path;
  // Errors are swallowed through the error_code overload, so removing the folder at program exit
  // cannot throw.
  ~RemoveAtExit() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

// Returns std::system's raw status. Callers only compare it with 0, so any nonzero status counts
// as failure, including a shell that could not start.
int run(const std::string& command) { return std::system(command.c_str()); }

// Single quotes keep spaces in paths intact for the shell; the path must not itself contain a
// single quote.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The function-local static runs the probe once per process. The checks run in order: protoc, then
// the Python protobuf import, then generating the module. The first failure stops the probe with
// its reason, and every later test skips with that same text.
const Tools& tools() {
  static const Tools t = [] {
    Tools r;
    if (run("protoc --version >/dev/null 2>&1") != 0) {
      r.missing = "protoc (Debian package protobuf-compiler) is not installed";
      return r;
    }
    if (run(std::string(kPython) + " -c 'import google.protobuf' >/dev/null 2>&1") != 0) {
      r.missing = "python3-protobuf is not installed for /usr/bin/python3";
      return r;
    }
    // The process id in the folder name keeps test processes that run at the same time from
    // sharing case and eval files.
    r.tmp = fs::temp_directory_path() / ("qv_ommx_interop_" + std::to_string(getpid()));
    fs::create_directories(r.tmp);
    const std::string gen = "protoc -I" + quoted(QV_OMMX_TEST_DIR) + " --python_out=" + quoted(r.tmp) +
                            " " + quoted(fs::path(QV_OMMX_TEST_DIR) / "instance.proto");
    // On this failure tmp is already set and created, so RemoveAtExit still removes it.
    if (run(gen) != 0) r.missing = "protoc could not generate the Python module";
    return r;
  }();
  // Copies the path, and is built just after t on the first call, so the scratch folder is removed
  // at exit even when the protoc generation step failed. When a tool was missing, tmp stayed empty
  // and the destructor does nothing.
  static const RemoveAtExit remove{t.tmp};
  return t;
}

// GTEST_SKIP returns from the enclosing function, so this must be used directly in a test body.
// The do/while makes the macro a single statement.
#define REQUIRE_TOOLS()                                                     \
  do {                                                                      \
    if (!tools().missing.empty()) GTEST_SKIP() << tools().missing;          \
  } while (0)

// Reads the whole file as raw bytes. If the file cannot be opened, the stream fails and the result
// is empty.
std::vector<std::uint8_t> slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// protoc's encoder applied to an Instance in text format.
std::vector<std::uint8_t> encode(const std::string& text) {
  // Fixed file names are overwritten on every call. The bytes are read back before returning, so
  // nothing depends on the files afterwards.
  const fs::path in = tools().tmp / "case.txt", out = tools().tmp / "case.bin";
  // The temporary stream is flushed and closed at the end of this statement, before protoc reads
  // the file.
  std::ofstream(in) << text;
  const std::string cmd = "protoc -I" + quoted(QV_OMMX_TEST_DIR) +
                          " --encode=ommx.v1.Instance instance.proto < " + quoted(in) + " > " +
                          quoted(out);
  // protoc resolves the bare name instance.proto from the working directory, hence the cd. A
  // failed encode is recorded as a test failure, and the function still returns whatever case.bin
  // holds.
  EXPECT_EQ(run("cd " + quoted(QV_OMMX_TEST_DIR) + " && " + cmd), 0) << text;
  return slurp(out);
}

// One "variable" line of the script's output, parsed field by field in the order printed.
struct Variable {
  std::uint64_t id, kind;
  double lower, upper;
  std::string name;
};
// parsed stays false when the script exits nonzero; all other fields are then left at their
// defaults.
struct Evaluation {
  bool parsed = false;
  std::uint64_t sense = 0;
  double constant = 0.0;
  std::vector<Variable> variables;
  std::vector<double> values;  // by assignment, variables ranked by id
};

// protobuf's Python parser and an evaluation of the objective.
Evaluation evaluate(const std::vector<std::uint8_t>& bytes) {
  const fs::path bin = tools().tmp / "eval.bin", out = tools().tmp / "eval.txt";
  // The write is in binary mode with an explicit size, so zero bytes in the message are kept.
  std::ofstream(bin, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
  Evaluation e;
  const std::string cmd = std::string(kPython) + " " +
                          quoted(fs::path(QV_OMMX_TEST_DIR) / "evaluate.py") + " " +
                          quoted(tools().tmp) + " " + quoted(bin) + " > " + quoted(out);
  // A failed parse returns parsed = false, and every caller's ASSERT_TRUE(e.parsed) then stops the
  // test.
  if (run(cmd) != 0) return e;
  e.parsed = true;
  std::ifstream f(out);
  std::string line;
  // Each line starts with a key. Only sense, constant, value and variable are used, and any other
  // line is ignored.
  while (std::getline(f, line)) {
    std::istringstream ls(line);
    std::string key;
    ls >> key;
    if (key == "sense") ls >> e.sense;
    if (key == "constant" || key == "value") {
      std::string v;
      ls >> v;
      (key == "constant" ? e.constant : e.values.emplace_back()) = std::strtod(v.c_str(), nullptr);
    }
    if (key == "variable") {
      Variable v;
      std::string lo, hi;
      ls >> v.id >> v.kind >> lo >> hi >> v.name;
      v.lower = std::strtod(lo.c_str(), nullptr);
      v.upper = std::strtod(hi.c_str(), nullptr);
      e.variables.push_back(v);
    }
  }
  return e;
}

// Two-call pattern: a null buffer asks for the length, then the buffer is filled. A length of 0
// leaves an empty string, which the tests use to mean no message is recorded.
std::string ommx_error() {
  std::string s(qv_ommx_error(nullptr, 0), '\0');
  qv_ommx_error(reinterpret_cast<std::uint8_t*>(s.data()), static_cast<std::uint32_t>(s.size()));
  return s;
}

// Fixed beta 1.0 and seed 3. SimPtr takes ownership, and offset receives the constant that turns
// the energy into the objective.
SimPtr read(const std::vector<std::uint8_t>& bytes, double* offset) {
  return SimPtr(qv_ommx_read(bytes.data(), static_cast<std::uint32_t>(bytes.size()), 1.0, 3, offset));
}

// The Sim read from bytes gives, for every x, sign * objective(x) = energy(2x - 1) + offset,
// the objective evaluated by protobuf's parser.
void expect_reads_as_written(const std::vector<std::uint8_t>& bytes) {
  const Evaluation e = evaluate(bytes);
  ASSERT_TRUE(e.parsed);
  // A sentinel that no case produces, so a read that forgets to write offset fails the energy
  // check below.
  double offset = -123.0;
  SimPtr sim = read(bytes, &offset);
  ASSERT_NE(sim, nullptr) << ommx_error();
  // A successful read must also leave no message behind from an earlier call.
  EXPECT_EQ(ommx_error(), "");
  const std::uint32_t n = qv_len(sim.get());
  ASSERT_EQ(n, e.variables.size());
  // One evaluated value is expected per assignment, 2^n of them. Index k's bits follow variables
  // ranked by id, which is the order the reader assigns spins.
  ASSERT_EQ(e.values.size(), std::size_t{1} << n);
  // A sense of 2 is SENSE_MAXIMIZE in these texts. The reader negates a maximised objective, so
  // the energy is compared with the negated value.
  const double sign = e.sense == 2 ? -1.0 : 1.0;
  for (std::uint64_t k = 0; k < e.values.size(); ++k) {
    const auto s = instances_test::state(k, n);
    ASSERT_EQ(qv_set_spins(sim.get(), s.data(), n), 1u);
    EXPECT_NEAR(qv_energy(sim.get()) + offset, sign * e.values[k], 1e-12) << "assignment " << k;
  }
}

// name is shown through SCOPED_TRACE when a case fails.
struct ReadCase {
  const char* name;
  std::string text;
};

// Ids are declared out of order (10, 3, 42), one variable has a name, and one has a Bound with
// only upper 1. This exercises ranking by id and a default lower bound of 0.
const std::string kThree =
    "decision_variables { id: 10 kind: KIND_BINARY name: \"a\" }\n"
    "decision_variables { id: 3 kind: KIND_BINARY }\n"
    "decision_variables { id: 42 kind: KIND_BINARY bound { upper: 1 } }\n";

}  // namespace

TEST(ProtobufInstances, ReadAsWritten) {
  REQUIRE_TOOLS();
  // The cases include id 42 listed twice in one linear part (coefficients must add), quadratic
  // pairs in both orientations (10,3 and 3,10), and diagonal pairs (42,42 and 3,3).
  const ReadCase cases[] = {
      {"non-contiguous ids, linear terms through Function",
       kThree + "objective { linear { terms { id: 42 coefficient: 1.5 } terms { id: 3 coefficient: -2 } "
                "terms { id: 42 coefficient: 0.25 } constant: 0.75 } }"},
      {"maximise, both orientations, diagonal terms, linear through Quadratic",
       kThree + "sense: SENSE_MAXIMIZE\n"
                "objective { quadratic { rows: [10, 3, 42, 10, 3] columns: [3, 10, 42, 42, 3] "
                "values: [2, -0.5, 3, 1.25, -4] linear { terms { id: 3 coefficient: 0.25 } constant: -1 } } }"},
      {"explicit minimise, quadratic without linear part",
       kThree + "sense: SENSE_MINIMIZE\n"
                "objective { quadratic { rows: [42] columns: [10] values: [-6.5] } }"},
      {"constant objective", kThree + "objective { constant: 2.5 }"},
      {"maximised constant", kThree + "objective { constant: 2.5 } sense: SENSE_MAXIMIZE"},
      {"no objective", kThree},
      {"bounds written out as [0, 1]",
       "decision_variables { id: 0 kind: KIND_BINARY bound { lower: 0 upper: 1 } }\n"
       "decision_variables { id: 1 kind: KIND_BINARY bound { lower: -0.0 upper: 1 } }\n"
       "objective { linear { terms { id: 1 coefficient: 3 } } }"},
      {"fields the reader does not use are skipped",
       "description { name: \"with extras\" authors: \"someone\" }\n"
       "test_note: \"skip me\"\n"
       "decision_variables { id: 8 kind: KIND_BINARY name: \"p\" subscripts: [1, -2, 300] "
       "description: \"first\" test_fixed32: 7 test_fixed64: -3 }\n"
       "decision_variables { id: 2 kind: KIND_BINARY subscripts: [0] test_fixed32: 4294967295 }\n"
       "objective { quadratic { rows: [2] columns: [8] values: [1.75] "
       "linear { terms { id: 8 coefficient: -0.5 } } } }"},
      {"ids at the top of the u64 range",
       "decision_variables { id: 18446744073709551615 kind: KIND_BINARY }\n"
       "decision_variables { id: 9223372036854775808 kind: KIND_BINARY }\n"
       "objective { quadratic { rows: [18446744073709551615] columns: [9223372036854775808] values: [5] } }"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case is encoded by protoc, so the reader sees protobuf's own byte layout rather than
    // this test's.
    expect_reads_as_written(encode(c.text));
  }
}

TEST(ProtobufInstances, RandomInstancesReadAsWritten) {
  REQUIRE_TOOLS();
  // A fixed seed makes the four instances the same on every run.
  quorvel::Pcg32 r(11, 3);
  for (int t = 0; t < 4; ++t) {
    // n is 6, 8, 10 and 12, so the script evaluates at most 4096 assignments.
    const std::uint32_t n = 6 + 2 * t;
    std::vector<std::uint64_t> ids;
    std::ostringstream text;
    for (std::uint32_t v = 0; v < n; ++v) {
      // Each id lies in its own block of 1000, so the ids are distinct and increase with v.
      ids.push_back(1000 * v + r.next_u32() % 1000);
      text << "decision_variables { id: " << ids.back() << " kind: KIND_BINARY }\n";
    }
    // Multiples of 1/8 in [-2, 2]: next_u32() % 33 gives 0..32, minus 16 gives -16..16, and
    // dividing by 8 gives the range. Such sums stay exact in both parsers, well inside the 1e-12
    // tolerance.
    auto dyadic = [&] { return static_cast<double>(static_cast<int>(r.next_u32() % 33) - 16) / 8.0; };
    std::ostringstream rows, cols, vals;
    // 3n quadratic entries with independently drawn ids, so repeated pairs and diagonal pairs both
    // occur.
    for (int k = 0; k < 3 * static_cast<int>(n); ++k) {
      rows << (k ? ", " : "") << ids[r.next_u32() % n];
      cols << (k ? ", " : "") << ids[r.next_u32() % n];
      vals << (k ? ", " : "") << dyadic();
    }
    text << "sense: " << (t % 2 ? "SENSE_MAXIMIZE" : "SENSE_MINIMIZE") << "\n"
         << "objective { quadratic { rows: [" << rows.str() << "] columns: [" << cols.str()
         << "] values: [" << vals.str() << "] linear { constant: " << dyadic();
    // Only even-indexed variables get linear terms; the odd ones appear only through quadratic
    // entries.
    for (std::uint32_t v = 0; v < n; v += 2)
      text << " terms { id: " << ids[v] << " coefficient: " << dyadic() << " }";
    text << " } } }";
    SCOPED_TRACE(text.str());
    expect_reads_as_written(encode(text.str()));
  }
}

// Real files that would be misread are refused with their message, and the
// same files without the offending field read as written.
TEST(ProtobufInstances, RefusedFilesAndTheirRepairs) {
  REQUIRE_TOOLS();
  // Shared by every case and naming both declared ids 4 and 7, so each repaired text is a complete
  // instance.
  const std::string objective = "objective { linear { terms { id: 7 coefficient: 2 } terms { id: 4 coefficient: -1 } } }\n";
  struct Case {
    const char* name;
    std::string refused, repaired, message;
  };
  // Each refused text differs from its repair only in the offending field, or in the kind turned
  // to KIND_BINARY.
  const Case cases[] = {
      {"variable fixed to 0",
       "decision_variables { id: 4 kind: KIND_BINARY name: \"y\" bound { lower: 0 upper: 0 } }\n"
       "decision_variables { id: 7 kind: KIND_BINARY }\n" + objective,
       "decision_variables { id: 4 kind: KIND_BINARY name: \"y\" }\n"
       "decision_variables { id: 7 kind: KIND_BINARY }\n" + objective,
       "decision variable 4 ('y') is bounded [0, 0] rather than [0, 1]. A binary variable with "
       "other bounds is a different variable."},
      {"substituted value",
       "decision_variables { id: 4 kind: KIND_BINARY }\n"
       "decision_variables { id: 7 kind: KIND_BINARY name: \"z\" substituted_value: 0 }\n" + objective,
       "decision_variables { id: 4 kind: KIND_BINARY }\n"
       "decision_variables { id: 7 kind: KIND_BINARY name: \"z\" }\n" + objective,
       "decision variable 7 ('z') has a substituted value (substituted_value); substituted and "
       "dependent variables are not supported, and reading it as a free spin would change the "
       "problem's energies."},
      {"dependent variable",
       "decision_variables { id: 4 kind: KIND_BINARY }\n"
       "decision_variables { id: 7 kind: KIND_BINARY }\n" + objective +
           "decision_variable_dependency { key: 7 value { linear { terms { id: 4 coefficient: 1 } } } }\n",
       "decision_variables { id: 4 kind: KIND_BINARY }\n"
       "decision_variables { id: 7 kind: KIND_BINARY }\n" + objective,
       "decision variable 7 is defined through other variables (decision_variable_dependency); "
       "substituted and dependent variables are not supported, and reading it as a free spin would "
       "change the problem's energies."},
      {"a constraint",
       "decision_variables { id: 4 kind: KIND_BINARY }\n"
       "decision_variables { id: 7 kind: KIND_BINARY }\n" + objective +
           "constraints { id: 0 function { constant: 1 } }\n",
       "decision_variables { id: 4 kind: KIND_BINARY }\n"
       "decision_variables { id: 7 kind: KIND_BINARY }\n" + objective,
       "this instance carries 1 constraint(s), and quorvel expresses a constraint as a penalty whose "
       "weight changes the answer. Reading the objective alone would hand back the RELAXATION -- a "
       "different problem, with nothing to say so. State the model through quorvel::model (or the "
       "`solve` operation), where the penalty is explicit and `violated` reports what it bought."},
      {"an integer variable",
       "decision_variables { id: 4 kind: KIND_INTEGER name: \"n\" }\n"
       "decision_variables { id: 7 kind: KIND_BINARY }\n" + objective,
       "decision_variables { id: 4 kind: KIND_BINARY name: \"n\" }\n"
       "decision_variables { id: 7 kind: KIND_BINARY }\n" + objective,
       "decision variable 4 ('n') has kind 2; quorvel samples spins, so only KIND_BINARY (1) can be "
       "read directly. A continuous variable has no spin encoding at any width; a general integer "
       "needs one the caller must choose, and guessing it would silently change the problem."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = encode(c.refused);
    // The preset value must survive, because a refused read leaves offset untouched.
    double offset = 55.0;
    SimPtr sim = read(bytes, &offset);
    EXPECT_EQ(sim, nullptr);
    EXPECT_EQ(offset, 55.0);
    EXPECT_EQ(ommx_error(), c.message);
    // The repaired text must read correctly, which shows that the refusal came from that one field
    // alone.
    expect_reads_as_written(encode(c.repaired));
  }
}

// ---------------------------------------------------------------------------
// The writer's output, parsed and evaluated by protobuf.

namespace {

// The writer must emit a minimised instance whose variables are ids 0..n-1, named s<j>, binary,
// bounded [0, 1]. Its objective at each x must equal the graph energy at s = 2x - 1 with no
// further offset, and its constant must equal the one the writer reports.
void expect_parses_as_energy(const Graph& g, const std::vector<std::uint8_t>& bytes, double constant) {
  const Evaluation e = evaluate(bytes);
  ASSERT_TRUE(e.parsed);
  EXPECT_EQ(e.sense, 1u);
  ASSERT_EQ(e.variables.size(), g.n);
  for (std::uint64_t j = 0; j < g.n; ++j) {
    const Variable& v = e.variables[j];
    EXPECT_EQ(v.id, j);
    EXPECT_EQ(v.kind, 1u);
    EXPECT_EQ(v.lower, 0.0);
    EXPECT_EQ(v.upper, 1.0);
    EXPECT_EQ(v.name, "s" + std::to_string(j));
  }
  // Exact equality: the parsed constant is the double the writer stored.
  EXPECT_EQ(e.constant, constant);
  ASSERT_EQ(e.values.size(), std::size_t{1} << g.n);
  for (std::uint64_t k = 0; k < e.values.size(); ++k)
    EXPECT_NEAR(e.values[k], g.energy(instances_test::state(k, g.n)), 1e-12) << "assignment " << k;
}

// Fields are multiples of 1/8 in [-1, 1] and couplings multiples of 1/4 in [-2, 2]. Each pair is
// coupled with probability p, from stream 8 of the given seed.
Graph random_graph(std::uint32_t n, double p, std::uint64_t seed) {
  quorvel::Pcg32 r(seed, 8);
  GraphBuilder b(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    b.add_field(i, static_cast<double>(static_cast<int>(r.next_u32() % 17) - 8) / 8.0);
    for (std::uint32_t j = i + 1; j < n; ++j)
      if (r.next_f64() < p) b.couple(i, j, static_cast<double>(static_cast<int>(r.next_u32() % 17) - 8) / 4.0);
  }
  return Graph::from_builder(std::move(b));
}

}  // namespace

TEST(ProtobufInstances, WrittenGraphsParseAndEvaluateToTheEnergy) {
  REQUIRE_TOOLS();
  GraphBuilder single(1);
  single.add_field(0, 0.5);
  GraphBuilder cancel(2);  // J = 1, h_0 = 1: spin 0's linear term and the constant vanish
  cancel.couple(0, 1, 1.0);
  cancel.add_field(0, 1.0);
  GraphBuilder zero(3);  // a stored zero coupling
  zero.couple(0, 2, 0.0);
  // The cases run from 1 spin up to the complete 12-spin graph (p = 1.0, 66 couplings).
  Graph cases[] = {Graph::from_builder(std::move(single)), Graph::from_builder(std::move(cancel)),
                   Graph::from_builder(std::move(zero)), random_graph(6, 0.6, 1),
                   random_graph(10, 0.4, 2), random_graph(12, 1.0, 3)};
  for (const Graph& g : cases) {
    SCOPED_TRACE(testing::Message() << g.n << " spins, " << g.m << " couplings");
    // write returns both the bytes and the constant the written objective carries.
    const auto out = quorvel::ommx::write(g);
    expect_parses_as_energy(g, out.bytes, out.constant);
  }
}

TEST(ProtobufInstances, CompiledModelsParseAndEvaluateToTheEnergy) {
  REQUIRE_TOOLS();
  QvModel* m = qv_model_new();
  // Two binary variables and one categorical over 3 values, so the compiled graph includes the
  // categorical's encoding spins.
  const std::uint32_t a = qv_model_binary(m), b = qv_model_binary(m), c = qv_model_categorical(m, 3);
  qv_model_objective_pair(m, 0, 1.5, a, 1, b, 1);
  qv_model_objective_term(m, 1, 2.0, c, 2);
  qv_model_objective_term(m, 0, -0.5, b, 0);
  ASSERT_GT(qv_model_compile(m), 0u);
  // Size query with a null buffer, then a write that must report exactly that many bytes.
  std::vector<std::uint8_t> bytes(qv_model_ommx(m, nullptr, 0));
  ASSERT_EQ(qv_model_ommx(m, bytes.data(), static_cast<std::uint32_t>(bytes.size())), bytes.size());
  // Reaches through the handle to its compiled graph, the energy the written bytes must reproduce.
  const Graph& g = static_cast<quorvel::model::Model&>(*m).compiled->graph;
  // The bound of 16 spins keeps the script's evaluation at no more than 65536 values.
  ASSERT_LE(g.n, 16u);
  expect_parses_as_energy(g, bytes, qv_model_ommx_constant(m));
  qv_model_free(m);
}
