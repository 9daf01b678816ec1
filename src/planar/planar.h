// Planarity test and combinatorial embedding of a coupling structure, face
// tracing of rotation systems, their genus, and the torus rotation of a grid.
//
// Only which pairs are coupled matters here (a stored zero coupling is an
// edge). The test adds paths to an embedded cycle one at a time, always into
// a face that holds every contact of the path's fragment, preferring a
// fragment that fits one face only; a fragment that fits no face proves the
// graph non-planar.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/graph.h"

namespace quorvel::planar {

// For every vertex its neighbours in cyclic order; each edge {u, v} appears
// as v in the list of u and as u in the list of v.
struct RotationSystem {
  std::vector<std::vector<std::uint64_t>> rotations;
  std::uint64_t n = 0;
};

using Dart = std::pair<std::uint64_t, std::uint64_t>;
using Face = std::vector<Dart>;

enum class EmbedError { Disconnected = 0, CutVertex = 1, NotPlanar = 2 };
std::string_view text(EmbedError e);

// Deduplicated neighbour lists, ascending, self-loops dropped.
using Adjacency = std::vector<std::vector<std::uint64_t>>;
Adjacency adjacency(const graph::Graph& g);

// Working state of one path-addition test. Embedded edges are flagged per
// edge (indexed through the sorted adjacency), not in an n x n matrix, so the
// test scales to large sparse graphs.
struct PathAddition {
  Adjacency adjacency;
  std::vector<std::uint64_t> edge_base;  // first edge id of each vertex's list
  std::vector<std::uint64_t> edge_id;    // per adjacency position, the undirected edge id
  std::vector<bool> embedded_edge;       // per undirected edge id
  std::vector<std::vector<std::uint64_t>> faces;  // vertex cycles
  // Faces holding each vertex, so that the faces admitting a fragment are
  // found from its contacts instead of by scanning every face.
  std::vector<std::vector<std::uint64_t>> vertex_faces;
  std::vector<bool> embedded_vertex;
  std::uint64_t n = 0;
  std::uint64_t m = 0;

  explicit PathAddition(Adjacency adj);
  // Undirected edge id of {u, v}; the pair must be adjacent.
  std::uint64_t edge(std::uint64_t u, std::uint64_t v) const;
};

// An embedding in the plane, or none (disconnected, a cut vertex, non-planar).
std::optional<RotationSystem> embed(const graph::Graph& g);
// Why embed() gives none; nullopt when the graph is planar.
std::optional<EmbedError> classify(const graph::Graph& g);

std::vector<Face> faces(const RotationSystem& r);
// (2 - chi) / 2 for an even Euler characteristic chi <= 2, else none.
std::optional<std::uint64_t> genus(const RotationSystem& r);
// Rotation of the cols x rows torus grid (vertex y * cols + x): right,
// previous row, left, next row. None unless cols > 2 and rows > 2.
std::optional<RotationSystem> torus_rotation(std::uint64_t cols, std::uint64_t rows);
// The torus rotation of the first row length d (ascending) whose d x (n/d)
// torus grid has exactly the graph's edge set; none when no d matches.
std::optional<RotationSystem> recognise_torus(const graph::Graph& g);

bool is_connected(const Adjacency& adj);
bool is_biconnected(const Adjacency& adj);
std::optional<RotationSystem> path_addition_embed(PathAddition& pa);

// Whether face `face` of the working state holds every contact.
bool face_holds_contacts(const PathAddition& pa, const std::vector<std::uint64_t>& contacts,
                         std::uint64_t face);

}  // namespace quorvel::planar
