# Resources of Brennix.exe: Brennix.rc with the pictures it names, which make_images.py draws
# at build time (the tree holds no binary pictures).
#
#   include(res/resources.cmake)
#   brx_brennix_resources(<target>)
#
# It draws the pictures with BRX_PYTHON3 into <the calling folder's binary dir>/res, adds
# Brennix.rc to the target with that folder and the top of the source tree (for
# "brennix/dialog/resource.h") on the resource compiler's include path, and compiles the
# script again when make_images.py or resource.h changes or a picture has gone missing. Do not
# add Brennix.rc to the target yourself; several targets may be given the resources.

set(BRX_BRENNIX_RES_DIR ${CMAKE_CURRENT_LIST_DIR})

function(brx_brennix_resources target)
  set(script ${BRX_BRENNIX_RES_DIR}/make_images.py)
  get_filename_component(rc ${BRX_BRENNIX_RES_DIR}/../Brennix.rc ABSOLUTE)
  get_filename_component(top ${BRX_BRENNIX_RES_DIR}/../../.. ABSOLUTE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/res)

  # The files make_images.py writes; Brennix.rc names the same.
  set(images
      brennix.ico
      brennix_logo.bmp
      brennix_status_flash.bmp
      brennix_status_execute.bmp
      brennix_status_conflict.bmp
      brennix_status_skipped.bmp
      brennix_status_missing.bmp
      brennix_status_verify.bmp
      brennix_status_erase.bmp)
  list(TRANSFORM images PREPEND ${out}/)

  # One drawing per binary folder, whatever the number of targets given the resources there:
  # two targets listing the same custom command outputs could run it twice at the same time.
  file(RELATIVE_PATH rel ${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR})
  string(MAKE_C_IDENTIFIER "brx_brennix_pictures_${rel}" pictures)
  if(NOT TARGET ${pictures})
    add_custom_command(
      OUTPUT ${images}
      COMMAND ${BRX_PYTHON3} ${script} ${out}
      DEPENDS ${script}
      COMMENT "Drawing the pictures of Brennix.exe"
      VERBATIM)
    add_custom_target(${pictures} DEPENDS ${images})
  endif()
  add_dependencies(${target} ${pictures})

  # No dependency scan of a resource script sees the pictures, and Ninja's sees no #include
  # either, so OBJECT_DEPENDS names the pictures and resource.h. The include path is the
  # target's (for RC only) rather than the source file's, because the Makefile generator's
  # scan searches only the target's.
  target_sources(${target} PRIVATE ${rc})
  set_source_files_properties(${rc} TARGET_DIRECTORY ${target} PROPERTIES
    OBJECT_DEPENDS
    "${images};${top}/brennix/dialog/resource.h;${top}/brennix/dialog/Brennix.exe.manifest")
  target_include_directories(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:RC>:${out}>
    $<$<COMPILE_LANGUAGE:RC>:${top}>)
endfunction()
