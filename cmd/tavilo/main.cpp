#include <cstdio>
int main() { std::puts("tavilo"); return 0; }
