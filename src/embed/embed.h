// Minor embeddings of a logical spin problem into a hardware graph: the
// Embedding record and its check, the chain-growing search, clique
// embeddings of the Zephyr and Pegasus families, applying an embedding with
// chain couplers and decoding chains by majority.
//
// Logical and hardware problems are both Graphs; the hardware neighbours of a
// site are the entries of its row, ascending.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph/graph.h"

namespace quorvel::embed {

using Chain = std::vector<std::uint64_t>;

// One chain of hardware sites per logical variable (per clique member for a
// clique embedding), and the node count of the hardware it was made for.
struct Embedding {
  std::vector<Chain> chains;
  std::uint64_t sites = 0;
};

// ---- Checks and predicates ------------------------------------------------

// nullopt when the chains embed `logical` into `hardware`, else the text of the
// first failure. Needs at least as many chains as logical variables.
std::optional<std::string> check(const std::vector<Chain>& chains, const graph::Graph& logical,
                                 const graph::Graph& hardware);
// Some hardware neighbour of a site of a is a site of b.
bool chains_adjacent(const Chain& a, const Chain& b, const graph::Graph& hardware);
// A breadth-first search from the first site over the chain's own sites
// reaches as many distinct sites as the chain has entries.
bool chain_connected(const Chain& chain, const graph::Graph& hardware);
// Per listed neighbour u: c is adjacent to chain(u) or shares a site with it.
std::vector<bool> touching_flags(const Chain& c, const std::vector<std::uint64_t>& neighbours,
                                 const std::vector<Chain>& chains, const graph::Graph& hardware);
// Hardware neighbours of `site` that no chain uses, outside `growing` and not
// yet in `frontier`.
std::uint64_t free_neighbour_count(std::uint64_t site, const std::vector<std::uint64_t>& usage,
                                   const Chain& growing, const Chain& frontier,
                                   const graph::Graph& hardware);
// b is a hardware neighbour of a (binary search in a's row).
bool hardware_adjacent(const graph::Graph& hardware, std::uint64_t a, std::uint64_t b);
// Sites any embedding needs: per variable 1, or ceil((d-2)/(D-2)) when its
// degree d passes the largest hardware degree D > 2.
std::uint64_t site_lower_bound(const graph::Graph& logical, const graph::Graph& hardware);

// ---- The chain-growing search ---------------------------------------------

// The search's own generator: a 64-bit LCG whose output folds the high bits in.
struct EmbedLcg {
  std::uint64_t state = 0;

  explicit EmbedLcg(std::uint64_t seed);
  std::uint64_t next();
  std::uint64_t key10() { return next() & 0x3FF; }
  std::uint64_t key3() { return next() & 7; }
  std::uint64_t below(std::uint64_t i) { return next() % i; }
};

std::vector<Chain> identity_chains(std::uint64_t n);
// Stable sort of variable indices by logical degree, largest first.
void sort_by_degree_desc(std::vector<std::uint64_t>& order, const graph::Graph& logical);
// Copy of `list` without entry `position`.
Chain without_position(const Chain& list, std::uint64_t position);
// Drops sites of c one at a time while the rest stays connected and still
// touches every listed neighbour it touched before.
Chain prune_chain(const Chain& c, const std::vector<std::uint64_t>& neighbours,
                  const std::vector<Chain>& chains, const graph::Graph& hardware);

// Randomised rip-up-and-reroute search; nothing when it does not succeed
// within tries + 1 passes or the max_steps budget of shortest-path searches.
std::optional<Embedding> find_embedding(const graph::Graph& logical, const graph::Graph& hardware,
                                        std::uint64_t seed, std::uint64_t tries,
                                        std::uint64_t max_steps);

// ---- Clique embeddings ----------------------------------------------------

// K_{2t(2m-1)} in Z(m, t), chains of m + 1 sites; nothing when m or t is 0.
std::optional<Embedding> zephyr_clique(std::uint64_t m, std::uint64_t t);
// K_{12(m-1)} in P(m), chains of at most m + 1 sites; nothing when m < 3.
std::optional<Embedding> pegasus_clique(std::uint64_t m);
// K_{12m-20} in P(m) from straight runs; nothing when m < 3.
std::optional<Embedding> pegasus_clique_fallback(std::uint64_t m);
// The candidate when it embeds the complete graph on its chain count.
std::optional<Embedding> clique_embedding(const graph::Graph& hardware, const Embedding& candidate);
// Recognises a Zephyr Z(a, 4) or Pegasus P(a) graph (a <= 64) by its node
// count and returns the first construction that passes the check.
std::optional<Embedding> clique_for(const graph::Graph& hardware);

// ---- Applying and decoding ------------------------------------------------

struct EmbeddedProblem {
  graph::Graph graph;
  Embedding embedding;
  double strength = 0.0;
};

struct Unembedded {
  std::vector<std::int8_t> spins;       // one per chain
  std::vector<std::uint64_t> broken;    // chain indices, ascending
};

// `given` when positive and finite, else 4 * (largest |J| or |h|, NaN
// ignored), or 2.0 when that is 0.
double chain_strength(const graph::Graph& logical, double given);
// Chain couplers of +strength, each logical J split evenly over the couplers
// that join its two chains, each field split evenly over its chain.
EmbeddedProblem apply(const graph::Graph& logical, const graph::Graph& hardware,
                      const Embedding& embedding, double strength);
// Majority vote per chain (ties +1); broken when its sites disagree.
Unembedded unembed(const Embedding& embedding, const std::vector<std::int8_t>& spins);

}  // namespace quorvel::embed
