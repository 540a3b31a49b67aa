# vantorq_sign(TARGET <program target> IDENTIFIER <signing identifier>
#              [MANIFEST <manifest.json> [BUNDLE_DIR <directory>]])
#
# Signs a program after each link with the development identity in
# VANTORQ_CODESIGN_IDENTITY_DIR (made by scripts/setup.sh). Without MANIFEST the program file is
# signed in place (PROGRAM.sig beside it). With MANIFEST a bundle is built instead: BUNDLE_DIR
# (default: <target>.bundle beside the program) receives the program, a copy of the manifest and
# _CodeSignature/. The manifest is a JSON object whose "identifier" is IDENTIFIER and whose
# "executable" is the program's file name; "version" and "shortVersion" are the bundle's versions;
# other members (entitlements, say) are signed along.
set(VANTORQ_SIGN_STEP ${CMAKE_CURRENT_LIST_DIR}/VantorqSignStep.cmake)

function(vantorq_sign)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "TARGET;IDENTIFIER;MANIFEST;BUNDLE_DIR" "")
  if(NOT arg_TARGET OR NOT arg_IDENTIFIER OR arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "vantorq_sign(TARGET t IDENTIFIER id [MANIFEST m.json [BUNDLE_DIR d]])")
  endif()
  if(arg_BUNDLE_DIR AND NOT arg_MANIFEST)
    message(FATAL_ERROR "vantorq_sign: BUNDLE_DIR needs a MANIFEST")
  endif()
  set(step_arguments
    -DTOOL=$<TARGET_FILE:vantorq-codesign>
    -DIDENTITY_DIR=${VANTORQ_CODESIGN_IDENTITY_DIR}
    -DIDENTIFIER=${arg_IDENTIFIER}
    -DTEAM=${VANTORQ_TEAM_IDENTIFIER}
    -DPROGRAM=$<TARGET_FILE:${arg_TARGET}>)
  if(arg_MANIFEST)
    cmake_path(ABSOLUTE_PATH arg_MANIFEST BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT arg_BUNDLE_DIR)
      set(arg_BUNDLE_DIR $<TARGET_FILE_DIR:${arg_TARGET}>/${arg_TARGET}.bundle)
    endif()
    list(APPEND step_arguments -DMANIFEST=${arg_MANIFEST} -DBUNDLE_DIR=${arg_BUNDLE_DIR})
    # A changed manifest relinks the program, and so rebuilds the bundle.
    set_property(TARGET ${arg_TARGET} APPEND PROPERTY LINK_DEPENDS ${arg_MANIFEST})
  endif()
  add_custom_command(TARGET ${arg_TARGET} POST_BUILD
    COMMAND ${CMAKE_COMMAND} ${step_arguments} -P ${VANTORQ_SIGN_STEP}
    VERBATIM)
  add_dependencies(${arg_TARGET} vantorq-codesign)
endfunction()
