/*
 * Maps each Encoding to its display name; a value outside the three named ones gives "OneHot".
 */
#include "encode.h"

namespace quorvel::encode {

std::string_view display(Encoding e) {
  switch (e) {
    case Encoding::OneHot:
      return "OneHot";
    case Encoding::Binary:
      return "Binary";
    case Encoding::DomainWall:
      return "DomainWall";
  }
  return "OneHot";
}

}  // namespace quorvel::encode
