# Builds the web interface with npm (Vite) and compiles its output into a library with the table of
# embedded files. The service's web base is handed to the build as VITE_WEB_BASE.
find_program(VELKOR_NPM npm REQUIRED)

function(velkor_add_web_files target)
  set(web_dir ${PROJECT_SOURCE_DIR}/web)
  set(dist_dir ${CMAKE_BINARY_DIR}/web-dist)
  set(stamp ${CMAKE_BINARY_DIR}/web-dist.stamp)
  set(generated ${CMAKE_BINARY_DIR}/generated/web_files_data.cpp)
  file(GLOB_RECURSE web_sources CONFIGURE_DEPENDS
    ${web_dir}/src/* ${web_dir}/public/* ${web_dir}/index.html ${web_dir}/package.json
    ${web_dir}/vite.config.* ${web_dir}/tailwind.config.* ${web_dir}/postcss.config.* ${web_dir}/tsconfig*.json)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${dist_dir}
    COMMAND ${CMAKE_COMMAND} -E env VITE_WEB_BASE=${VELKOR_WEB_BASE}
            ${VELKOR_NPM} run --silent build -- --outDir ${dist_dir} --emptyOutDir
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    WORKING_DIRECTORY ${web_dir}
    DEPENDS ${web_sources}
    COMMENT "Building the web interface"
    VERBATIM)
  add_custom_command(
    OUTPUT ${generated}
    COMMAND velkor_embed_web ${dist_dir} ${generated}
    DEPENDS ${stamp} velkor_embed_web
    COMMENT "Embedding the web interface"
    VERBATIM)
  add_library(${target} STATIC ${generated})
  target_link_libraries(${target} PUBLIC velkor_base)
endfunction()
