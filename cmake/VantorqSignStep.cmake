# The build step behind vantorq_sign() (VantorqSign.cmake), run with cmake -P.
set(identity ${IDENTITY_DIR}/identity.pem)
set(chain ${IDENTITY_DIR}/chain.pem)
if(NOT EXISTS ${identity} OR NOT EXISTS ${chain})
  message(FATAL_ERROR "vantorq_sign: no development signing identity in ${IDENTITY_DIR}.\n"
          "Run scripts/setup.sh: it creates one and installs its anchor.")
endif()

set(signed ${PROGRAM})
if(DEFINED BUNDLE_DIR)
  cmake_path(GET PROGRAM FILENAME program_name)
  file(READ ${MANIFEST} manifest)
  string(JSON executable ERROR_VARIABLE problem GET "${manifest}" executable)
  if(problem OR NOT executable STREQUAL program_name)
    message(FATAL_ERROR "vantorq_sign: ${MANIFEST} must name the program \"${program_name}\" "
            "as its \"executable\"")
  endif()
  file(REMOVE_RECURSE ${BUNDLE_DIR}/_CodeSignature)
  file(MAKE_DIRECTORY ${BUNDLE_DIR})
  file(COPY_FILE ${PROGRAM} ${BUNDLE_DIR}/${program_name})
  file(COPY_FILE ${MANIFEST} ${BUNDLE_DIR}/manifest.json)
  set(signed ${BUNDLE_DIR})
endif()

execute_process(
  COMMAND ${TOOL} sign --identity ${identity} --chain ${chain} --identifier ${IDENTIFIER}
          --expect-team ${TEAM} ${signed}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "vantorq_sign: signing ${signed} failed (see above). If the team differs, "
          "make a new identity: VANTORQ_TEAM_IDENTIFIER=${TEAM} scripts/codesign-dev-identity.sh")
endif()
