/* Calls the guard must find. Not part of the product. */
#include <stdio.h>
#include <stdlib.h>

int link_guard_probe(void) {
  FILE* f = popen("true", "r");
  if (f) pclose(f);
  return system("true");
}
