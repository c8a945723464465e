# The built-in content manifest, generated at build time from the committed
# map content folder (generate_content_manifest.cmake says how files are
# sorted into maps). The build regenerates it whenever a content file is
# added, removed or changed, so the program always carries the digests of the
# content it was built beside; a test checks the built manifest against the
# folder (tests/server/content_manifest_test.cpp).

# The content revision every download URL is pinned to; change it together
# with the hosted content.
set(QZ_CONTENT_COMMIT "5c1e0a7d93b24f68e0d17a2c4b9f3e86d2a05c71")
set(QZ_CONTENT_DOWNLOAD_BASE "https://content.quorel.invalid/server-maps/" CACHE STRING
    "HTTPS folder (ending with '/') holding <commit>/<path> for every file of the content manifest")

# qz_content_manifest(target content_folder)
# Adds the generated manifest source to the target (which must hold sources).
function(qz_content_manifest target content_dir)
  file(GLOB_RECURSE content_files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${content_dir}/*")
  list(SORT content_files)
  # A removed file changes no input's time stamp; the listing's digest on the
  # command line makes Ninja run the generator again.
  string(SHA256 listing "${content_files}")
  set(out_dir "${CMAKE_BINARY_DIR}/generated/server")
  set(script "${CMAKE_SOURCE_DIR}/cmake/generate_content_manifest.cmake")
  add_custom_command(
    OUTPUT "${out_dir}/content_manifest_data.cpp" "${out_dir}/content_manifest.json"
    COMMAND "${CMAKE_COMMAND}" "-DCONTENT_DIR=${content_dir}" "-DCOMMIT=${QZ_CONTENT_COMMIT}"
            "-DDOWNLOAD_BASE=${QZ_CONTENT_DOWNLOAD_BASE}" "-DOUTPUT=${out_dir}/content_manifest_data.cpp"
            "-DJSON_OUTPUT=${out_dir}/content_manifest.json" "-DLISTING=${listing}" -P "${script}"
    DEPENDS ${content_files} "${script}"
    COMMENT "Generating the content manifest from ${content_dir}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out_dir}/content_manifest_data.cpp")
endfunction()
