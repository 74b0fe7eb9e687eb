// Built by the same toolchain as the library: what a shared object with no
// code of its own has in its start-up sections.
