# Sources of the face commands (inspect, compare, enroll, identify) and their JSON output.
list(APPEND KORVO_CLI_SOURCES
  json_output.cpp
  analysis_json.cpp
  embed_images.cpp
  inspect.cpp
  compare.cpp
  similarity.cpp
  identify.cpp
  camera_enrollment.cpp
  finish_enrollment.cpp
  face_commands.cpp)
