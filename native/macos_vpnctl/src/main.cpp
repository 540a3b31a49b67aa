// vantorq-vpnctl: the desktop application's control tool for the tunnel.
#include "vantorq/security_paths.h"
#include "vpnctl/Tool.h"

int main(int argc, char** argv) {
  vpnctl::run(argc, argv, VANTORQ_SECURITY_LIBRARY_PATH);
}
