# The models that the tests and benchmarks run, as scripts/fetch-models.sh installs them for users:
# yunet.onnx and minifasnet_v2.onnx copied from ${KORVO_SHARED_DIR}/models, and auraface.onnx
# prepared from it by scripts/prepare-embedder.py. They go to ${KORVO_PREPARED_MODELS_DIR} and are
# made again whenever a source model or the script changes. Without the shared models nothing is
# made, and the tests that need a real model fail loudly when they run.
set(KORVO_PYTHON /usr/bin/python3 CACHE FILEPATH
    "Python with the onnx package, for the test models and the embedder's preparation")
set(KORVO_PREPARED_MODELS_DIR ${CMAKE_BINARY_DIR}/models)

set(korvo_shared_models ${KORVO_SHARED_DIR}/models)
if(EXISTS ${korvo_shared_models}/auraface.onnx)
  set(korvo_prepared_outputs)
  foreach(model yunet.onnx minifasnet_v2.onnx)
    add_custom_command(
      OUTPUT ${KORVO_PREPARED_MODELS_DIR}/${model}
      # The shared files are read-only, and so is a copy: the old one goes first.
      COMMAND ${CMAKE_COMMAND} -E make_directory ${KORVO_PREPARED_MODELS_DIR}
      COMMAND ${CMAKE_COMMAND} -E rm -f ${KORVO_PREPARED_MODELS_DIR}/${model}
      COMMAND ${CMAKE_COMMAND} -E copy ${korvo_shared_models}/${model} ${KORVO_PREPARED_MODELS_DIR}/${model}
      DEPENDS ${korvo_shared_models}/${model}
      COMMENT "Copying ${model} for the tests"
      VERBATIM)
    list(APPEND korvo_prepared_outputs ${KORVO_PREPARED_MODELS_DIR}/${model})
  endforeach()
  add_custom_command(
    OUTPUT ${KORVO_PREPARED_MODELS_DIR}/auraface.onnx
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KORVO_PREPARED_MODELS_DIR}
    COMMAND ${KORVO_PYTHON} ${PROJECT_SOURCE_DIR}/scripts/prepare-embedder.py ${korvo_shared_models}/auraface.onnx
            ${KORVO_PREPARED_MODELS_DIR}/auraface.onnx
    DEPENDS ${korvo_shared_models}/auraface.onnx ${PROJECT_SOURCE_DIR}/scripts/prepare-embedder.py
    COMMENT "Preparing auraface.onnx for the tests"
    VERBATIM)
  list(APPEND korvo_prepared_outputs ${KORVO_PREPARED_MODELS_DIR}/auraface.onnx)
  add_custom_target(korvo_prepared_models ALL DEPENDS ${korvo_prepared_outputs})
else()
  message(STATUS "No models in ${korvo_shared_models}: the tests and benchmarks that run them will fail")
  add_custom_target(korvo_prepared_models)
endif()
