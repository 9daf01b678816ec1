// Choosing among the answers of a solve: the best answer with the agreement
// of the runs, the distinct best assignments, and selecting one of them.
#include <algorithm>
#include <cmath>
#include <set>

#include "base/fault.h"
#include "model/model.h"

namespace quorvel::model {

namespace {

// Half-width of the band of energies that count as the same result.
double band(double e) { return std::isnan(e) ? 1e-9 : std::max(std::fabs(e), 1.0) * 1e-9; }

// Same class and within the band of e; a NaN on either side never agrees.
bool agrees(double e, bool e_clean, const Answer& other) {
  // For e = 5000 the band is 5e-6, so another answer of the same class agrees when its energy lies
  // in [4999.999995, 5000.000005]; a NaN e makes the difference NaN, which never compares <= the
  // band.
  return clean(other) == e_clean && std::fabs(other.energy - e) <= band(e);
}

std::uint32_t low32(std::size_t n) { return static_cast<std::uint32_t>(n); }

}  // namespace

// Returns (answers agreeing with chosen, size of the list); when chosen is a copy of a listed
// answer with a non-NaN energy, it counts itself.
std::pair<std::uint32_t, std::uint32_t> count_agreeing(const Answer& chosen,
                                                       const std::vector<Answer>& answers) {
  const bool c = clean(chosen);
  std::uint32_t agreed = 0;
  for (const Answer& a : answers) agreed += agrees(chosen.energy, c, a) ? 1 : 0;
  return {agreed, low32(answers.size())};
}

// A clean answer always beats an unclean one; within one class only a strictly lower energy
// replaces the winner, so ties keep the earliest index.
Answer pick_best(const std::vector<Answer>& answers) {
  QV_ASSERT(!answers.empty(), "no answer to choose from");
  std::size_t winner = 0;
  bool winner_clean = clean(answers[0]);
  for (std::size_t i = 1; i < answers.size(); ++i) {
    const bool c = clean(answers[i]);
    if ((c && !winner_clean) || (c == winner_clean && answers[i].energy < answers[winner].energy)) {
      winner = i;
      winner_clean = c;
    }
  }
  Answer best = answers[winner];
  // The counters are zeroed and refilled with the sums over every run, so the best answer carries
  // the work of the whole solve.
  best.updates = best.reads = best.writes = 0;
  for (const Answer& a : answers) {
    best.updates += a.updates;
    best.reads += a.reads;
    best.writes += a.writes;
  }
  std::tie(best.agreed, best.tries) = count_agreeing(best, answers);
  return best;
}

// Only clean answers with a non-NaN energy set the best; with none, the result is empty.
std::vector<Answer> optima(const std::vector<Answer>& answers, double tol) {
  std::vector<const Answer*> candidates;
  for (const Answer& a : answers)
    if (clean(a)) candidates.push_back(&a);
  std::optional<double> best;
  for (const Answer* a : candidates)
    if (!std::isnan(a->energy) && (!best || a->energy < *best)) best = a->energy;
  std::vector<Answer> kept;
  if (!best) return kept;
  using Assignment = std::map<std::string, std::int64_t>;
  auto by_value = [](const Assignment* x, const Assignment* y) { return *x < *y; };
  // The set holds pointers into answers and compares the maps by value, so answers must outlive
  // it.
  std::set<const Assignment*, decltype(by_value)> seen(by_value);
  for (const Answer* a : candidates)
    if (a->energy <= *best + tol && seen.insert(&a->assignment).second) kept.push_back(*a);
  std::stable_sort(kept.begin(), kept.end(), [](const Answer& x, const Answer& y) {
    if (x.energy != y.energy) return x.energy < y.energy;
    return x.assignment < y.assignment;
  });
  return kept;
}

// A negative, NaN or infinite tolerance becomes 0, keeping only answers at the best energy.
double optimum_tolerance(double tol) { return std::isfinite(tol) && tol >= 0.0 ? tol : 0.0; }

bool select_optimum(Model& m, std::uint64_t i, double tol) {
  std::vector<Answer> found = optima(m.answers, optimum_tolerance(tol));
  // An index past the optima leaves m.answer untouched and returns false.
  if (i >= found.size()) return false;
  Answer chosen = std::move(found[i]);
  if (m.answer) {
    // The counters carried over are the previous answer's, which after install are the totals of
    // all runs.
    chosen.updates = m.answer->updates;
    chosen.reads = m.answer->reads;
    chosen.writes = m.answer->writes;
  }
  std::tie(chosen.agreed, chosen.tries) = count_agreeing(chosen, m.answers);
  m.answer = std::move(chosen);
  return true;
}

}  // namespace quorvel::model
