#include "engine_library.h"

int32_t XrayStart(const char*, int32_t) {
  return 1;
}
void XrayStop(void) {}
char* XrayLastError(void) {
  return nullptr;
}
