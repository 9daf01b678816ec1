// Classic small models stated through the C interface, shared by the solve
// tests and the benchmarks.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "quorvel.h"

namespace qvclassic {

// The Petersen graph: outer 5-cycle, spokes, inner pentagram.
inline std::vector<std::pair<std::uint32_t, std::uint32_t>> petersen_edges() {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> e;
  for (std::uint32_t i = 0; i < 5; ++i) {
    e.push_back({i, (i + 1) % 5});
    e.push_back({i, i + 5});
    e.push_back({i + 5, 5 + (i + 2) % 5});
  }
  return e;
}

// One categorical variable of `colours` values per vertex, not_equal per edge.
inline void colouring(QvModel* m, std::uint32_t vertices,
                      const std::vector<std::pair<std::uint32_t, std::uint32_t>>& edges,
                      std::uint32_t colours) {
  for (std::uint32_t v = 0; v < vertices; ++v) qv_model_categorical(m, colours);
  for (auto [a, b] : edges) qv_model_not_equal(m, a, b);
}

inline const double kAssignmentCost[4][4] = {{9, 2, 7, 8}, {6, 4, 3, 7}, {5, 8, 1, 8}, {7, 6, 9, 4}};

// Worker i takes job x_i: four categorical variables, all different.
inline void assignment_categorical(QvModel* m) {
  for (std::uint32_t i = 0; i < 4; ++i) qv_model_categorical(m, 4);
  for (std::uint32_t i = 0; i < 4; ++i) qv_model_var(m, i);
  qv_model_close(m, 5, 0);
  for (std::uint32_t i = 0; i < 4; ++i)
    for (std::uint32_t j = 0; j < 4; ++j) qv_model_objective_term(m, 0, kAssignmentCost[i][j], i, j);
}

// Binary b_{4i+j}: worker i takes job j; exactly one per row and per column.
inline void assignment_binary(QvModel* m) {
  for (std::uint32_t k = 0; k < 16; ++k) qv_model_binary(m);
  for (std::uint32_t i = 0; i < 4; ++i) {
    for (std::uint32_t j = 0; j < 4; ++j) qv_model_lit(m, 4 * i + j, 1);
    qv_model_close(m, 3, 0);
  }
  for (std::uint32_t j = 0; j < 4; ++j) {
    for (std::uint32_t i = 0; i < 4; ++i) qv_model_lit(m, 4 * i + j, 1);
    qv_model_close(m, 3, 0);
  }
  for (std::uint32_t i = 0; i < 4; ++i)
    for (std::uint32_t j = 0; j < 4; ++j) qv_model_objective_term(m, 0, kAssignmentCost[i][j], 4 * i + j, 1);
}

// 0/1 knapsack: maximise the value of the items taken within the capacity.
inline void knapsack(QvModel* m, const std::vector<double>& values, const std::vector<double>& weights,
                     double capacity) {
  const auto n = static_cast<std::uint32_t>(values.size());
  for (std::uint32_t i = 0; i < n; ++i) qv_model_binary(m);
  for (std::uint32_t i = 0; i < n; ++i) qv_model_lit_weighted(m, i, 1, weights[i]);
  qv_model_close_linear(m, 0, capacity);
  for (std::uint32_t i = 0; i < n; ++i) qv_model_objective_term(m, 1, values[i], i, 1);
}

// n queens: the queen of row r stands in column q_r; columns all differ and
// no two queens share a diagonal (at most one of each attacking pair).
inline void queens(QvModel* m, std::uint32_t n) {
  for (std::uint32_t r = 0; r < n; ++r) qv_model_categorical(m, n);
  for (std::uint32_t r = 0; r < n; ++r) qv_model_var(m, r);
  qv_model_close(m, 5, 0);
  for (std::uint32_t r1 = 0; r1 < n; ++r1)
    for (std::uint32_t r2 = r1 + 1; r2 < n; ++r2) {
      const std::int64_t d = r2 - r1;
      for (std::int64_t c = 0; c < n; ++c)
        for (std::int64_t c2 : {c + d, c - d}) {
          if (c2 < 0 || c2 >= n) continue;
          qv_model_lit(m, r1, c);
          qv_model_lit(m, r2, c2);
          qv_model_close(m, 4, 0);
        }
    }
}

// A 9x9 sudoku: cell (r, c) is categorical variable 9r + c of 9 values (the
// digit minus one), all different by row, column and box, with the givens fixed.
inline void sudoku(QvModel* m, const char* givens) {
  for (std::uint32_t k = 0; k < 81; ++k) qv_model_categorical(m, 9);
  auto close_group = [&](auto cell) {
    for (std::uint32_t t = 0; t < 9; ++t) qv_model_var(m, cell(t));
    qv_model_close(m, 5, 0);
  };
  for (std::uint32_t r = 0; r < 9; ++r) close_group([&](std::uint32_t t) { return 9 * r + t; });
  for (std::uint32_t c = 0; c < 9; ++c) close_group([&](std::uint32_t t) { return 9 * t + c; });
  for (std::uint32_t b = 0; b < 9; ++b)
    close_group([&](std::uint32_t t) { return 9 * (3 * (b / 3) + t / 3) + 3 * (b % 3) + t % 3; });
  for (std::uint32_t k = 0; k < 81 && givens[k] != '\0'; ++k)
    if (givens[k] >= '1' && givens[k] <= '9') qv_model_fix(m, k, givens[k] - '1');
}

}  // namespace qvclassic
