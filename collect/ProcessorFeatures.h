#pragma once

// The block encoders are built for x86 processors, 32- and 64-bit alike; each is used only where
// the features below say the processor runs it.
#if defined(__x86_64__) || defined(__i386__)
#define HARVEX_X86_ENCODERS 1
#endif

// What the processor offers the record encoders, looked at once for the process.
struct ProcessorFeatures
{
    bool blockEncoder = false;     // the sixteen-byte field encoder (SSSE3)
    bool wholeLineEncoder = false; // the whole-line encoder (AVX2 with fast bit deposit)
};

// The features of the processor this process runs on; safe to call before main.
const ProcessorFeatures& DetectedProcessorFeatures();
