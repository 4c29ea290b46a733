// Exported by the executable: a hybrid-graphics driver that finds it set to 1
// runs this program's CUDA work on the discrete GPU.
#include <cstdint>

extern "C" {
__attribute__((visibility("default"))) extern const std::int32_t NvOptimusEnablementCuda;
const std::int32_t NvOptimusEnablementCuda = 1;
}
