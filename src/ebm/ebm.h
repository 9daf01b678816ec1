// Boltzmann machines over +-1 units: restricted and deep machines, the
// bars-and-stripes data set, the exact average log-likelihood of data rows,
// and training by contrastive divergence.
//
// A machine is any Graph read as E(s) = -sum h_i s_i - sum J_ij s_i s_j at
// beta = 1: the first `visible` spins are the visible units, the rest hidden.
// New machines carry every coupling they can ever have as a zero-weight edge,
// so that training only changes weights and never the structure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "graph/graph.h"

namespace quorvel::ebm {

// Data rows and their declared width; rows are not examined when a Dataset
// is made, only when it is scored or trained on.
struct Dataset {
  std::vector<std::vector<std::int8_t>> rows;
  std::uint64_t visible = 0;
};

// The exact likelihood enumerates 2^n states; it is refused above this n.
inline constexpr std::uint64_t kExactSpinLimit = 22;

// Why scoring or training refused. The alternatives are held in the order of
// their tags: NoData 0, RowWidth 1, NotASpin 2, SizeMismatch 3,
// TooManySpins 4, RateNotFinite 5, NotFinite 6.
struct FitError {
  struct NoData {};
  struct RowWidth {
    std::uint64_t row = 0;
    std::uint64_t width = 0;
    std::uint64_t declared = 0;
  };
  struct NotASpin {
    std::uint64_t row = 0;
    std::uint64_t position = 0;
    std::int8_t value = 0;
  };
  struct SizeMismatch {
    std::uint64_t spins = 0;
    std::uint64_t visible = 0;
  };
  struct TooManySpins {
    std::uint64_t spins = 0;
    std::uint64_t limit = kExactSpinLimit;
  };
  // A learning rate that is NaN or infinite would turn every weight into NaN.
  struct RateNotFinite {
    double rate = 0.0;
  };
  // A parameter overflowed during this epoch (counted from 0).
  struct NotFinite {
    std::uint64_t epoch = 0;
  };

  std::variant<NoData, RowWidth, NotASpin, SizeMismatch, TooManySpins, RateNotFinite, NotFinite>
      kind;

  std::uint8_t tag() const { return static_cast<std::uint8_t>(kind.index()); }
  // The sentence shown to the user.
  std::string display() const;
};

struct TrainConfig {
  std::uint64_t epochs = 300;
  std::uint64_t free_sweeps = 5;     // sweeps of the negative phase
  std::uint64_t clamped_sweeps = 5;  // sweeps of the positive phase
  double learning_rate = 0.05;
  std::uint64_t batch = 8;  // minibatch size
};

using LikelihoodResult = std::variant<double, FitError>;
using TrainResult = std::variant<graph::Graph, FitError>;

// ---- machines and data ---------------------------------------------------------

// Units and couplings of a machine; nullopt when either count overflows.
struct MachineSize {
  std::uint64_t spins = 0;
  std::uint64_t couplings = 0;
};
std::optional<MachineSize> rbm_size(std::uint64_t visible, std::uint64_t hidden);
std::optional<MachineSize> dbm_size(std::uint64_t visible,
                                    const std::vector<std::uint64_t>& layers);
// Whether a machine of this size can be indexed (u32 spin ids) and built
// within the allocation limit.
bool buildable(const std::optional<MachineSize>& size);

// Visible units 0 .. v-1, hidden v .. v+h-1; a zero edge (i, v + k) for
// every visible i and hidden k, pushed i-major; all fields 0.
graph::Graph rbm(std::uint64_t visible, std::uint64_t hidden);
// Visible, then each layer as one block; zero edges between every unit of
// one block and every unit of the next. An empty layer cuts the stack: the
// layer after it couples to nothing below.
graph::Graph dbm(std::uint64_t visible, const std::vector<std::uint64_t>& layers);

// 2^(side+1) - 2 for side in 1 .. 8.
std::uint64_t bars_and_stripes_rows(std::uint64_t side);
// The distinct bars-and-stripes pictures of side x side cells, cell (r, c)
// at r*side + c: for each mask, columns then rows whose bit is set at +1,
// the rest -1, a repeat of an earlier picture dropped.
std::vector<std::vector<std::int8_t>> bars_and_stripes(std::uint64_t side);

// rows x cols bytes, row-major, cut into rows of cols entries. nullopt when
// the copy would pass the allocation limit or cannot be allocated.
std::optional<Dataset> dataset_from(const std::int8_t* data, std::uint64_t rows,
                                    std::uint64_t cols);

// ---- scoring and training ------------------------------------------------------

// The checks shared by scoring and training: no rows, n < visible, then each
// row in order by width and then by entries.
std::optional<FitError> check_data(std::uint64_t spins, const Dataset& data);

// Average over the rows of ln P(row) with the hidden units summed out, by
// enumerating all 2^n states of the graph at beta = 1 (n <= 22). The visible
// patterns are summed around the largest weight of all states; a row's
// pattern whose sum falls below the normal doubles there is summed again
// around its own largest weight, so a finite likelihood stays finite.
LikelihoodResult log_likelihood(const graph::Graph& graph, const Dataset& data);

// Contrastive divergence from the graph's current weights; the result has
// exactly the graph's couplings, with new weights, and new fields.
TrainResult train(const graph::Graph& graph, const Dataset& data, const TrainConfig& config,
                  std::uint64_t seed);

}  // namespace quorvel::ebm
