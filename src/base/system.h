// What the operating system lets this process use, beyond memory (whose
// limit is in base/alloc.h).
#pragma once

#include <cstdint>

namespace quorvel {

// The processors this process may run on: its affinity mask, which a batch
// scheduler, a container or taskset may have narrowed below the machine's
// count. 0 when the system cannot say.
std::uint64_t usable_processors() noexcept;

}  // namespace quorvel
