#pragma once

// OpenBLAS splits its work by thread count, and some of its kernels (the
// transposed matrix-vector product, dot products, and LAPACK routines built
// on them) then round differently with each count. Work whose result must
// not depend on the thread count runs inside a SerialBlas scope: while any
// scope is open, anywhere in the process, OpenBLAS runs on one thread; when
// the last one closes, it gets back the count the caller configured.
//
// The library's thread count is process-wide, so the count is set here and
// nowhere else: set_blas_thread_count() records it and applies it at once,
// or when the last open scope closes.
class SerialBlas {
public:
    SerialBlas();
    ~SerialBlas();
    SerialBlas(const SerialBlas&) = delete;
    SerialBlas& operator=(const SerialBlas&) = delete;
};

// Sets the thread count OpenBLAS runs on outside serial scopes; returns the
// previous one.
int set_blas_thread_count(int threads);

// The thread count OpenBLAS runs on outside serial scopes.
int blas_thread_count();
