#include "app/driver.h"
#include "platform/dos.h"

int main(int argc, char** argv) {
  // A night's console goes to its log in large writes.
  dos::hold_console_output();
  return app::run(argc, argv);
}
