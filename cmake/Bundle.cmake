# The release bundle: a self-contained folder that the program updates in place,
# shipped as velmora-desktop-<version>-linux-x86_64.tar.gz.
#
# velmora_add_bundle(<target> PROGRAM <executable target> OUTPUT <tarball> [ALL])
# makes <tarball> holding one folder named after it, with bin/velmora-desktop
# (stripped), share/ (desktop entry and icons) and the marker file
# velmora-desktop.bundle; the program's debug information goes beside the
# tarball as <folder>.debug, for reading crash reports.
function(velmora_add_bundle target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "ALL" "PROGRAM;OUTPUT" "")
    if(NOT arg_PROGRAM OR NOT arg_OUTPUT)
        message(FATAL_ERROR "velmora_add_bundle needs PROGRAM and OUTPUT")
    endif()
    get_filename_component(name "${arg_OUTPUT}" NAME)
    string(REGEX REPLACE "\\.tar\\.gz$" "" folder "${name}")
    get_filename_component(output_dir "${arg_OUTPUT}" DIRECTORY)
    if(NOT CMAKE_OBJCOPY)
        message(FATAL_ERROR "velmora_add_bundle needs objcopy to strip the program")
    endif()
    add_custom_command(OUTPUT "${arg_OUTPUT}" "${output_dir}/${folder}.debug"
        COMMAND ${CMAKE_COMMAND}
            -DPROGRAM=$<TARGET_FILE:${arg_PROGRAM}>
            -DOBJCOPY=${CMAKE_OBJCOPY}
            -DDEBUG_FILE=${output_dir}/${folder}.debug
            -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
            -DVERSION=${PROJECT_VERSION}
            -DFOLDER=${folder}
            -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/${target}-staging
            -DOUTPUT=${arg_OUTPUT}
            -P ${PROJECT_SOURCE_DIR}/cmake/MakeBundle.cmake
        DEPENDS ${arg_PROGRAM} ${PROJECT_SOURCE_DIR}/cmake/MakeBundle.cmake
            ${PROJECT_SOURCE_DIR}/config/velmora-desktop.desktop
        COMMENT "Making the bundle ${name}"
        VERBATIM)
    if(arg_ALL)
        add_custom_target(${target} ALL DEPENDS "${arg_OUTPUT}")
    else()
        add_custom_target(${target} DEPENDS "${arg_OUTPUT}")
    endif()
endfunction()
