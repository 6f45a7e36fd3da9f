// A launch for the tests: claims the name given as its argument, prints what the claim gave
// ("primary", "handed over", "alone: <problem>" or "unresponsive: <problem>") and ends with
// status 0.
#include <cstdio>

#include "tavlin_shell/instance.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  tavlin_shell::instance::Claim claim = tavlin_shell::instance::claim(argv[1]);
  switch (claim.role) {
    case tavlin_shell::instance::Role::Primary: std::puts("primary"); break;
    case tavlin_shell::instance::Role::HandedOver: std::puts("handed over"); break;
    case tavlin_shell::instance::Role::Alone: std::printf("alone: %s\n", claim.problem.c_str()); break;
    case tavlin_shell::instance::Role::Unresponsive: std::printf("unresponsive: %s\n", claim.problem.c_str()); break;
  }
  return 0;
}
