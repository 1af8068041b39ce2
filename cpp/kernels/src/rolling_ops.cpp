#include "tessivo/kernels/ops.hpp"

namespace tessivo::kernels {

void register_rolling_ops(OpTable&) {}

}  // namespace tessivo::kernels
