# veskar_add_plugin(<Name> <sources...>): one plug-in library, <Name>.so in the plug-in folder,
# exporting only its entry points.
function(veskar_add_plugin name)
  add_library(${name} MODULE ${ARGN} ${PROJECT_SOURCE_DIR}/shell/entry.cpp)
  target_link_libraries(${name} PRIVATE veskar_shell)
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${name}
    LIBRARY_OUTPUT_DIRECTORY ${VESKAR_PLUGIN_DIR}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${PROJECT_SOURCE_DIR}/shell/exports.map)
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/shell/exports.map
    -Wl,-Bsymbolic -Wl,--exclude-libs,ALL)
  if(NOT VESKAR_SANITIZE)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  install(TARGETS ${name} LIBRARY DESTINATION lib/vst)
  set_property(GLOBAL APPEND PROPERTY VESKAR_PLUGINS ${name})
endfunction()
