#include "reduce/reduce.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <queue>

#include "base/fault.h"
#include "base/text.h"

namespace quorvel::reduce {

namespace {

constexpr std::uint64_t kMaxSpins = 0xFFFFFFFFull;

// A monomial of degree at most two, the form every term has once the
// substitutions are done.
struct LowTerm {
  std::uint8_t len = 0;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  double c = 0.0;
};

// Lexicographic order of the ascending elements, a prefix first.
bool low_less(const LowTerm& x, const LowTerm& y) {
  const std::uint8_t n = std::min(x.len, y.len);
  if (n >= 1 && x.a != y.a) return x.a < y.a;
  if (n >= 2 && x.b != y.b) return x.b < y.b;
  return x.len < y.len;
}
bool low_same(const LowTerm& x, const LowTerm& y) {
  return x.len == y.len && (x.len < 1 || x.a == y.a) && (x.len < 2 || x.b == y.b);
}

// Fields, couplings and offset of a quadratic polynomial over x = (1 + s) / 2,
// taken in monomial order, written as qvp text and read back.
IsingResult ising_from_sorted(const std::vector<LowTerm>& terms, std::uint64_t spins) {
  std::map<std::uint64_t, double> fields;
  struct Coupling {
    std::uint64_t i, j;
    double m;
  };
  std::vector<Coupling> couplings;
  double offset = 0.0;
  for (const LowTerm& t : terms) {
    if (t.len == 0) {
      offset += t.c;
    } else if (t.len == 1) {
      const double m = t.c / 2;
      fields[t.a] += m;
      offset += m;
    } else {
      const double m = t.c / 4;
      fields[t.a] += m;
      fields[t.b] += m;
      // Terms arrive in (i, j) order, each monomial once.
      if (!couplings.empty() && couplings.back().i == t.a && couplings.back().j == t.b)
        couplings.back().m += m;
      else
        couplings.push_back({t.a, t.b, 0.0 + m});
      offset += m;
    }
  }
  std::string out = "qvp 1\nname reduced\nspins " + std::to_string(spins) + "\n";
  out.reserve(out.size() + couplings.size() * 40 + fields.size() * 30);
  for (const Coupling& c : couplings) {
    if (c.m == 0.0) continue;
    out += "factor ";
    out += text::real(-c.m);
    out += ' ';
    out += std::to_string(c.i);
    out += ' ';
    out += std::to_string(c.j);
    out += '\n';
  }
  for (const auto& [i, m] : fields) {
    if (m == 0.0) continue;
    out += "bias ";
    out += std::to_string(i);
    out += ' ';
    out += text::real(-m);
    out += '\n';
  }
  auto parsed = qvp::parse(out);
  if (std::holds_alternative<qvp::ParseError>(parsed)) return ReduceError{ReduceError::RoundTrip{}};
  return Ising{std::move(std::get<qvp::Program>(parsed)), offset};
}

// Open-addressing map from a pair key (a << 32 | b, a < b, never 0) to its
// occurrence count in terms of degree three or more.
class PairCounts {
 public:
  struct Slot {
    std::uint64_t key = 0;
    std::uint32_t count = 0;
    std::uint32_t stamp = 0;  // last round in which the count grew
  };

  explicit PairCounts(std::size_t expected) {
    std::size_t cap = 16;
    while (cap < expected * 2) cap *= 2;
    slots_.assign(cap, Slot{});
  }

  Slot& at(std::uint64_t key) {
    std::size_t mask = slots_.size() - 1;
    std::size_t p = hash(key) & mask;
    while (true) {
      Slot& s = slots_[p];
      if (s.key == key) return s;
      if (s.key == 0) {
        if ((used_ + 1) * 2 > slots_.size()) {
          grow();
          return at(key);
        }
        ++used_;
        s.key = key;
        return s;
      }
      p = (p + 1) & mask;
    }
  }

  template <class F>
  void for_each(F&& f) const {
    for (const Slot& s : slots_)
      if (s.key != 0) f(s);
  }

