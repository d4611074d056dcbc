# What `make install` and `make package` ship, all made at build time from the built program:
# the program stripped, its debug information in a file beside it, the manual page and the
# completion scripts (rendered from the command tree, so they say what --help says), and the
# Debian copyright file.
set(dist ${CMAKE_BINARY_DIR}/dist)
# The generated files must not depend on whoever builds: option defaults can come from the
# environment.
set(clean_env env -i HOME=/nonexistent LC_ALL=C.UTF-8)
find_program(GZIP gzip REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

add_custom_command(OUTPUT ${dist}/lumo ${dist}/lumo.debug
  COMMAND ${CMAKE_COMMAND} -E make_directory ${dist}
  COMMAND ${CMAKE_OBJCOPY} --only-keep-debug --compress-debug-sections=zlib $<TARGET_FILE:lumo> ${dist}/lumo.debug
  COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=${dist}/lumo.debug $<TARGET_FILE:lumo> ${dist}/lumo
  DEPENDS lumo
  COMMENT "Stripping lumo, its debug information into dist/lumo.debug"
  VERBATIM)
add_custom_command(OUTPUT ${dist}/lumo.1.gz ${dist}/lumo.bash ${dist}/_lumo
  COMMAND ${CMAKE_COMMAND} -E make_directory ${dist}
  COMMAND sh -c "${clean_env} \"$1\" manpage | ${GZIP} -9n > \"$2\"" sh $<TARGET_FILE:lumo> ${dist}/lumo.1.gz
  COMMAND sh -c "${clean_env} \"$1\" completion bash > \"$2\"" sh $<TARGET_FILE:lumo> ${dist}/lumo.bash
  COMMAND sh -c "${clean_env} \"$1\" completion zsh > \"$2\"" sh $<TARGET_FILE:lumo> ${dist}/_lumo
  DEPENDS lumo
  COMMENT "Rendering the manual page and the completion scripts"
  VERBATIM)
add_custom_command(OUTPUT ${dist}/copyright
  COMMAND ${CMAKE_COMMAND} -E make_directory ${dist}
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/make-copyright ${dist}/copyright ${PROJECT_SOURCE_DIR}/static
  DEPENDS ${PROJECT_SOURCE_DIR}/scripts/make-copyright ${PROJECT_SOURCE_DIR}/static/package-lock.json
  VERBATIM)
add_custom_target(lumo_dist ALL DEPENDS ${dist}/lumo ${dist}/lumo.debug ${dist}/lumo.1.gz ${dist}/lumo.bash
  ${dist}/_lumo ${dist}/copyright)

# Paths relative to the prefix given at install time (`cmake --install --prefix`, or /usr for the
# package). zsh looks in vendor-completions under /usr and in site-functions elsewhere.
install(CODE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(lumo_zsh_dir share/zsh/vendor-completions)
  else()
    set(lumo_zsh_dir share/zsh/site-functions)
  endif()
]] COMPONENT lumo)
install(PROGRAMS ${dist}/lumo DESTINATION bin COMPONENT lumo)
install(FILES ${dist}/lumo.1.gz DESTINATION share/man/man1 COMPONENT lumo)
install(FILES ${dist}/lumo.bash DESTINATION share/bash-completion/completions RENAME lumo COMPONENT lumo)
install(FILES ${dist}/_lumo DESTINATION \${lumo_zsh_dir} COMPONENT lumo)
install(FILES ${dist}/copyright DESTINATION share/doc/lumo COMPONENT lumo)
# gdb finds a debug link's file in a .debug folder beside the program.
install(FILES ${dist}/lumo.debug DESTINATION bin/.debug COMPONENT debug)

# The Debian package: the files above at Debian's paths, dependencies from the binary.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumo)
set(CPACK_PACKAGE_VERSION ${LUMO_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "lumo maintainers <lumo@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tunnel local ports to public URLs")
set(CPACK_PACKAGE_DESCRIPTION "lumo gives a local TCP port or HTTP service a public address for as long as it runs.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The hidden --pprof option loads gperftools' CPU profiler when a profile is asked for.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS libgoogle-perftools4)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Only the lumo component: the debug information stays in build/dist.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};lumo;lumo;/")
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/cpack)
include(CPack)
