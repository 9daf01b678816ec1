// The sample-quality certificate.
#pragma once

namespace quorvel::certify {

struct Certificate {};

}  // namespace quorvel::certify
