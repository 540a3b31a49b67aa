# Read by cpack: says so when the package is made from a build whose fixed paths are not the
# package's (a development build), so that nobody ships it by mistake.
if(CPACK_VANTORQ_PATH_PROBLEMS)
  message(WARNING "This build's programs look for the code-signing library or the bundles in "
                  "its own tree, not where the package puts them. For a package to install on a "
                  "machine, configure with "
                  "-DCMAKE_INSTALL_PREFIX=/usr${CPACK_VANTORQ_PATH_PROBLEMS}")
endif()
