# Each library exports only its own folder of src/ as an include root, so a
# header of a library it does not link cannot be found: an upward or sideways
# include fails to compile instead of building by accident.
function(velmora_include_root TARGET FOLDER)
    set(root ${CMAKE_BINARY_DIR}/include-roots/${FOLDER})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${FOLDER} ${root}/${FOLDER} SYMBOLIC)
    target_include_directories(${TARGET} PUBLIC ${root})
endfunction()
