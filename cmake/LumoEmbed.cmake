# lumo_embed(NAME name DIR dir FILES f1 f2 ...) compiles the files under dir into the
# static library lumo_embed_<name>, which provides "embed/<name>.h" with
#   const lumo::embed::FS& lumo::embed::<name>();
# The source is regenerated at build time whenever a file changes, so nothing beside the
# binary is needed at run time.
set(LUMO_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake)

function(lumo_embed)
  cmake_parse_arguments(ARG "" "NAME;DIR" "FILES" ${ARGN})
  set(out_dir ${CMAKE_BINARY_DIR}/embed_gen)
  set(source ${out_dir}/embed/${ARG_NAME}.cpp)
  set(header ${out_dir}/embed/${ARG_NAME}.h)
  set(inputs)
  foreach(f ${ARG_FILES})
    list(APPEND inputs ${ARG_DIR}/${f})
  endforeach()
  string(REPLACE ";" "|" files_arg "${ARG_FILES}")
  add_custom_command(
    OUTPUT ${source} ${header}
    COMMAND ${CMAKE_COMMAND} -DNAME=${ARG_NAME} -DDIR=${ARG_DIR} "-DFILES=${files_arg}"
            -DSOURCE=${source} -DHEADER=${header} -P ${LUMO_EMBED_SCRIPT}
    DEPENDS ${inputs} ${LUMO_EMBED_SCRIPT}
    COMMENT "Embedding ${ARG_NAME}"
    VERBATIM)
  add_library(lumo_embed_${ARG_NAME} STATIC ${source})
  target_include_directories(lumo_embed_${ARG_NAME} PUBLIC ${out_dir} ${PROJECT_SOURCE_DIR}/src)
endfunction()