 private:
  static std::size_t hash(std::uint64_t k) {
    k ^= k >> 33;
    k *= 0xFF51AFD7ED558CCDull;
    k ^= k >> 33;
    return static_cast<std::size_t>(k);
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.size() * 2, Slot{});
    used_ = 0;
    std::size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.key == 0) continue;
      std::size_t p = hash(s.key) & mask;
      while (slots_[p].key != 0) p = (p + 1) & mask;
      slots_[p] = s;
      ++used_;
    }
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

std::uint64_t pair_key(std::uint32_t a, std::uint32_t b) {
  if (a > b) std::swap(a, b);
  return (static_cast<std::uint64_t>(a) << 32) | b;
}

// The polynomial during the substitutions. Variables are dense ids: the
// input's variables in ascending order, then the ancillas in order of
// creation, so comparisons of ids agree with comparisons of spin indices.
// Monomials live in one arena; a substitution shrinks a monomial in place
// (the pair leaves, the new ancilla, larger than every id, goes at the end).
struct Work {
  std::vector<std::uint32_t> arena;
  std::vector<std::uint64_t> start;
  std::vector<std::uint8_t> len;
  std::vector<double> coef;

  const std::uint32_t* begin(std::size_t m) const { return arena.data() + start[m]; }
  const std::uint32_t* end(std::size_t m) const { return begin(m) + len[m]; }
  bool contains(std::size_t m, std::uint32_t v) const {
    return std::binary_search(begin(m), end(m), v);
  }
};

// Expands the factors and biases over x and sums equal monomials in the order
// their contributions were generated, as successive add_term calls would.
// Leaves the distinct non-zero monomials in monomial order.
void expand(const qvp::Program& p, const std::vector<std::uint64_t>& orig, Work& w) {
  auto dense = [&](std::uint64_t v) {
    return static_cast<std::uint32_t>(std::lower_bound(orig.begin(), orig.end(), v) - orig.begin());
  };
  struct Contribution {
    std::uint64_t start;
    std::uint8_t len;
    double c;
  };
  std::vector<Contribution> parts;
  std::vector<std::uint32_t> arena;
  std::size_t total = 2 * p.biases.size();
  for (const hubo::Factor& f : p.factors) total += std::size_t{1} << f.variables.size();
  parts.reserve(total);

  for (const hubo::Factor& f : p.factors) {
    const std::size_t d = f.variables.size();
    // Variables in ascending order, each with its bit position in the factor.
    std::vector<std::pair<std::uint32_t, std::size_t>> order(d);
    for (std::size_t k = 0; k < d; ++k) order[k] = {dense(f.variables[k]), k};
    std::sort(order.begin(), order.end());
    for (std::size_t k = 1; k < d; ++k)
      QV_ASSERT(order[k].first != order[k - 1].first, "factor with a repeated variable");
    for (std::uint64_t mask = 0; mask < (std::uint64_t{1} << d); ++mask) {
      const int s = std::popcount(mask);
      const double mag = static_cast<double>(std::uint64_t{1} << s) * f.weight;
      const double c = (d - static_cast<std::size_t>(s)) % 2 == 1 ? mag : -mag;
      if (c == 0.0) continue;
      Contribution part{arena.size(), static_cast<std::uint8_t>(s), c};
      for (const auto& [v, bit] : order)
        if ((mask >> bit) & 1u) arena.push_back(v);
      parts.push_back(part);
    }
  }
  for (const qvp::Bias& b : p.biases) {
    if (b.value != 0.0) parts.push_back({arena.size(), 0, b.value});
    const double c = -2 * b.value;
    if (c != 0.0) {
      parts.push_back({arena.size(), 1, c});
      arena.push_back(dense(b.spin));
    }
  }

  auto less = [&](const Contribution& x, const Contribution& y) {
    return std::lexicographical_compare(arena.data() + x.start, arena.data() + x.start + x.len,
                                        arena.data() + y.start, arena.data() + y.start + y.len);
  };
  std::stable_sort(parts.begin(), parts.end(), less);

  // Keep each distinct non-zero monomial once; it keeps its span of the arena.
  for (std::size_t a = 0; a < parts.size();) {
    double sum = parts[a].c;
    std::size_t b = a + 1;
    while (b < parts.size() && !less(parts[a], parts[b])) sum += parts[b++].c;
    if (sum != 0.0) {
      w.start.push_back(parts[a].start);
      w.len.push_back(parts[a].len);
      w.coef.push_back(sum);
    }
    a = b;
  }
  w.arena = std::move(arena);
}

// Greedy pair substitution until every monomial has degree at most two.
// Equivalent to rebuilding the polynomial every round: a substitution only
// relabels the monomials that hold both variables of the pair (no two of them
// can merge, since each gains the new ancilla), and the only penalty monomial
// that can already exist is {i, j}, whose sum is taken at the end. So the
// rounds only have to keep pair counts of the terms of degree three or more
// up to date; the pair with the largest count (the later one on ties) comes
// from a max-heap whose entries are refreshed lazily.
//
// Returns false when the ancillas would run past the largest spin index.
bool substitute(Work& w, std::uint64_t spins, std::size_t dense_vars, double M,
                const std::vector<std::uint64_t>& orig, std::vector<LowTerm>& penalties,
                std::uint64_t& ancillas) {
  const std::size_t monomials = w.len.size();
  QV_ASSERT(monomials <= 0xFFFFFFFFull, "too many monomials to reduce");
  std::vector<std::vector<std::uint32_t>> occ(dense_vars);
  std::size_t pair_incidences = 0;
  for (std::size_t m = 0; m < monomials; ++m)
    if (w.len[m] >= 3) pair_incidences += std::size_t{w.len[m]} * (w.len[m] - 1) / 2;
  PairCounts counts(std::min<std::size_t>(pair_incidences, 1u << 20));
  for (std::size_t m = 0; m < monomials; ++m) {
    if (w.len[m] < 3) continue;
    const std::uint32_t* v = w.begin(static_cast<std::uint32_t>(m));
    for (std::size_t p = 0; p < w.len[m]; ++p) {
      occ[v[p]].push_back(static_cast<std::uint32_t>(m));
      for (std::size_t q = p + 1; q < w.len[m]; ++q) ++counts.at(pair_key(v[p], v[q])).count;
    }
  }

  struct Entry {
    std::uint32_t count;
    std::uint64_t key;
    bool operator<(const Entry& o) const {
      return count != o.count ? count < o.count : key < o.key;
    }
  };
  std::priority_queue<Entry> heap;
  counts.for_each([&](const PairCounts::Slot& s) {
    if (s.count > 0) heap.push({s.count, s.key});
  });

  auto original = [&](std::uint32_t v) -> std::uint64_t {
    return v < dense_vars ? orig[v] : spins + (v - dense_vars);
  };
  std::vector<std::uint32_t> targets;
  std::vector<std::uint64_t> grown;
  std::uint32_t round = 0;
  while (true) {
    // The valid top entry is the most frequent pair; stale entries are
    // dropped or re-queued with their current count.
    std::uint64_t key = 0;
    while (!heap.empty()) {
      Entry e = heap.top();
      heap.pop();
      const std::uint32_t now = counts.at(e.key).count;
      if (now == e.count) {
        key = e.key;
        break;
      }
      if (now > 0) heap.push({now, e.key});
    }
    if (key == 0) return true;
    if (spins + ancillas + 1 > kMaxSpins) return false;
    ++round;

    const auto i = static_cast<std::uint32_t>(key >> 32);
    const auto j = static_cast<std::uint32_t>(key & 0xFFFFFFFFu);
    const auto y = static_cast<std::uint32_t>(dense_vars + ancillas);
    occ.emplace_back();

    // Monomials of degree >= 3 holding both i and j, found through the
    // shorter occurrence list, which is compacted on the way.
    const bool scan_i = occ[i].size() <= occ[j].size();
    const std::uint32_t self = scan_i ? i : j;
    const std::uint32_t other = scan_i ? j : i;
    std::vector<std::uint32_t>& list = occ[self];
    targets.clear();
    std::size_t kept = 0;
    for (std::uint32_t m : list) {
      if (w.len[m] < 3 || !w.contains(m, self)) continue;
      if (w.contains(m, other)) targets.push_back(m);
      else list[kept++] = m;
    }
    list.resize(kept);

    grown.clear();
    for (std::uint32_t m : targets) {
      std::uint32_t* v = w.arena.data() + w.start[m];
      const std::size_t d = w.len[m];
      --counts.at(key).count;
      std::size_t out = 0;
      for (std::size_t p = 0; p < d; ++p) {
        const std::uint32_t k = v[p];
        if (k == i || k == j) continue;
        --counts.at(pair_key(i, k)).count;
        --counts.at(pair_key(j, k)).count;
        v[out++] = k;
      }
      v[out++] = y;
      w.len[m] = static_cast<std::uint8_t>(out);
      if (out >= 3) {
        occ[y].push_back(m);
        for (std::size_t p = 0; p + 1 < out; ++p) {
          PairCounts::Slot& s = counts.at(pair_key(v[p], y));
          ++s.count;
          if (s.stamp != round) {
            s.stamp = round;
            grown.push_back(s.key);
          }
        }
      }
    }
    for (std::uint64_t g : grown) heap.push({counts.at(g).count, g});
    QV_ASSERT(counts.at(key).count == 0, "a substituted pair is still counted");

    const std::uint64_t oi = original(i), oj = original(j), oy = original(y);
    penalties.push_back({1, oy, 0, 3 * M});
    penalties.push_back({2, oi, oj, M});
    penalties.push_back({2, oi, oy, -2 * M});
    penalties.push_back({2, oj, oy, -2 * M});
    ++ancillas;
  }
}

}  // namespace

