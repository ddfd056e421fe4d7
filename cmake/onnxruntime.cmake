# ONNX Runtime comes from scripts/fetch_onnxruntime.sh, not from the system. Without
# it a configure would pass and the build stop many steps in, at the first source
# that includes the runtime's header; this stops the configure instead.
# tvx_require_onnxruntime(DIR FILE...): a fatal error, naming the fetch script, when
# any FILE (relative to DIR) is missing.
function(tvx_require_onnxruntime dir)
  set(missing "")
  foreach(file ${ARGN})
    if(NOT EXISTS "${dir}/${file}")
      list(APPEND missing "${file}")
    endif()
  endforeach()
  if(missing)
    list(JOIN missing " and no " missing_text)
    message(FATAL_ERROR
      "ONNX Runtime is missing: ${dir} (TVX_ORT_DIR) has no ${missing_text}. "
      "scripts/setup.sh fetches it into third_party/onnxruntime with scripts/fetch_onnxruntime.sh, "
      "then configures and builds; scripts/fetch_onnxruntime.sh DIR alone fetches it into DIR.")
  endif()
endfunction()
