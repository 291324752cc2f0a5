# Resources of Brennix.exe: Brennix.rc with the pictures it names, which make_images.py draws
# at build time (the tree holds no binary pictures).
#
#   include(res/resources.cmake)
#   brx_brennix_resources(<target>)
#
# Call it in the folder that creates <target> (the pictures are that folder's custom command
# outputs), and do not add Brennix.rc to the target yourself. It draws the pictures into
# <that folder's binary dir>/res with BRX_PYTHON3, adds Brennix.rc to the target with that
# folder and the top of the source tree (for "brennix/dialog/resource.h") on the resource
# compiler's include path, and compiles the script again when make_images.py or resource.h
# changes or a picture has gone missing.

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

  add_custom_command(
    OUTPUT ${images}
    COMMAND ${BRX_PYTHON3} ${script} ${out}
    DEPENDS ${script}
    COMMENT "Drawing the pictures of Brennix.exe"
    VERBATIM)

  # Listing the pictures as sources makes the target run the custom command. No dependency
  # scan of a resource script sees the pictures, and Ninja's sees no #include either, so
  # OBJECT_DEPENDS names the pictures and resource.h. The include path is the target's (for
  # RC only) rather than the source file's, because the Makefile generator's scan searches
  # only the target's.
  target_sources(${target} PRIVATE ${rc} ${images})
  set_source_files_properties(${rc} TARGET_DIRECTORY ${target} PROPERTIES
    OBJECT_DEPENDS "${images};${top}/brennix/dialog/resource.h")
  target_include_directories(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:RC>:${out}>
    $<$<COMPILE_LANGUAGE:RC>:${top}>)
endfunction()
