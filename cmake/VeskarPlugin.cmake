# The floating-point policy of every plug-in, and of the tests that compile their loops:
# - no contraction: a product and a sum stay two roundings, so a loop gives the same bits in
#   every build; a fused multiply-add that is wanted is written as std::fma;
# - neither errno nor the floating-point exception flags are ever read, so sqrt stays one
#   instruction and conditional selects vectorise; no computed value changes.
set(VESKAR_FP_OPTIONS -ffp-contract=off -fno-math-errno -fno-trapping-math)

# veskar_add_plugin(<Name> <sources...> [TRAPPING_MATH]): one plug-in library, <Name>.so in the
# plug-in folder, exporting only its entry points. TRAPPING_MATH keeps the compiler from the
# selects that the exception flags forbid, for a plug-in whose NaN outputs would change sign.
function(veskar_add_plugin name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "TRAPPING_MATH" "" "")
  add_library(${name} MODULE ${arg_UNPARSED_ARGUMENTS} ${PROJECT_SOURCE_DIR}/shell/entry.cpp)
  target_link_libraries(${name} PRIVATE veskar_shell)
  target_compile_options(${name} PRIVATE ${VESKAR_FP_OPTIONS})
  if(arg_TRAPPING_MATH)
    target_compile_options(${name} PRIVATE -ftrapping-math)
  endif()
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
  install(TARGETS ${name} LIBRARY DESTINATION ${VESKAR_VST_INSTALL_DIR})
  set_property(GLOBAL APPEND PROPERTY VESKAR_PLUGINS ${name})
endfunction()