std::string ReduceError::debug() const {
  if (auto* e = std::get_if<DegreeOverLimit>(&kind))
    return text::fill("DegreeOverLimit { degree: {}, limit: {} }", {e->degree, e->limit});
  if (auto* e = std::get_if<OutOfRange>(&kind))
    return text::fill("OutOfRange { index: {}, spins: {} }", {e->index, e->spins});
  if (std::holds_alternative<NonFinite>(kind)) return "NonFinite";
  return "RoundTrip";
}

void add_term(BinaryPolynomial& poly, const Monomial& monomial, double c) {
  if (c == 0.0) return;
  auto [it, fresh] = poly.try_emplace(monomial, 0.0);
  it->second = it->second + c;
  if (it->second == 0.0) poly.erase(it);
}

IsingResult to_ising(const BinaryPolynomial& poly, std::uint64_t spins) {
  std::vector<LowTerm> terms;
  terms.reserve(poly.size());
  for (const auto& [m, c] : poly) {
    if (m.size() > 2) return ReduceError{ReduceError::DegreeOverLimit{m.size(), 2}};
    LowTerm t{static_cast<std::uint8_t>(m.size()), 0, 0, c};
    if (m.size() >= 1) t.a = m[0];
    if (m.size() >= 2) t.b = m[1];
    terms.push_back(t);
  }
  return ising_from_sorted(terms, spins);
}

