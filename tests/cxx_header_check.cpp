// The public header compiled as C++: the C check's program, built by a C++
// compiler against the shared library.
#include "c_header_check.c"
