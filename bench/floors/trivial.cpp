// The floor of -version under Wine: a static program that prints one line.
#include <cstdio>

int main() {
  std::puts("1.0.0");
  return 0;
}
