// The end of compilation: the objective, the coupling graph, the reduction of
// terms of degree three or more to pairwise form, and the compiled model.
#include <algorithm>
#include <cmath>

#include "base/fault.h"
#include "hubo/hubo.h"
#include "model/model.h"
#include "model/detail.h"
#include "qvp/qvp.h"
#include "reduce/reduce.h"

namespace quorvel::model {

namespace {

// Each monomial adds coefficient x the product of its indicators to the
// energy, up to a constant.
std::optional<CompileError> add_objective(const ModelSpec& spec, Lowering& low) {
  // Each literal becomes its affine indicator through objective_form. The first literal refused,
  // for a value outside its domain or a variable that is not OneHot, ends the whole objective with
  // that error.
  for (const Monomial& mono : spec.objective) {
    std::vector<graph::LinearForm> forms;
    forms.reserve(mono.literals.size());
    for (const Literal& l : mono.literals) {
      auto f = objective_form(spec, low.layouts, l);
      if (const CompileError* e = error_of(f)) return *e;
      forms.push_back(std::get<graph::LinearForm>(std::move(f)));
    }
    const double w = mono.coefficient;
    // The degree picks the route. An empty monomial is a constant and adds nothing. One or two
    // literals go straight to the builder. Larger products are refused beyond kHigherOrderLimit
    // before any expansion.
    switch (forms.size()) {
      case 0:
        break;
      case 1:
        // The form's constant is dropped as an energy offset. For example, an indicator 0.5 + 0.5
        // s with coefficient w = 3 adds a field of -1.5 on s.
        for (const auto& [s, c] : forms[0].terms) low.builder.add_field(s, -(c * w));
        break;
      case 2:
        low.builder.add_product(forms[0], forms[1], w);
        break;
      default:
        if (forms.size() > kHigherOrderLimit)
          return CompileError{CompileError::DegreeTooHigh{forms.size()}};
        // Expanded terms of three or more spins are collected in low.higher rather than in the
        // builder.
        expand_product(low.builder, low.higher, forms, w);
        break;
    }
  }
  return std::nullopt;
}

// Returns 0 for an empty objective. It is the degree reported when the reduction refuses for a
// reason other than a non-finite value.
std::uint64_t largest_monomial(const ModelSpec& spec) {
  std::uint64_t m = 0;
  for (const Monomial& mono : spec.objective) m = std::max<std::uint64_t>(m, mono.literals.size());
  return m;
}

// With finite inputs the reduction overflows only through magnitude: its
// ancilla penalty is twice the summed magnitude of every coefficient.
CompileError reduction_overflow() {
  return detail::non_finite(
      "term of the reduction to pairwise form (its ancilla penalty is twice the summed "
      "magnitude of every coefficient)",
      std::numeric_limits<double>::infinity());
}

qvp::Program program_of(const graph::Graph& g, const std::vector<schedule::Stage>& ladder) {
  auto p = qvp::Program::from_graph(g, ladder);
  // Refused only for a non-finite coupling, which the compile has excluded.
  QV_ASSERT(std::holds_alternative<qvp::Program>(p), "a compiled graph with a non-finite coupling");
  return std::get<qvp::Program>(std::move(p));
}

// Terms of degree three or more join the graph's program as factors and are
// reduced to pairwise form with ancilla spins.
Result<std::pair<graph::Graph, std::uint64_t>> reduce_higher(
    const ModelSpec& spec, const graph::Graph& g, const std::vector<HigherOrderTerm>& higher,
    const std::vector<schedule::Stage>& ladder) {
  // The pairwise graph is converted back into a program so that the higher-order terms can join it
  // as factors.
  qvp::Program program = program_of(g, ladder);
  program.factors.reserve(program.factors.size() + higher.size());
  for (const HigherOrderTerm& t : higher) {
    // The coefficient is negated here, as expand_product negates the fields and couplings it hands
    // to the builder. A factor that cannot be made is reported as a term of its own degree.
    auto f = hubo::Factor::make(t.spins, -t.coefficient, g.n);
    if (!std::holds_alternative<hubo::Factor>(f))
      return CompileError{CompileError::DegreeTooHigh{t.spins.size()}};
    program.factors.push_back(std::get<hubo::Factor>(std::move(f)));
  }
  auto reduced = reduce::to_pairwise(program);
  if (const auto* e = std::get_if<reduce::ReduceError>(&reduced)) {
    // Only a non-finite result becomes the overflow message. Any other reduction refusal is
    // reported against the largest monomial of the spec.
    if (std::holds_alternative<reduce::ReduceError::NonFinite>(e->kind)) return reduction_overflow();
    return CompileError{CompileError::DegreeTooHigh{largest_monomial(spec)}};
  }
  const reduce::Reduced& r = std::get<reduce::Reduced>(reduced);
  auto pairwise = r.program.to_graph();
  // A program that still cannot become a graph after reduction is reported as a term of degree
  // three.
  if (!std::holds_alternative<graph::Graph>(pairwise))
    return CompileError{CompileError::DegreeTooHigh{3}};
  graph::Graph final_graph = std::get<graph::Graph>(std::move(pairwise));
  // Checked again because the ancilla penalties of the reduction can overflow even when every
  // input coefficient was finite.
  if (auto e = non_finite_in(final_graph)) return *e;
  return std::pair{std::move(final_graph), r.ancillas};
}

}  // namespace

// Hard constraints take the shared penalty p. Soft ones (hard == 0) keep their own price.
std::vector<Constraint> resolve_prices(const std::vector<Constraint>& constraints, double p) {
  std::vector<Constraint> out = constraints;
  for (Constraint& c : out)
    if (c.hard != 0) c.price = p;
  return out;
}

std::vector<schedule::Stage> compile_ladder() {
  return schedule::geometric_ladder(0.05, 6.0, 80, 40);
}

Result<CompiledModel> compile(const ModelSpec& spec) {
  auto lowered = lower(spec);
  if (const CompileError* e = error_of(lowered)) return *e;
  Lowering& low = std::get<Lowering>(lowered);
  // The objective is added only after lower has placed every validity and constraint penalty in
  // the same builder.
  if (auto e = add_objective(spec, low)) return *e;

  graph::Graph g = graph::Graph::from_builder(std::move(low.builder));
  // Checked before any reduction, so a non-finite field or coupling is reported as such rather
  // than as a reduction failure.
  if (auto e = non_finite_in(g)) return *e;
  const std::vector<schedule::Stage> ladder = compile_ladder();

  CompiledModel out;
  // Without higher-order terms the graph is used unchanged and out.ancillas keeps its default.
  if (low.higher.empty()) {
    out.graph = std::move(g);
  } else {
    auto reduced = reduce_higher(spec, g, low.higher, ladder);
    if (const CompileError* e = error_of(reduced)) return *e;
    auto& [final_graph, ancillas] = std::get<0>(reduced);
    out.graph = std::move(final_graph);
    out.ancillas = ancillas;
  }
  // The program is rebuilt from the final graph, so it covers any ancilla spins the reduction
  // added. It uses the same ladder that reduce_higher used.
  out.program = program_of(out.graph, ladder);
  out.program.encodes = low.layouts;

  // Must run before low.layouts is moved on the next line. Only the first low.declared layouts
  // belong to declared variables; all_layouts also keeps the slack ones.
  out.layouts.assign(low.layouts.begin(), low.layouts.begin() + static_cast<std::ptrdiff_t>(low.declared));
  out.all_layouts = std::move(low.layouts);
  out.names.reserve(spec.variables.size());
  out.domains.reserve(spec.variables.size());
  for (const Variable& v : spec.variables) {
    out.names.push_back(v.name);
    out.domains.push_back(v.domain);
  }
  out.caveats = std::move(low.caveats);
  out.objective = {spec.objective, spec.objective_constant};
  // Hard constraints are priced with the penalty weight that lowering settled on.
  out.constraints = resolve_prices(spec.constraints, low.penalty);
  out.slack_bits = low.slack_bits;
  out.sense = spec.sense;
  return out;
}

}  // namespace quorvel::model
