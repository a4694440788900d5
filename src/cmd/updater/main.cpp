/*
 * Prints the KORVEX_VERSION text and exits with status 0.
 */
#include <cstdio>
int main() { std::puts(KORVEX_VERSION); return 0; }
