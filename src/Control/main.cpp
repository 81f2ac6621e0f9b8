// The door station's program: start-up, then the entry thread idles for ever.
#include <unistd.h>

#include "src/Control/AppMain.h"

int main() {
  if (AppStartup() != 0) return 0;  // installed files damaged: end quietly
  for (;;) sleep(10);
}
