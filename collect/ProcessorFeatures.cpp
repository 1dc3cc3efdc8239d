#include "collect/ProcessorFeatures.h"

namespace {

ProcessorFeatures Detect()
{
    ProcessorFeatures features;
#if defined(HARVEX_X86_ENCODERS)
    // May run before the constructor that reads the processor's features.
    __builtin_cpu_init();
    features.blockEncoder = __builtin_cpu_supports("ssse3");
    // Bit deposit is microcoded, and slow, on AMD processors of families 15h and 17h.
    features.wholeLineEncoder = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") &&
                                __builtin_cpu_supports("popcnt") && !__builtin_cpu_is("amdfam15h") &&
                                !__builtin_cpu_is("amdfam17h");
#endif
    return features;
}

}  // namespace

const ProcessorFeatures& DetectedProcessorFeatures()
{
    static const ProcessorFeatures features = Detect();
    return features;
}
