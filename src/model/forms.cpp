// Spin-affine forms of literals and the expansion of their products.
#include <algorithm>
#include <map>

#include "base/fault.h"
#include "model/model.h"

namespace quorvel::model {

namespace {

const Variable& declared(const ModelSpec& spec, const std::vector<encode::VarLayout>& layouts,
                         std::uint64_t index) {
  // Indexes must be valid in both the spec and the layouts; anything else is an internal fault,
  // not a CompileError.
  QV_ASSERT(index < spec.variables.size() && index < layouts.size(),
            "a literal names an undeclared variable");
  return spec.variables[index];
}

CompileError out_of_domain(const Variable& v, std::int64_t value) {
  return {CompileError::ValueOutOfDomain{v.name, v.domain, value}};
}

CompileError in_expression(const Variable& v) {
  return {CompileError::EncodingInExpression{v.name, v.encoding}};
}

// 1 when spin s is +1, 0 when it is -1.
graph::LinearForm up(std::uint64_t s) { return {{{s, 0.5}}, 0.5}; }
// 1 when spin s is -1, 0 when it is +1.
graph::LinearForm down(std::uint64_t s) { return {{{s, -0.5}}, 0.5}; }

}  // namespace

Result<graph::LinearForm> objective_form(const ModelSpec& spec,
                                         const std::vector<encode::VarLayout>& layouts,
                                         Literal literal) {
  const Variable& v = declared(spec, layouts, literal.variable);
  const auto index = v.domain.index_of(literal.value);
  if (!index) return out_of_domain(v, literal.value);
  if (v.encoding != encode::Encoding::OneHot) return in_expression(v);
  // The spin is the block's first spin plus the value's position in the domain. For example, a
  // block at 10 with the value in position 2 gives up(12).
  return up(layouts[literal.variable].first + *index);
}

Result<graph::LinearForm> row_form(const ModelSpec& spec,
                                   const std::vector<encode::VarLayout>& layouts, Literal literal) {
  const Variable& v = declared(spec, layouts, literal.variable);
  if (v.encoding != encode::Encoding::OneHot) return in_expression(v);
  const auto index = v.domain.index_of(literal.value);
  if (!index) return out_of_domain(v, literal.value);
  return up(layouts[literal.variable].first + *index);
}

Result<std::vector<graph::LinearForm>> literal_form(const ModelSpec& spec,
                                                    const std::vector<encode::VarLayout>& layouts,
                                                    Literal literal) {
  const Variable& v = declared(spec, layouts, literal.variable);
  // OneHot yields one form. Binary is refused before its value is checked. DomainWall falls
  // through to a product of one or two forms.
  switch (v.encoding) {
    case encode::Encoding::OneHot: {
      auto f = objective_form(spec, layouts, literal);
      if (const CompileError* e = error_of(f)) return *e;
      return std::vector<graph::LinearForm>{std::get<graph::LinearForm>(std::move(f))};
    }
    case encode::Encoding::Binary:
      return in_expression(v);
    case encode::Encoding::DomainWall:
      break;
  }
  const auto index = v.domain.index_of(literal.value);
  if (!index) return out_of_domain(v, literal.value);
  const encode::VarLayout& layout = layouts[literal.variable];
  const std::uint64_t t = layout.first, idx = *index;
  // In a block of k values on spins t .. t+k-2, the first value needs only a low first spin and
  // the last only a high last spin. For k = 4, value index 0 gives down(t), index 3 gives up(t+2),
  // and index 1 gives up(t)·down(t+1).
  if (idx == 0) return std::vector<graph::LinearForm>{down(t)};
  if (idx == layout.k - 1) return std::vector<graph::LinearForm>{up(t + layout.k - 2)};
  return std::vector<graph::LinearForm>{up(t + idx - 1), down(t + idx)};
}

void expand_product(graph::GraphBuilder& builder, std::vector<HigherOrderTerm>& higher,
                    const std::vector<graph::LinearForm>& forms, double weight) {
  struct Item {
    std::vector<std::uint64_t> spins;
    std::size_t next;
    double weight;
  };
  std::vector<Item> stack;
  stack.push_back({{}, 0, weight});
  std::map<std::vector<std::uint64_t>, double> sums;
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    // A zero weight is pruned here so that its whole subtree of choices is never expanded.
    if (item.weight == 0.0) continue;
    if (item.next < forms.size()) {
      const graph::LinearForm& f = forms[item.next];
      // Written as a negated comparison so that a NaN constant still branches and reaches the
      // sums, where the callers' finiteness checks see it.
      if (!(f.constant == 0.0)) stack.push_back({item.spins, item.next + 1, f.constant * item.weight});
      for (const auto& [s, c] : f.terms) {
        std::vector<std::uint64_t> spins = item.spins;
        spins.push_back(s);
        stack.push_back({std::move(spins), item.next + 1, c * item.weight});
      }
      continue;
    }
    // s * s = 1: of each run of one index keep a copy when the run is odd.
    std::sort(item.spins.begin(), item.spins.end());
    // For example, up(1)·up(1) expands to 0.25 on {}, 0.25 + 0.25 on {1}, and 0.25 on {1,1}. The
    // last reduces to {}, leaving 0.5 on {} and 0.5 on {1}.
    std::vector<std::uint64_t> key;
    for (std::size_t a = 0; a < item.spins.size();) {
      std::size_t b = a;
      while (b < item.spins.size() && item.spins[b] == item.spins[a]) ++b;
      if ((b - a) % 2 == 1) key.push_back(item.spins[a]);
      a = b;
    }
    auto [it, fresh] = sums.try_emplace(std::move(key), 0.0);
    // The first contribution to a key is stored as it is; later ones are added to it.
    it->second = fresh ? item.weight : it->second + item.weight;
  }
  // Iteration follows the map's key order, so terms reach the builder and higher in a fixed order.
  // Exact-zero sums and the constant (empty key) are dropped.
  for (const auto& [spins, sum] : sums) {
    if (sum == 0.0) continue;
    if (spins.empty()) continue;
    if (spins.size() == 1) {
      builder.add_field(spins[0], -sum);
    } else if (spins.size() == 2) {
      builder.couple(spins[0], spins[1], -sum);
    } else {
      // Higher-order terms keep the positive sum. reduce_higher negates them when it makes
      // factors, matching the -sum given to fields and couplings here.
      higher.push_back({spins, sum});
    }
  }
}

}  // namespace quorvel::model
