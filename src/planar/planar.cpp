/*
 * Tests whether a graph is planar and, if it is, builds a rotation system for it. `embed` and
 * `classify` first turn the graph into sorted, simple adjacency rows. They reject disconnected
 * graphs, graphs denser than 3n-6 edges and graphs with a cut vertex, and accept trees as they
 * are. Everything else goes to path addition. It starts from one cycle with two faces, repeatedly
 * routes a chord or component through a face that holds all its contacts, and splits that face.
 * Rotations are then read off the final faces and checked against Euler's formula. `faces` and
 * `genus` trace the faces of any rotation system, and the torus helpers cover wrap-around grids
 * numbered row by row.
 */
#include "planar/planar.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>

#include "base/fault.h"

namespace quorvel::planar {

namespace {

// Sentinel for not found, no parent, no successor and not yet discovered.
constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

// Position of v in the ascending list, or kNone.
std::uint64_t position(const std::vector<std::uint64_t>& list, std::uint64_t v) {
  // Binary search, so the list must be sorted ascending.
  auto it = std::lower_bound(list.begin(), list.end(), v);
  if (it == list.end() || *it != v) return kNone;
  return static_cast<std::uint64_t>(it - list.begin());
}

// Every edge appears in both endpoint rows, so the sum is halved; this needs a symmetric
// adjacency.
std::uint64_t edge_count(const Adjacency& adj) {
  std::uint64_t total = 0;
  for (const auto& row : adj) total += row.size();
  return total / 2;
}

bool contains(const std::vector<std::uint64_t>& list, std::uint64_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

void replace_face(std::vector<std::uint64_t>& list, std::uint64_t from, std::uint64_t to) {
  for (auto& f : list)
    if (f == from) f = to;
}

// The first cycle: depth-first from vertex 0, closed by the first grey
// neighbour met; c_{k-1} is that neighbour.
std::vector<std::uint64_t> first_cycle(const Adjacency& adj) {
  // Iterative depth-first search whose frames hold a vertex and the index of its next neighbour.
  // An empty result means no back edge exists, i.e. the graph is a forest.
  const std::uint64_t n = adj.size();
  enum : std::uint8_t { White, Grey, Black };
  std::vector<std::uint8_t> colour(n, White);
  std::vector<std::uint64_t> parent(n, kNone);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> stack{{0, 0}};
  colour[0] = Grey;
  while (!stack.empty()) {
    // These are references into the top frame and are rebound on every pass; next++ below advances
    // that frame in place.
    auto& [v, next] = stack.back();
    if (next == adj[v].size()) {
      colour[v] = Black;
      stack.pop_back();
      continue;
    }
    const std::uint64_t w = adj[v][next++];
    // Skips only the tree edge back to the parent; the root's parent is kNone, so nothing is
    // skipped there.
    if (w == parent[v]) continue;
    // A grey neighbour is an ancestor still open, so the edge closes a cycle along the parent
    // chain. For the path 0-1-2 with edge 2-0, {0, 2, 1} is collected and reversed to {1, 2, 0}.
    if (colour[w] == Grey) {
      std::vector<std::uint64_t> cycle{w};
      for (std::uint64_t x = v; x != w; x = parent[x]) cycle.push_back(x);
      std::reverse(cycle.begin(), cycle.end());
      return cycle;
    }
    if (colour[w] == White) {
      colour[w] = Grey;
      parent[w] = v;
      const std::uint64_t wv = w;
      stack.emplace_back(wv, 0);
    }
  }
  return {};
}

// A piece of the graph still to embed: a chord between two embedded
// vertices, or a component of the non-embedded vertices with the embedded
// vertices it attaches to.
struct Fragment {
  // Set for a chord; contacts then holds exactly its two endpoints.
  bool chord = false;
  std::uint64_t stamp = 0;  // component marker of its non-embedded vertices
  // The embedded vertices this fragment touches, each listed once.
  std::vector<std::uint64_t> contacts;
};

// Faces (ascending) that hold every contact, found through the face lists of
// the contacts.
std::vector<std::uint64_t> admissible_faces(const PathAddition& pa, const Fragment& f) {
  std::vector<std::uint64_t> out;
  const auto& first = pa.vertex_faces[f.contacts[0]];
  for (std::uint64_t face : first) {
    bool all = true;
    for (std::uint64_t k = 1; k < f.contacts.size() && all; ++k)
      all = contains(pa.vertex_faces[f.contacts[k]], face);
    if (all) out.push_back(face);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Breadth-first path from the fragment's first contact s to another contact
// through the fragment. A component fragment leaves s only into its own
// non-embedded vertices: a not yet embedded edge from s straight to another
// contact is a chord, a fragment of its own, and taking it here would put
// the chord into a face chosen for this component.
std::vector<std::uint64_t> fragment_path(const PathAddition& pa, const Fragment& f,
                                         const std::vector<std::uint64_t>& comp,
                                         std::vector<std::uint64_t>& parent,
                                         std::vector<std::uint64_t>& seen, std::uint64_t mark) {
  const std::uint64_t s = f.contacts[0];
  if (f.chord) return {s, f.contacts[1]};
  std::deque<std::uint64_t> queue{s};
  seen[s] = mark;
  std::uint64_t t = kNone;
  // The search stops at the first embedded vertex other than s; the parent chain then gives the
  // path.
  while (!queue.empty() && t == kNone) {
    const std::uint64_t x = queue.front();
    queue.pop_front();
    for (std::uint64_t y : pa.adjacency[x]) {
      if (pa.embedded_vertex[y]) {
        // Embedded vertices end the search, and are never walked through.
        if (x == s || y == s) continue;
        t = y;
        parent[y] = x;
        break;
      }
      // Stays inside this fragment's component. Comparing with the growing `mark` avoids clearing
      // `seen` between searches.
      if (comp[y] != f.stamp || seen[y] == mark) continue;
      seen[y] = mark;
      parent[y] = x;
      queue.push_back(y);
    }
  }
  // No second contact was reachable; the caller treats this as failure.
  if (t == kNone) return {};
  std::vector<std::uint64_t> path;
  for (std::uint64_t x = t; x != s; x = parent[x]) path.push_back(x);
  path.push_back(s);
  std::reverse(path.begin(), path.end());
  return path;
}

// Splits face `idx` along the path s = p_0 ... p_{P-1} = t: the arc from s
// to t with the path back replaces it, the arc from t to s with the path
// forward is appended.
void split_face(PathAddition& pa, std::uint64_t idx, const std::vector<std::uint64_t>& path) {
  // q is a copy because faces[idx] is overwritten below. a and b are the positions of s and t on
  // the face.
  const std::vector<std::uint64_t> q = pa.faces[idx];
  const std::uint64_t s = path.front(), t = path.back(), len = q.size();
  const std::uint64_t a = static_cast<std::uint64_t>(std::find(q.begin(), q.end(), s) - q.begin());
  const std::uint64_t b = static_cast<std::uint64_t>(std::find(q.begin(), q.end(), t) - q.begin());
  QV_ASSERT(a < len && b < len, "endpoint on the face");
  const std::uint64_t nf = pa.faces.size();
  // inner counts the path's interior vertices, zero for a chord.
  const std::uint64_t inner = path.size() - 2;
  std::vector<std::uint64_t> A, B;
  // Example: face {0, 1, 2, 3} and path 0, 5, 2 give A = {0, 1, 2, 5} (kept at idx) and B = {2, 3,
  // 0, 5} (appended).
  for (std::uint64_t k = a;; k = (k + 1) % len) {
    A.push_back(q[k]);
    if (k == b) break;
  }
  for (std::uint64_t k = inner; k >= 1; --k) A.push_back(path[k]);
  for (std::uint64_t k = b;; k = (k + 1) % len) {
    B.push_back(q[k]);
    // Only vertices strictly inside the t-to-s arc move to the new face; s and t stay on the old
    // face and gain the new one below.
    if (k != b && k != a) replace_face(pa.vertex_faces[q[k]], idx, nf);
    if (k == a) break;
  }
  for (std::uint64_t k = 1; k <= inner; ++k) {
    B.push_back(path[k]);
    // New interior vertices lie on exactly the two faces the path separates.
    pa.vertex_faces[path[k]] = {idx, nf};
  }
  pa.vertex_faces[s].push_back(nf);
  pa.vertex_faces[t].push_back(nf);
  pa.faces[idx] = std::move(A);
  pa.faces.push_back(std::move(B));
}

// Rotations read off the vertex cycles of the faces: at every corner
// (prev, cur, next) next follows prev around cur. Each vertex's successors
// must form one cycle through all its neighbours.
std::optional<RotationSystem> rotations_from_faces(const PathAddition& pa) {
  // succ has one slot per dart (cur, prev), located by edge_base[cur] plus prev's position in
  // cur's sorted row.
  const std::uint64_t n = pa.n;
  std::vector<std::uint64_t> succ(pa.edge_id.size(), kNone);
  for (const auto& face : pa.faces) {
    const std::uint64_t len = face.size();
    for (std::uint64_t j = 0; j < len; ++j) {
      const std::uint64_t prev = face[(j + len - 1) % len], cur = face[j],
                          next = face[(j + 1) % len];
      // A corner whose two neighbours coincide gives no ordering around cur and is skipped.
      if (prev == next) continue;
      const std::uint64_t p = position(pa.adjacency[cur], prev);
      if (p == kNone) return std::nullopt;
      succ[pa.edge_base[cur] + p] = next;
    }
  }
  RotationSystem r;
  r.n = n;
  r.rotations.resize(n);
  for (std::uint64_t v = 0; v < n; ++v) {
    const auto& adj = pa.adjacency[v];
    const std::uint64_t deg = adj.size(), base = pa.edge_base[v];
    // An isolated vertex, or a dart no face corner filled, cannot give a rotation.
    if (deg == 0) return std::nullopt;
    for (std::uint64_t p = 0; p < deg; ++p)
      if (succ[base + p] == kNone) return std::nullopt;
    std::vector<std::uint64_t> visited;
    visited.reserve(deg);
    // Follows successors for deg steps from the first neighbour. The walk must come back to the
    // start and meet each neighbour once, which the sorted comparison checks.
    std::uint64_t k = adj[0];
    for (std::uint64_t step = 0; step < deg; ++step) {
      visited.push_back(k);
      const std::uint64_t p = position(adj, k);
      if (p == kNone) return std::nullopt;
      k = succ[base + p];
    }
    if (k != adj[0]) return std::nullopt;
    std::vector<std::uint64_t> sorted = visited;
    std::sort(sorted.begin(), sorted.end());
    if (sorted != adj) return std::nullopt;
    r.rotations[v] = std::move(visited);
  }
  return r;
}

}  // namespace

std::string_view text(EmbedError e) {
  switch (e) {
    case EmbedError::Disconnected:
      return "the graph is disconnected";
    case EmbedError::CutVertex:
      return "the graph has a cut vertex, and path addition needs two contacts to add a path "
             "between. Split it into biconnected components: max-cut decomposes across them "
             "exactly, because the two sides of a block can be flipped independently";
    case EmbedError::NotPlanar:
      return "the graph is not planar";
  }
  // Reached only for a value outside the named enumerators.
  return "";
}

// Drops self-loops and repeated neighbours, then sorts each row, giving the simple sorted rows the
// rest of this code searches with `position`.
Adjacency adjacency(const graph::Graph& g) {
  Adjacency adj(g.n);
  for (std::uint64_t v = 0; v < g.n; ++v) {
    auto& row = adj[v];
    for (std::uint64_t p = g.offsets[v]; p < g.offsets[v + 1]; ++p) {
      const std::uint64_t w = g.ids[p];
      // Rows are strictly ascending, so a repeat could only follow its twin.
      if (w == v || (!row.empty() && row.back() == w)) continue;
      row.push_back(w);
    }
    std::sort(row.begin(), row.end());
  }
  return adj;
}

// edge_base is a prefix sum of degrees, giving each dart a slot. An edge gets its id from its
// lower endpoint's dart. The higher endpoint copies that id, which exists by then because lower
// vertices are processed first.
PathAddition::PathAddition(Adjacency adj) : adjacency(std::move(adj)) {
  n = adjacency.size();
  edge_base.resize(n + 1, 0);
  for (std::uint64_t v = 0; v < n; ++v) edge_base[v + 1] = edge_base[v] + adjacency[v].size();
  edge_id.assign(edge_base[n], kNone);
  m = 0;
  for (std::uint64_t u = 0; u < n; ++u)
    for (std::uint64_t p = 0; p < adjacency[u].size(); ++p) {
      const std::uint64_t v = adjacency[u][p];
      if (u < v) {
        edge_id[edge_base[u] + p] = m++;
      } else {
        const std::uint64_t q = position(adjacency[v], u);
        QV_ASSERT(q != kNone, "the adjacency is symmetric");
        edge_id[edge_base[u] + p] = edge_id[edge_base[v] + q];
      }
    }
  embedded_edge.assign(m, false);
  embedded_vertex.assign(n, false);
  vertex_faces.assign(n, {});
}

// Edge id of u-v; the edge must exist in u's row.
std::uint64_t PathAddition::edge(std::uint64_t u, std::uint64_t v) const {
  const std::uint64_t p = position(adjacency[u], v);
  QV_ASSERT(p != kNone, "an edge of the adjacency");
  return edge_id[edge_base[u] + p];
}

// True when every contact lists `face`; with no contacts it is true.
bool face_holds_contacts(const PathAddition& pa, const std::vector<std::uint64_t>& contacts,
                         std::uint64_t face) {
  for (std::uint64_t c : contacts)
    if (!contains(pa.vertex_faces[c], face)) return false;
  return true;
}

// Depth-first search from vertex 0, so it needs at least one vertex.
bool is_connected(const Adjacency& adj) {
  const std::uint64_t n = adj.size();
  std::vector<bool> seen(n, false);
  std::vector<std::uint64_t> stack{0};
  seen[0] = true;
  std::uint64_t reached = 1;
  while (!stack.empty()) {
    const std::uint64_t v = stack.back();
    stack.pop_back();
    for (std::uint64_t w : adj[v])
      if (!seen[w]) {
        seen[w] = true;
        ++reached;
        stack.push_back(w);
      }
  }
  return reached == n;
}

// Iterative low-link search from vertex 0. Graphs with fewer than three vertices are accepted as
// they stand.
bool is_biconnected(const Adjacency& adj) {
  const std::uint64_t n = adj.size();
  if (n < 3) return true;
  std::vector<std::uint64_t> disc(n, kNone), low(n, 0);
  struct Frame {
    std::uint64_t v, parent, next;
  };
  std::vector<Frame> stack{{0, kNone, 0}};
  disc[0] = low[0] = 0;
  std::uint64_t time = 1, root_children = 0;
  while (!stack.empty()) {
    Frame& top = stack.back();
    const std::uint64_t v = top.v;
    if (top.next < adj[v].size()) {
      const std::uint64_t w = adj[v][top.next++];
      if (w == top.parent) continue;
      if (disc[w] == kNone) {
        disc[w] = low[w] = time++;
        if (v == 0) ++root_children;
        stack.push_back({w, v, 0});
      } else {
        // A back edge lowers v's low value to the ancestor's discovery time.
        low[v] = std::min(low[v], disc[w]);
      }
      continue;
    }
    const std::uint64_t u = top.parent;
    stack.pop_back();
    if (u == kNone) continue;
    low[u] = std::min(low[u], low[v]);
    // A non-root u separates v's subtree when nothing in that subtree reaches above u.
    if (u != 0 && low[v] >= disc[u]) return false;
  }
  // The root is a cut vertex exactly when it has more than one search child.
  if (root_children > 1) return false;
  for (std::uint64_t v = 0; v < n; ++v)
    if (disc[v] == kNone) return false;
  return true;
}

// `embedded` counts embedded edges; the loop runs until all pa.m edges are placed or a round
// fails.
std::optional<RotationSystem> path_addition_embed(PathAddition& pa) {
  const std::uint64_t n = pa.n;
  const std::vector<std::uint64_t> cycle = first_cycle(pa.adjacency);
  if (cycle.empty()) return std::nullopt;
  const std::uint64_t k = cycle.size();
  std::uint64_t embedded = 0;
  for (std::uint64_t i = 0; i < k; ++i) {
    pa.embedded_edge[pa.edge(cycle[i], cycle[(i + 1) % k])] = true;
    pa.embedded_vertex[cycle[i]] = true;
    // The cycle and its reverse are faces 0 and 1, so every cycle vertex lies on both.
    pa.vertex_faces[cycle[i]] = {0, 1};
    ++embedded;
  }
  pa.faces = {cycle, std::vector<std::uint64_t>(cycle.rbegin(), cycle.rend())};

  // Component markers and search marks are stamps that grow across rounds,
  // so nothing is cleared between rounds.
  std::vector<std::uint64_t> comp(n, 0), seen(n, 0), parent(n, kNone), contact_mark(n, 0);
  std::uint64_t stamp = 0, mark = 0;
  std::vector<std::uint64_t> stack;
  while (embedded < pa.m) {
    // Stamps handed out this round are all above round_start, which separates them from earlier
    // rounds' markers.
    const std::uint64_t round_start = stamp;
    // Fragments are generated in order and judged as they come: the first
    // with exactly one admissible face is taken at once, one with none ends
    // the test, and otherwise the first fragment with its lowest face.
    std::optional<Fragment> chosen, first;
    std::uint64_t chosen_face = 0, first_face = 0;
    bool failed = false;
    // Judges fragments as they are generated, keeping the first forced one (a single face) or the
    // first with several faces, and flagging a fragment with no face.
    auto judge = [&](Fragment&& f) -> bool {  // true: stop generating
      const std::vector<std::uint64_t> ok = admissible_faces(pa, f);
      if (ok.empty()) {
        failed = true;
        return true;
      }
      if (ok.size() == 1) {
        chosen_face = ok[0];
        chosen = std::move(f);
        return true;
      }
      if (!first) {
        first_face = ok[0];
        first = std::move(f);
      }
      return false;
    };
    bool stop = false;
    // Chords first: an unembedded edge between two embedded vertices, each seen once from its
    // lower endpoint.
    for (std::uint64_t u = 0; u < n && !stop; ++u) {
      if (!pa.embedded_vertex[u]) continue;
      const auto& row = pa.adjacency[u];
      for (std::uint64_t p = 0; p < row.size() && !stop; ++p) {
        const std::uint64_t v = row[p];
        if (v > u && pa.embedded_vertex[v] && !pa.embedded_edge[pa.edge_id[pa.edge_base[u] + p]])
          stop = judge(Fragment{true, 0, {u, v}});
      }
    }
    for (std::uint64_t u = 0; u < n && !stop; ++u) {
      // A stamp above round_start: u already lies in a fragment of this round.
      if (pa.embedded_vertex[u] || comp[u] > round_start) continue;
      Fragment f;
      f.stamp = ++stamp;
      comp[u] = f.stamp;
      stack.assign(1, u);
      while (!stack.empty()) {
        const std::uint64_t x = stack.back();
        stack.pop_back();
        for (std::uint64_t y : pa.adjacency[x]) {
          if (pa.embedded_vertex[y]) {
            // contact_mark holds the stamp of the last fragment that listed y, so each contact is
            // added once per fragment without clearing.
            if (contact_mark[y] != f.stamp) {
              contact_mark[y] = f.stamp;
              f.contacts.push_back(y);
            }
          } else if (comp[y] != f.stamp) {
            comp[y] = f.stamp;
            stack.push_back(y);
          }
        }
      }
      stop = judge(std::move(f));
    }
    if (failed) return std::nullopt;
    if (!chosen) {
      // No fragment while edges remain unembedded; the loop ends and the final checks decide.
      if (!first) break;
      chosen = std::move(first);
      chosen_face = first_face;
    }
    const std::vector<std::uint64_t> path =
        fragment_path(pa, *chosen, comp, parent, seen, ++mark);
    // fragment_path returns an empty path when no route exists.
    if (path.size() < 2) return std::nullopt;
    for (std::uint64_t i = 0; i + 1 < path.size(); ++i) {
      pa.embedded_edge[pa.edge(path[i], path[i + 1])] = true;
      pa.embedded_vertex[path[i]] = pa.embedded_vertex[path[i + 1]] = true;
      ++embedded;
    }
    split_face(pa, chosen_face, path);
  }

  std::optional<RotationSystem> r = rotations_from_faces(pa);
  if (!r) return std::nullopt;
  // A connected plane embedding satisfies n + F = E + 2; a triangle has 3 + 2 = 3 + 2.
  const std::uint64_t E = edge_count(r->rotations);
  const std::uint64_t F = faces(*r).size();
  if (n + F != E + 2) return std::nullopt;
  return r;
}

// Empty graphs get an empty system. A connected graph with n = m + 1 is a tree, whose sorted rows
// serve as the rotation. More than 3n-6 edges with n > 2 cannot be planar; K5 has 10 > 9.
std::optional<RotationSystem> embed(const graph::Graph& g) {
  if (g.n == 0) return RotationSystem{};
  Adjacency adj = adjacency(g);
  const std::uint64_t n = g.n, m = edge_count(adj);
  if (!is_connected(adj)) return std::nullopt;
  if (n == m + 1) return RotationSystem{std::move(adj), n};
  if (n > 2 && m > 3 * n - 6) return std::nullopt;
  if (!is_biconnected(adj)) return std::nullopt;
  PathAddition pa(std::move(adj));
  return path_addition_embed(pa);
}

// Runs the same checks as `embed` in the same order, but reports which one failed; nullopt means
// embeddable.
std::optional<EmbedError> classify(const graph::Graph& g) {
  if (g.n == 0) return std::nullopt;
  Adjacency adj = adjacency(g);
  const std::uint64_t n = g.n, m = edge_count(adj);
  if (!is_connected(adj)) return EmbedError::Disconnected;
  if (n == m + 1) return std::nullopt;
  if (n >= 3 && m > 3 * n - 6) return EmbedError::NotPlanar;
  if (!is_biconnected(adj)) return EmbedError::CutVertex;
  PathAddition pa(std::move(adj));
  if (!path_addition_embed(pa)) return EmbedError::NotPlanar;
  return std::nullopt;
}

// Traces every face of the rotation system as a list of darts, visiting each dart once.
std::vector<Face> faces(const RotationSystem& r) {
  const std::uint64_t n = r.rotations.size();
  // For each vertex its neighbours sorted with their first rotation position,
  // so that the reverse dart is found by binary search.
  std::vector<std::uint64_t> base(n + 1, 0);
  for (std::uint64_t v = 0; v < n; ++v) base[v + 1] = base[v] + r.rotations[v].size();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> index(base[n]);
  for (std::uint64_t v = 0; v < n; ++v) {
    for (std::uint64_t i = 0; i < r.rotations[v].size(); ++i)
      index[base[v] + i] = {r.rotations[v][i], i};
    std::sort(index.begin() + static_cast<std::ptrdiff_t>(base[v]),
              index.begin() + static_cast<std::ptrdiff_t>(base[v + 1]));
  }
  // Finds where c sits in w's rotation via the sorted (neighbour, position) pairs; pairing with 0
  // makes lower_bound return the first position of c.
  auto first_position = [&](std::uint64_t w, std::uint64_t c) {
    auto b = index.begin() + static_cast<std::ptrdiff_t>(base[w]);
    auto e = index.begin() + static_cast<std::ptrdiff_t>(base[w + 1]);
    auto it = std::lower_bound(b, e, std::make_pair(c, std::uint64_t{0}));
    QV_ASSERT(it != e && it->first == c, "the reverse dart");
    return it->second;
  };
  std::vector<bool> used(base[n], false);
  std::vector<Face> out;
  for (std::uint64_t v = 0; v < n; ++v)
    for (std::uint64_t start = 0; start < r.rotations[v].size(); ++start) {
      if (used[base[v] + start]) continue;
      Face face;
      std::uint64_t c = v, i = start;
      while (!used[base[c] + i]) {
        used[base[c] + i] = true;
        const std::uint64_t w = r.rotations[c][i];
        face.emplace_back(c, w);
        const std::uint64_t k = first_position(w, c);
        const std::uint64_t deg = r.rotations[w].size();
        // The next dart leaves w at the rotation entry before c, wrapping 0 to deg - 1.
        i = (k + deg - 1) % deg;
        c = w;
      }
      out.push_back(std::move(face));
    }
  return out;
}

// Uses chi = n - E + F, genus (2 - chi) / 2. A 3 x 3 torus grid has 9 - 18 + 9 = 0, so genus 1. An
// odd chi or one above 2 gives nullopt.
std::optional<std::uint64_t> genus(const RotationSystem& r) {
  if (r.n == 0) return 0;
  const std::int64_t E = static_cast<std::int64_t>(edge_count(r.rotations));
  const std::int64_t F = static_cast<std::int64_t>(faces(r).size());
  const std::int64_t chi = static_cast<std::int64_t>(r.n) + F - E;
  if (chi > 2 || chi % 2 != 0) return std::nullopt;
  return static_cast<std::uint64_t>((2 - chi) / 2);
}

// Each vertex lists right, up, left, down. At least three columns and rows keep the four
// neighbours distinct.
std::optional<RotationSystem> torus_rotation(std::uint64_t cols, std::uint64_t rows) {
  if (cols <= 2 || rows <= 2) return std::nullopt;
  RotationSystem r;
  r.n = cols * rows;
  r.rotations.resize(r.n);
  for (std::uint64_t y = 0; y < rows; ++y)
    for (std::uint64_t x = 0; x < cols; ++x)
      r.rotations[y * cols + x] = {y * cols + (x + 1) % cols, ((y + rows - 1) % rows) * cols + x,
                                   y * cols + (x + cols - 1) % cols, ((y + 1) % rows) * cols + x};
  return r;
}

std::optional<RotationSystem> recognise_torus(const graph::Graph& g) {
  const std::uint64_t n = g.n;
  // The smallest grid handled is 3 x 3.
  if (n < 9) return std::nullopt;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t p = g.offsets[i]; p < g.offsets[i + 1]; ++p)
      if (g.ids[p] > i) pairs.emplace_back(i, g.ids[p]);
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  // A torus grid is 4-regular, so it has exactly 2n distinct edges.
  if (pairs.size() != 2 * n) return std::nullopt;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> grid;
  // Tries each column count d from 3 up, with at least three rows; n = 12 tries d = 3 (4 rows) and
  // d = 4 (3 rows).
  for (std::uint64_t d = 3; d <= n / 3; ++d) {
    if (n % d != 0 || n / d < 3) continue;
    const std::uint64_t rows = n / d;
    grid.clear();
    for (std::uint64_t y = 0; y < rows; ++y)
      for (std::uint64_t x = 0; x < d; ++x) {
        const std::uint64_t v = y * d + x;
        const std::uint64_t right = y * d + (x + 1) % d, down = ((y + 1) % rows) * d + x;
        grid.emplace_back(std::min(v, right), std::max(v, right));
        grid.emplace_back(std::min(v, down), std::max(v, down));
      }
    std::sort(grid.begin(), grid.end());
    grid.erase(std::unique(grid.begin(), grid.end()), grid.end());
    // The edge sets must match exactly under row-major numbering, so a relabelled torus grid is
    // not recognised.
    if (grid == pairs) return torus_rotation(d, rows);
  }
  return std::nullopt;
}

}  // namespace quorvel::planar
