// Exports of the OMMX instance reader and writer.
#include <variant>

#include "ffi/ffi.h"
#include "model/model.h"
#include "ommx/ommx.h"
#include "quorvel.h"

using namespace quorvel;

extern "C" {

QvSim* qv_ommx_read(const uint8_t* bytes, uint32_t length, double beta, uint64_t seed,
                    double* out_offset) {
  return ffi::guard([&]() -> QvSim* {
    if (bytes == nullptr) {
      ffi::set_ommx_error("no bytes were given");
      return nullptr;
    }
    QvSim* sim = nullptr;
    double offset = 0.0;
    // Reading and building the simulator run under try_alloc. A reader error records its message
    // and leaves sim null.
    const bool fits = ffi::try_alloc([&] {
      auto r = ommx::read(ommx::Bytes(bytes, length));
      if (auto* e = std::get_if<ommx::OmmxError>(&r)) {
        ffi::set_ommx_error(e->message());
        return;
      }
      auto& ok = std::get<ommx::Read>(r);
      offset = ok.offset;
      sim = ffi::new_sim(std::move(ok.graph), beta, seed);
    });
    if (!fits) {
      // A simulator made before the allocation failed is deleted, so none escapes.
      delete sim;
      ffi::set_ommx_error("there is not enough memory to read this instance");
      return nullptr;
    }
    // A null sim here means the reader's error is already recorded.
    if (sim == nullptr) return nullptr;
    ffi::clear_ommx_error();
    // The offset is written only on success and only when out_offset is not null.
    if (out_offset != nullptr) *out_offset = offset;
    return sim;
  });
}

uint32_t qv_ommx_error(uint8_t* dst, uint32_t cap) {
  return ffi::guard([&] { return ffi::copy_ommx_error(dst, cap); });
}

uint64_t qv_model_ommx(QvModel* m, uint8_t* dst, uint32_t cap) {
  return ffi::with(m, uint64_t{0}, [&](model::Model& h) -> uint64_t {
    if (!h.compiled) return 0;
    ommx::OmmxBytes out;
    // Returns 0 without writing anything when encoding the compiled graph cannot be allocated.
    if (!ffi::try_alloc([&] { out = ommx::write(h.compiled->graph); })) return 0;
    return ffi::copy_out(out.bytes.data(), out.bytes.size(), dst, cap);
  });
}

double qv_model_ommx_constant(QvModel* m) {
  return ffi::with(m, 0.0, [](model::Model& h) -> double {
    if (!h.compiled) return 0.0;
    // The constant of the objective that qv_model_ommx writes, computed by
    // the same function without encoding the message.
    double c = 0.0;
    if (!ffi::try_alloc([&] { c = ommx::objective_of(h.compiled->graph).constant; })) return 0.0;
    return c;
  });
}

}  // extern "C"
