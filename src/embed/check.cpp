// The embedding check and the chain predicates it shares with the search.
#include <algorithm>
#include <string>

#include "embed/embed.h"

namespace quorvel::embed {

namespace {

// Binary search over a's row, so it relies on each row being sorted ascending; both sides are cast
// to uint64 so the row entries and b compare as unsigned values. a is not range-checked here.
bool row_has(const graph::Graph& g, std::uint64_t a, std::uint64_t b) {
  auto first = g.ids.begin() + static_cast<std::ptrdiff_t>(g.offsets[a]);
  auto last = g.ids.begin() + static_cast<std::ptrdiff_t>(g.offsets[a + 1]);
  return std::binary_search(first, last, b,
                            [](auto x, auto y) { return static_cast<std::uint64_t>(x) <
                                                        static_cast<std::uint64_t>(y); });
}

// Sorts a copy so the caller's order survives, which matters because chain_connected starts its
// search from chain.front().
Chain sorted_copy(const Chain& c) {
  Chain s = c;
  std::sort(s.begin(), s.end());
  return s;
}

// Needs `sorted` in ascending order, as produced by sorted_copy.
bool contains(const Chain& sorted, std::uint64_t x) {
  return std::binary_search(sorted.begin(), sorted.end(), x);
}

// Formats a chain for error text, e.g. {3, 7} becomes "[3, 7]" and an empty chain "[]".
std::string list_text(const Chain& c) {
  std::string s = "[";
  for (std::size_t k = 0; k < c.size(); ++k) {
    if (k > 0) s += ", ";
    s += std::to_string(c[k]);
  }
  return s + "]";
}

}  // namespace

// Sorting b once makes each neighbour test a logarithmic lookup. Only neighbours of a's sites are
// looked up, so a site held by both chains counts only if one of its neighbours is also in b;
// touching_flags tests sharing separately. Sites of a at or past hardware.n are skipped.
bool chains_adjacent(const Chain& a, const Chain& b, const graph::Graph& hardware) {
  if (a.empty() || b.empty()) return false;
  const Chain sb = sorted_copy(b);
  for (std::uint64_t s : a) {
    if (s >= hardware.n) continue;
    for (std::uint64_t p = hardware.offsets[s]; p < hardware.offsets[s + 1]; ++p)
      if (contains(sb, hardware.ids[p])) return true;
  }
  return false;
}

// Chains of zero or one entry pass without a range check. Duplicates are removed before the
// search, but the final comparison uses the original size, so {4, 4} reaches one distinct site
// against two entries and fails.
bool chain_connected(const Chain& chain, const graph::Graph& hardware) {
  if (chain.size() < 2) return true;
  Chain members = sorted_copy(chain);
  members.erase(std::unique(members.begin(), members.end()), members.end());
  // After sorting, back() is the largest site, so this one test bounds every site before the
  // search reads its row.
  if (members.back() >= hardware.n) return false;
  std::vector<bool> seen(members.size(), false);
  std::vector<std::uint64_t> queue{chain.front()};
  // seen is indexed by position in the deduplicated members, found here by lower_bound for the
  // start site.
  seen[static_cast<std::size_t>(std::lower_bound(members.begin(), members.end(), chain.front()) -
                                members.begin())] = true;
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::uint64_t a = queue[head];
    for (std::uint64_t p = hardware.offsets[a]; p < hardware.offsets[a + 1]; ++p) {
      auto it = std::lower_bound(members.begin(), members.end(), hardware.ids[p]);
      if (it == members.end() || *it != hardware.ids[p]) continue;
      const auto k = static_cast<std::size_t>(it - members.begin());
      if (seen[k]) continue;
      seen[k] = true;
      queue.push_back(*it);
    }
  }
  // Distinct sites reached against entries: a repeated site never matches.
  return queue.size() == chain.size();
}

// Sharing is tested explicitly because chains_adjacent only inspects neighbours, not the sites
// themselves.
std::vector<bool> touching_flags(const Chain& c, const std::vector<std::uint64_t>& neighbours,
                                 const std::vector<Chain>& chains, const graph::Graph& hardware) {
  std::vector<bool> flags(neighbours.size(), false);
  const Chain sc = sorted_copy(c);
  for (std::size_t k = 0; k < neighbours.size(); ++k) {
    const Chain& other = chains[neighbours[k]];
    bool shared = std::any_of(other.begin(), other.end(),
                              [&](std::uint64_t s) { return contains(sc, s); });
    flags[k] = shared || chains_adjacent(c, other, hardware);
  }
  return flags;
}