Pair most_frequent_pair(const std::map<Pair, std::uint64_t>& counts) {
  QV_ASSERT(!counts.empty(), "no pair to substitute");
  auto best = counts.begin();
  for (auto it = counts.begin(); it != counts.end(); ++it)
    if (it->second >= best->second) best = it;
  return best->first;
}

Monomial term_without_pair(const Monomial& monomial, std::uint64_t i, std::uint64_t j) {
  Monomial out;
  out.reserve(monomial.size());
  for (std::uint64_t v : monomial)
    if (v != i && v != j) out.push_back(v);
  return out;
}

ReduceResult to_pairwise(const qvp::Program& program) {
  for (const hubo::Factor& f : program.factors)
    if (f.variables.size() > kDegreeLimit)
      return ReduceError{ReduceError::DegreeOverLimit{f.variables.size(), kDegreeLimit}};

  // Ancillas are numbered from `spins` up, so every input index must lie below it.
  const std::uint64_t spins = program.spins;
  std::vector<std::uint64_t> orig;
  for (const qvp::Bias& b : program.biases) {
    if (b.spin >= spins) return ReduceError{ReduceError::OutOfRange{b.spin, spins}};
    orig.push_back(b.spin);
  }
  for (const hubo::Factor& f : program.factors)
    for (std::uint32_t v : f.variables) {
      if (v >= spins) return ReduceError{ReduceError::OutOfRange{v, spins}};
      orig.push_back(v);
    }
  std::sort(orig.begin(), orig.end());
  orig.erase(std::unique(orig.begin(), orig.end()), orig.end());

  Work w;
  expand(program, orig, w);

  double sum = 0.0;
  bool finite = true;
  bool higher = false;
  for (std::size_t m = 0; m < w.coef.size(); ++m) {
    sum += std::fabs(w.coef[m]);
    finite = finite && std::isfinite(w.coef[m]);
    higher = higher || w.len[m] > 2;
  }
  const double M = sum > 0.0 ? 2 * sum : 1.0;
  // A non-finite coefficient stays non-finite through every substitution, and
  // the largest penalty coefficient is 3M.
  if (!finite || !std::isfinite(M) || (higher && !std::isfinite(3 * M)))
    return ReduceError{ReduceError::NonFinite{}};

  std::vector<LowTerm> penalties;
  std::uint64_t ancillas = 0;
  if (higher && !substitute(w, spins, orig.size(), M, orig, penalties, ancillas))
    return ReduceError{ReduceError::RoundTrip{}};

  // The final polynomial in monomial order; {i, j} may appear twice (its old
  // coefficient, then the penalty M), and is summed like add_term would.
  std::vector<LowTerm> terms;
  terms.reserve(w.coef.size() + penalties.size());
  auto original = [&](std::uint32_t d) -> std::uint64_t {
    return d < orig.size() ? orig[d] : spins + (d - orig.size());
  };
  for (std::size_t m = 0; m < w.coef.size(); ++m) {
    LowTerm t{w.len[m], 0, 0, w.coef[m]};
    const std::uint32_t* v = w.begin(m);
    if (t.len >= 1) t.a = original(v[0]);
    if (t.len >= 2) t.b = original(v[1]);
    terms.push_back(t);
  }
  terms.insert(terms.end(), penalties.begin(), penalties.end());
  std::stable_sort(terms.begin(), terms.end(), low_less);
  std::size_t kept = 0;
  for (std::size_t a = 0; a < terms.size();) {
    LowTerm t = terms[a];
    std::size_t b = a + 1;
    while (b < terms.size() && low_same(terms[b], t)) t.c = t.c + terms[b++].c;
    if (t.c != 0.0) terms[kept++] = t;
    a = b;
  }
  terms.resize(kept);
  for (const LowTerm& t : terms)
    if (!std::isfinite(t.c)) return ReduceError{ReduceError::NonFinite{}};

  auto ising = ising_from_sorted(terms, spins + ancillas);
  if (auto* e = std::get_if<ReduceError>(&ising)) return std::move(*e);
  Ising& result = std::get<Ising>(ising);
  if (!std::isfinite(result.offset)) return ReduceError{ReduceError::NonFinite{}};
  for (const qvp::Bias& b : result.program.biases)
    if (!std::isfinite(b.value)) return ReduceError{ReduceError::NonFinite{}};
  return Reduced{std::move(result.program), ancillas, spins, M, result.offset};
}

}  // namespace quorvel::reduce
