# The floating-point policy of every plug-in, and of the tests that compile their loops:
# - no contraction: a product and a sum stay two roundings, so a loop gives the same bits in
#   every build; a fused multiply-add that is wanted is written as std::fma;
# - errno is never read, so sqrt and the other maths functions stay single instructions.
# Neither changes a computed value.
set(VESKAR_FP_OPTIONS -ffp-contract=off -fno-math-errno)

# veskar_add_plugin(<Name> <sources...> [FAST_SELECTS] [CONTRACT]): one plug-in library,
# <Name>.so in the plug-in folder, exporting only its entry points, built with the policy above.
# Two departures, each measured and each leaving every output bit as it is:
#   FAST_SELECTS  the floating-point exception flags are not kept either (-fno-trapping-math),
#                 so that conditional selects vectorise; in the other loops this makes some
#                 code slower (Quillet, Brenmar) or flips the sign of a NaN output (Morvaine);
#   CONTRACT      products and sums may fuse (-ffp-contract=fast) in the AVX2 build: for loops
#                 whose fast forms fall back to the plain form near every rounding boundary,
#                 so fusing cannot change a result; it is worth several percent there.
function(veskar_add_plugin name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "FAST_SELECTS;CONTRACT" "" "")
  add_library(${name} MODULE ${arg_UNPARSED_ARGUMENTS} ${PROJECT_SOURCE_DIR}/shell/protocol/entry.cpp)
  target_link_libraries(${name} PRIVATE veskar_shell)
  target_compile_options(${name} PRIVATE ${VESKAR_FP_OPTIONS})
  if(arg_FAST_SELECTS)
    target_compile_options(${name} PRIVATE -fno-trapping-math)
  endif()
  if(arg_CONTRACT)
    target_compile_options(${name} PRIVATE -ffp-contract=fast)
  endif()
  veskar_plugin_binary(${name} ${name} ${VESKAR_PLUGIN_DIR} ${PROJECT_SOURCE_DIR}/shell/protocol/exports.map)
  install(TARGETS ${name} LIBRARY DESTINATION ${VESKAR_VST_INSTALL_DIR})
  set_property(GLOBAL APPEND PROPERTY VESKAR_PLUGINS ${name})
endfunction()

# veskar_plugin_binary(<target> <file name> <folder> <export list>): what every plug-in binary of
# either format shares: <file name>.so in <folder>, hidden symbols but those the export list
# names, its own symbols bound inside it, nothing of the static libraries exported, and (outside
# sanitizer builds, whose run-times resolve at load) no undefined symbol.
function(veskar_plugin_binary target file folder exports)
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${file}
    LIBRARY_OUTPUT_DIRECTORY ${folder}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${exports})
  target_link_options(${target} PRIVATE
    -Wl,--version-script=${exports}
    -Wl,-Bsymbolic -Wl,--exclude-libs,ALL)
  if(NOT VESKAR_SANITIZE)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()
