# The stand-in model set for tests and the demo: tiny ONNX graphs with the real
# graphs' names and types, generated at build time (never committed), plus the
# stand-in tokenizer.json and a link to the runtime library, so that the folder
# works as a complete models folder.
set(TVX_STAND_IN_DIR "${CMAKE_BINARY_DIR}/stand_in_models")
set(TVX_STAND_IN_PYTHON "/usr/bin/python3" CACHE FILEPATH "Python with onnx and numpy for the stand-in models")
set(_tvx_models_script "${CMAKE_SOURCE_DIR}/scripts/make_stand_in_models.py")
set(_tvx_tokenizer_script "${CMAKE_SOURCE_DIR}/scripts/make_stand_in_tokenizer.py")
set(_tvx_stand_in_stamp "${TVX_STAND_IN_DIR}/.generated")

set(_tvx_stand_in_deps "${_tvx_models_script}")
# The tokenizer script may arrive after configuration; the generator checks again
# when it runs, and re-globbing picks up its changes from then on.
file(GLOB _tvx_tokenizer_found CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/scripts/make_stand_in_tokenizer.py")
list(APPEND _tvx_stand_in_deps ${_tvx_tokenizer_found})

# A link, not a copy: the library is large.
set(_tvx_ort_link_cmd COMMAND ${CMAKE_COMMAND} -E create_symlink
    "${TVX_ORT_DIR}/lib/libonnxruntime.so" "${TVX_STAND_IN_DIR}/models/libonnxruntime.so")

add_custom_command(
  OUTPUT "${_tvx_stand_in_stamp}"
  COMMAND "${TVX_STAND_IN_PYTHON}" "${_tvx_models_script}" "${TVX_STAND_IN_DIR}"
          --tokenizer-script "${_tvx_tokenizer_script}"
  ${_tvx_ort_link_cmd}
  COMMAND ${CMAKE_COMMAND} -E touch "${_tvx_stand_in_stamp}"
  DEPENDS ${_tvx_stand_in_deps}
  COMMENT "Generating the stand-in model set"
  VERBATIM)

# The same folder at the real graphs' tensor sizes, for whole-run measurements and
# the test that the tool runs at those sizes.
set(TVX_STAND_IN_REAL_DIR "${CMAKE_BINARY_DIR}/stand_in_models_real")
set(_tvx_stand_in_real_stamp "${TVX_STAND_IN_REAL_DIR}/.generated")
add_custom_command(
  OUTPUT "${_tvx_stand_in_real_stamp}"
  COMMAND "${TVX_STAND_IN_PYTHON}" "${_tvx_models_script}" "${TVX_STAND_IN_REAL_DIR}" --real-shapes
          --tokenizer-script "${_tvx_tokenizer_script}"
  COMMAND ${CMAKE_COMMAND} -E create_symlink
          "${TVX_ORT_DIR}/lib/libonnxruntime.so" "${TVX_STAND_IN_REAL_DIR}/models/libonnxruntime.so"
  COMMAND ${CMAKE_COMMAND} -E touch "${_tvx_stand_in_real_stamp}"
  DEPENDS ${_tvx_stand_in_deps}
  COMMENT "Generating the real-shape stand-in model set"
  VERBATIM)
add_custom_target(tvx_stand_in_models ALL DEPENDS "${_tvx_stand_in_stamp}" "${_tvx_stand_in_real_stamp}")

# Test binaries read the models at run time: building one alone builds them too.
function(_tvx_stand_in_test_deps)
  foreach(t tvx_tokenizer_tests tvx_runtime_tests tvx_processing_tests tvx_engine_tests
            tvx_selfcheck_tests tvx_pipeline_tests tvx_cli_tests)
    if(TARGET ${t})
      add_dependencies(${t} tvx_stand_in_models)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _tvx_stand_in_test_deps)
