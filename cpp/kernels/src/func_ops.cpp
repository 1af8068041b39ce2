#include "tessivo/kernels/ops.hpp"

namespace tessivo::kernels {

void register_func_ops(OpTable&) {}

}  // namespace tessivo::kernels
