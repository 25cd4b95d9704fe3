// brenvik-translator: the desktop application.
#include "platform/allocator/allocator.h"
#include "shell/app/services.h"
#include "shell/app/startup.h"

int main() {
  // Before the first thread: each keeps the arena it is given.
  brenvik::set_up_allocator();
  brenvik::run_app();
}
