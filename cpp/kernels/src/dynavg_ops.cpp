#include "tessivo/kernels/ops.hpp"

namespace tessivo::kernels {

void register_dynavg_ops(OpTable&) {}

}  // namespace tessivo::kernels
