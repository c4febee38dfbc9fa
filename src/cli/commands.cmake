# Sources of the face commands (inspect, compare, enroll, identify) and their JSON output.
list(APPEND KORVO_CLI_SOURCES)