// Each candidate costs two linear scans, over growing and frontier, so the work is the site's
// degree times their combined length. site is not range-checked.
std::uint64_t free_neighbour_count(std::uint64_t site, const std::vector<std::uint64_t>& usage,
                                   const Chain& growing, const Chain& frontier,
                                   const graph::Graph& hardware) {
  std::uint64_t count = 0;
  for (std::uint64_t p = hardware.offsets[site]; p < hardware.offsets[site + 1]; ++p) {
    const std::uint64_t t = hardware.ids[p];
    if (usage[t] != 0) continue;
    if (std::find(growing.begin(), growing.end(), t) != growing.end()) continue;
    if (std::find(frontier.begin(), frontier.end(), t) != frontier.end()) continue;
    ++count;
  }
  return count;
}

// With no hardware or a largest degree of at most 2, this returns one site per variable. Otherwise
// D - 3 is added before dividing by D - 2 to round up: with D = 6 and d = 15 it gives (13 + 3) / 4
// = 4.
std::uint64_t site_lower_bound(const graph::Graph& logical, const graph::Graph& hardware) {
  if (hardware.n == 0) return logical.n;
  std::uint64_t D = 0;
  for (std::uint64_t v = 0; v < hardware.n; ++v) D = std::max(D, hardware.degree(v));
  if (D <= 2) return logical.n;
  std::uint64_t total = 0;
  for (std::uint64_t v = 0; v < logical.n; ++v) {
    const std::uint64_t d = logical.degree(v);
    total += d <= D ? 1 : (d - 2 + (D - 3)) / (D - 2);
  }
  return total;
}

std::optional<std::string> check(const std::vector<Chain>& chains, const graph::Graph& logical,
                                 const graph::Graph& hardware) {
  constexpr std::uint64_t kNone = ~std::uint64_t{0};
  const std::uint64_t N = hardware.n;
  std::vector<std::uint64_t> owner(N, kNone);
  for (std::uint64_t v = 0; v < chains.size(); ++v) {
    const Chain& c = chains[v];
    if (c.empty()) return "variable " + std::to_string(v) + " has no sites";
    for (std::uint64_t s : c) {
      if (s >= N)
        return "variable " + std::to_string(v) + " uses site " + std::to_string(s) + ", past the " +
               std::to_string(N) + " the machine has";
      if (owner[s] != kNone)
        return "site " + std::to_string(s) + " is used by both " + std::to_string(owner[s]) +
               " and " + std::to_string(v);
      owner[s] = v;
    }
    if (!chain_connected(c, hardware))
      return "variable " + std::to_string(v) + "'s chain " + list_text(c) +
             " is not connected in the hardware";
  }
  // The chains are disjoint from here on, so owner[b] names the one chain that
  // holds b: chain j is adjacent to chain i when a hardware neighbour of a
  // site of i is owned by j.
  std::vector<std::uint64_t> stamp(N, kNone);
  for (std::uint64_t i = 0; i < logical.n; ++i) {
    // The stamp array is never reset. i only grows, so a stamp left by an earlier chain can never
    // equal the current i.
    for (std::uint64_t a : chains[i])
      for (std::uint64_t p = hardware.offsets[a]; p < hardware.offsets[a + 1]; ++p)
        stamp[hardware.ids[p]] = i;
    for (std::uint64_t p = logical.offsets[i]; p < logical.offsets[i + 1]; ++p) {
      const std::uint64_t j = logical.ids[p];
      // Each interacting pair is tested once, from its lower index, so this relies on the logical
      // rows listing each pair in both directions.
      if (j <= i) continue;
      const Chain& cj = chains[j];
      if (std::none_of(cj.begin(), cj.end(), [&](std::uint64_t b) { return stamp[b] == i; }))
        return "variables " + std::to_string(i) + " and " + std::to_string(j) +
               " interact, and no site of one is adjacent to a site of the other";
    }
  }
  // No failure was found, so the chains are a valid embedding.
  return std::nullopt;
}

// Used by apply: b is a hardware neighbour of a.
bool hardware_adjacent(const graph::Graph& hardware, std::uint64_t a, std::uint64_t b) {
  // Inherits row_has's need for ascending rows and an in-range a.
  return row_has(hardware, a, b);
}

}  // namespace quorvel::embed
