# Run by velmora_add_bundle with PROGRAM, OBJCOPY, DEBUG_FILE, SOURCE_DIR, VERSION,
# FOLDER, WORK_DIR, OUTPUT.
set(root "${WORK_DIR}/${FOLDER}")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${root}/bin" "${root}/share/applications")

# The debug information stays beside the tarball; the shipped program names
# it (debuglink) so a debugger given both finds it.
file(REMOVE "${DEBUG_FILE}")
execute_process(COMMAND "${OBJCOPY}" --only-keep-debug "${PROGRAM}" "${DEBUG_FILE}"
    RESULT_VARIABLE kept COMMAND_ECHO NONE)
get_filename_component(debug_dir "${DEBUG_FILE}" DIRECTORY)
get_filename_component(debug_name "${DEBUG_FILE}" NAME)
execute_process(COMMAND "${OBJCOPY}" --strip-all "--add-gnu-debuglink=${debug_name}"
        "${PROGRAM}" "${root}/bin/velmora-desktop"
    WORKING_DIRECTORY "${debug_dir}" RESULT_VARIABLE stripped)
if(NOT kept EQUAL 0 OR NOT stripped EQUAL 0)
    message(FATAL_ERROR "cannot strip ${PROGRAM}")
endif()
file(CHMOD "${root}/bin/velmora-desktop" PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(COPY_FILE "${SOURCE_DIR}/config/velmora-desktop.desktop"
    "${root}/share/applications/velmora-desktop.desktop")
foreach(icon IN ITEMS "32x32" "128x128")
    file(MAKE_DIRECTORY "${root}/share/icons/hicolor/${icon}/apps")
    file(COPY_FILE "${SOURCE_DIR}/icons/${icon}.png"
        "${root}/share/icons/hicolor/${icon}/apps/velmora-desktop.png")
endforeach()
file(MAKE_DIRECTORY "${root}/share/icons/hicolor/256x256/apps")
file(COPY_FILE "${SOURCE_DIR}/icons/128x128@2x.png"
    "${root}/share/icons/hicolor/256x256/apps/velmora-desktop.png")
# Names this folder as the program's own bundle, which it may replace.
file(WRITE "${root}/velmora-desktop.bundle" "velmora-desktop ${VERSION}\n")

file(REMOVE "${OUTPUT}")
execute_process(COMMAND ${CMAKE_COMMAND} -E tar czf "${OUTPUT}" "${FOLDER}"
    WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE packed)
if(NOT packed EQUAL 0)
    message(FATAL_ERROR "cannot make ${OUTPUT}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
