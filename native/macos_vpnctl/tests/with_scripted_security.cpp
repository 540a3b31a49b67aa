// The control tool as built with the scripted stand-in for the code-signing library.
#include "vpnctl/Tool.h"

int main(int argc, char** argv) {
  vpnctl::run(argc, argv, VPNCTL_SCRIPTED_SECURITY_LIBRARY);
}
