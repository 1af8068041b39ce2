# tessivo_add_module(<dotted.module.name> <source>)
# Builds one pybind11 extension module and installs it at its package path.
# The CMake target is the dotted name with dots replaced by underscores
# (tessivo.engine_v2.runcore -> tessivo_engine_v2_runcore), so one module can be
# rebuilt alone: cmake --build <dir> --target tessivo_engine_v2_runcore
function(tessivo_add_module dotted source)
  string(REPLACE "." "_" target "${dotted}")
  string(REPLACE "." ";" parts "${dotted}")
  list(POP_BACK parts leaf)
  string(REPLACE ";" "/" pkgdir "${parts}")

  pybind11_add_module(${target} MODULE ${source})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${leaf})
  target_link_libraries(${target} PRIVATE tessivo_kernels tessivo_glue)
  target_compile_definitions(${target} PRIVATE TESSIVO_MODULE_NAME=${leaf})

  # The pool library sits in the package's top directory (tessivo/), in the wheel
  # and in the in-place build alike: found relative to the module itself.
  set(rpath "$ORIGIN")
  set(subpackages ${parts})
  list(POP_FRONT subpackages)
  foreach(sub IN LISTS subpackages)
    string(APPEND rpath "/..")
  endforeach()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${rpath}" BUILD_WITH_INSTALL_RPATH ON)

  if(TESSIVO_INPLACE)
    set_target_properties(${target} PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY ${PROJECT_SOURCE_DIR}/src/${pkgdir})
  endif()
  install(TARGETS ${target} LIBRARY DESTINATION ${pkgdir})
endfunction()
