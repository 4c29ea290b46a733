// Size limits the device code relies on. Plain constants with no dependency,
// so that nvcc and the host compiler read the same values.
#pragma once

namespace tx4::gpu {

inline constexpr int kMaxRows = 63;     // model rows, synthetic rows included
inline constexpr int kMaxColumns = 63;  // mineral columns

}  // namespace tx4::gpu
