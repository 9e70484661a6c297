# quorvel_add_module(<dotted name below quorvel_sdk> SOURCES <files...>)
#
# Builds one extension module, e.g. "fast.train.metric_history" becomes
# quorvel_sdk/fast/train/metric_history.<abi>.so with PyInit_metric_history.
# The shared core is compiled into every module; modules never link each other.
# A stub named after the module, beside its first source, is installed with it,
# and its package folder gets the py.typed marker, so type checkers use the stub.
set(QUORVEL_TYPED_MARKER "${CMAKE_BINARY_DIR}/py.typed")
file(TOUCH "${QUORVEL_TYPED_MARKER}")

function(quorvel_add_module dotted_name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "quorvel_add_module(${dotted_name}): no SOURCES")
  endif()

  string(REPLACE "." ";" parts "${dotted_name}")
  list(POP_BACK parts leaf)
  list(JOIN parts "/" package_dir)
  string(REPLACE "." "_" target "qv_${dotted_name}")

  pybind11_add_module(${target} MODULE ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME "${leaf}")
  target_link_libraries(${target} PRIVATE quorvel_core Threads::Threads ${ARG_LIBRARIES})
  target_compile_definitions(${target} PRIVATE QUORVEL_MODULE_NAME="quorvel_sdk.${dotted_name}")

  install(TARGETS ${target} LIBRARY DESTINATION "quorvel_sdk/${package_dir}")

  list(GET ARG_SOURCES 0 first_source)
  get_filename_component(source_dir "${first_source}" DIRECTORY)
  set(stub "${CMAKE_CURRENT_SOURCE_DIR}/${source_dir}/${leaf}.pyi")
  if(NOT EXISTS "${stub}")
    message(FATAL_ERROR "quorvel_add_module(${dotted_name}): missing stub ${stub}")
  endif()
  install(FILES "${stub}" DESTINATION "quorvel_sdk/${package_dir}")

  get_property(typed_dirs GLOBAL PROPERTY QUORVEL_TYPED_PACKAGE_DIRS)
  if(NOT package_dir IN_LIST typed_dirs)
    set_property(GLOBAL APPEND PROPERTY QUORVEL_TYPED_PACKAGE_DIRS "${package_dir}")
    install(FILES "${QUORVEL_TYPED_MARKER}" DESTINATION "quorvel_sdk/${package_dir}")
  endif()
endfunction()
