// Include once per test binary that opens windows. GTK, fontconfig, D-Bus and the
// JavaScript engine keep process-lifetime allocations that the leak checker reports at
// exit; their stacks end in those libraries (which have no frame pointers), so the
// suppression names the libraries.
#pragma once

extern "C" const char *__lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libdbus-1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n";
}
