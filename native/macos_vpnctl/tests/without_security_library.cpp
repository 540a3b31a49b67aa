// The control tool as built with a code-signing library path where no library is.
#include "vpnctl/Tool.h"

int main(int argc, char** argv) {
  vpnctl::run(argc, argv, "/nonexistent/vantorq/libvantorq-security.so");
}
