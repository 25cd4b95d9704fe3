// brenvik-translator: the desktop application.
#include "shell/app/services.h"
#include "shell/app/startup.h"

int main() { brenvik::run_app(); }
