# Configures a small tree (no web interface, shell or tests) of each build type against the update keys
# and checks which configurations are refused: the shipping types never trust the development key unless
# told to. One build folder for every case, so only the first configure runs the compiler checks.
#   cmake -DSOURCE_DIR=<repository> -DWORK_DIR=<scratch folder> -DGENERATOR=<generator> -P release_key_test.cmake
file(READ "${SOURCE_DIR}/config/dev-update-key.pub.b64" dev_key)
string(STRIP "${dev_key}" dev_key)
# Any other key; configuring never decodes it.
set(other_key "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDAwMDAwMDAwMDAwMDAwMDAK")
set(refusal "must not trust the development update key")

# build type | key | VELKOR_ALLOW_DEVELOPMENT_UPDATE_KEY | refused
set(cases
  "Release|dev|OFF|yes"
  "Release|dev|ON|no"
  "Release|other|OFF|no"
  "MinSizeRel|dev|OFF|yes"
  "release|dev|OFF|yes"
  "RelWithDebInfo|dev|OFF|no"
  "Debug|dev|OFF|no")

file(REMOVE_RECURSE "${WORK_DIR}")
set(failures "")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 type)
  list(GET fields 1 key_name)
  list(GET fields 2 allow)
  list(GET fields 3 refused)
  set(key "${${key_name}_key}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}" -G "${GENERATOR}" "-DCMAKE_BUILD_TYPE=${type}"
      "-DVELKOR_UPDATE_PUBKEY=${key}" "-DVELKOR_ALLOW_DEVELOPMENT_UPDATE_KEY=${allow}"
      -DVELKOR_BUILD_WEB=OFF -DVELKOR_BUILD_SHELL=OFF -DVELKOR_BUILD_TESTS=OFF
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(FIND "${output}" "${refusal}" at)
  if(refused STREQUAL "yes" AND (status EQUAL 0 OR at EQUAL -1))
    string(APPEND failures "\n${case}: configured (status ${status}) without the refusal:\n${output}")
  elseif(refused STREQUAL "no" AND NOT status EQUAL 0)
    string(APPEND failures "\n${case}: refused (status ${status}):\n${output}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
