// The memory checker's defaults for every test program, before the
// environment's ASAN_OPTIONS (which override them). Weak: a test program
// that needs other defaults defines its own.
//
// A test program is an engine process: nothing of it lies at or above 2 GB
// (platform/addrspace.h), and the checker's shadow takes 512 MB below, which
// leaves it about 1.5 GB. The checker's default quarantine (256 MB of freed
// blocks held back, each returning only to its own size class) then runs a
// test that churns through values of ever larger sizes out of memory; 64 MB
// still holds a freed block back long enough for a test to touch it again.
extern "C" __attribute__((visibility("default"), weak)) const char* __asan_default_options() {
    return "quarantine_size_mb=64";
}
