#pragma once

// Hot element-wise loops are compiled twice, for AVX2 and for the x86-64
// baseline, and the processor's best is picked when the module loads. The
// copies differ only in vector width: AVX2 alone brings no fused
// multiply-add, the build forbids contracting a * b + c, and the compiler
// never reorders floating-point sums, so both give the same bits.
#if defined(__x86_64__) && defined(__GNUC__)
#define TARNBOK_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TARNBOK_VECTOR_CLONES
#endif
