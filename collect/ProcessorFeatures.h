#pragma once

// What the processor offers the record encoders, looked at once for the process.
struct ProcessorFeatures
{
    bool blockEncoder = false;     // the sixteen-byte field encoder (SSSE3)
    bool wholeLineEncoder = false; // the whole-line encoder (AVX2 with fast bit deposit)
};

// The features of the processor this process runs on; safe to call before main.
const ProcessorFeatures& DetectedProcessorFeatures();
