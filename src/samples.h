// Sets of spin states with their statistics.
#pragma once

namespace quorvel::samples {

struct Samples {};

}  // namespace quorvel::samples
